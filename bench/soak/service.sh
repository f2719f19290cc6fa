# The service under the soak (sourced by bench/soak.sh).
#
# The service runs under a supervisor that starts it again at once when it dies, so that a
# crash costs the soak a second or two instead of the rest of a phase. Per instance N:
# api.pid.N, api.ready.N once its port is open, api.exit.N ("STATUS TIME") once it ended;
# "instance" names the current one; a death after the port opened is a crash, recorded in
# "crashes" with the phase the script was in ("phase") and its last lines of standard error.
phase() { echo "$*" > "$S/phase.tmp" && mv "$S/phase.tmp" "$S/phase"; }
supervise() {
  local n=0 pid st watcher sig tail
  while [ ! -e "$S/stop" ]; do
    n=$((n + 1))
    # shellcheck disable=SC2046
    build/tnbase-api $(service_args soak) > "$S/api.out.$n" 2> "$S/api.err.$n" &
    pid=$!
    echo "$pid" > "$S/api.pid.$n"
    echo "$n" > "$S/instance"
    (port_wait "$API_PORT" 60 && touch "$S/api.ready.$n") &
    watcher=$!
    wait "$pid"
    st=$?
    kill "$watcher" 2> /dev/null
    wait "$watcher" 2> /dev/null
    echo "$st $(now)" > "$S/api.exit.$n"
    [ -e "$S/stop" ] && break
    if [ -e "$S/api.ready.$n" ] || ((st > 128)); then
      sig=""
      ((st > 128)) && sig="SIG$(kill -l $((st - 128)))"
      tail=$(grep -v -e '^20[0-9][0-9]/' -e '^\[libprotobuf' "$S/api.err.$n" | tail -2 |
        tr '\n\t' '  ' | cut -c1-200)
      printf '%s\t%s\t%s\t%s\t%s\n' "$(now)" "$(cat "$S/phase")" "$st" "${sig:--}" "${tail:--}" >> "$S/crashes"
      sleep 0.2
    else
      # Ended before listening (etcd away, for one), not by a signal: not a crash.
      printf '%s\t%s\t%s\n' "$(now)" "$(cat "$S/phase")" "$st" >> "$S/startfails"
      sleep 1
    fi
  done
}
api_up() { local i; i=$(api_inst); [ -e "$S/api.ready.$i" ] && [ ! -e "$S/api.exit.$i" ]; }
# wait_api SECONDS: until the current instance listens.
wait_api() {
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do api_up && return 0; sleep 0.1; done
  return 1
}
# figures INSTANCE WHEN: RSS and open descriptors of the service now.
figures() {
  local pid rss fd
  for _ in 1 2 3 4 5; do
    wait_api 30
    pid=$(api_pid)
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2> /dev/null)
    fd=$(ls "/proc/$pid/fd" 2> /dev/null | wc -l)
    [ -n "$rss" ] && api_up && break
  done
  fact "instance_$1" "$(api_inst)"
  fact "rss_$1" "$rss"
  fact "fd_$1" "$fd"
}
