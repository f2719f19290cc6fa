# Loopback ports for the runs (scripts/run, scripts/cluster) and the benchmarks (bench/):
# sourced, it defines the functions below and nothing else.
#
#   port_open PORT
#       0 when 127.0.0.1:PORT takes connections now.
#   port_wait PORT [SECONDS]
#       waits (10 s by default) until 127.0.0.1:PORT takes connections; 1 when it never did.
#   port_free [N]
#       prints N (1 by default) distinct free loopback ports, all bound at once so that
#       none is handed out twice.

port_open() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }

port_wait() {
  local end=$((SECONDS + ${2:-10} + 1))  # SECONDS counts whole seconds
  until port_open "$1"; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}

port_free() {
  python3 - "${1:-1}" << 'PY'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}
