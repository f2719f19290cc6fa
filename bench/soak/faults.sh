# The faults of one round of the soak, in the order it runs them (sourced by bench/soak.sh):
# each names its phase, records its events and leaves the service under load again.

backend_outage() {
  phase "backend outage"
  say "backend: killed for 5 s"
  kill -KILL "$BACKEND"
  wait "$BACKEND" 2> /dev/null
  event backend_down
  sleep 5
  start_backend || say "the backend did not start again"
  event backend_up down=5
  sleep 10
}

etcd_outage() {
  local first l t0 back="" how="" stays seen_old="" end
  phase "etcd outage"
  first=$(lease)
  say "etcd: killed for 10 s"
  kill -KILL "$ETCD"
  wait "$ETCD" 2> /dev/null
  event etcd_down
  sleep 10
  start_etcd || say "etcd did not start again"
  t0=$(now)
  event etcd_up
  # etcd brings the old lease back for a while when it starts: the key counts as back once
  # a new lease holds it, or once the old one is still held 12 s later (kept alive).
  end=$((SECONDS + 30))
  while ((SECONDS < end)); do
    l=$(lease)
    if [ -n "$l" ] && [ "$l" != "$first" ]; then back=$(now) how="on a new lease"; break; fi
    if [ -n "$l" ] && [ -z "$seen_old" ]; then seen_old=$(now); fi
    [ -z "$l" ] && seen_old=""
    if [ -n "$seen_old" ] && awk -v a="$t0" -v b="$(now)" 'BEGIN {exit !(b - a > 12)}'; then
      back=$seen_old how="kept on the old lease"
      break
    fi
    sleep 0.2
  done
  if [ -n "$back" ]; then
    event key_back down=10 secs="$(awk -v a="$t0" -v b="$back" 'BEGIN {printf "%.1f", b - a}')" how="${how// /_}"
    sleep 10
    stays=$([ -n "$(lease)" ] && echo yes || echo no)
    event key_stays present="$stays"
  else
    event key_back down=10 secs=never
  fi
}

mongo_outage() {
  local before c t0 saved=never end
  phase "MongoDB outage"
  before=$(total_docs)
  say "MongoDB: away for 10 s ($before documents stored)"
  kill -USR1 "$PROXY"
  event mongo_down
  sleep 10
  kill -USR2 "$PROXY"
  t0=$(now)
  event mongo_up
  end=$((SECONDS + 30))
  while ((SECONDS < end)); do
    c=$(total_docs)
    if [ -n "$c" ] && [ "$c" -gt "${before:-0}" ]; then
      saved=$(awk -v a="$t0" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}')
      break
    fi
    sleep 0.5
  done
  event mongo_saved down=10 secs="$saved"
  sleep 5
}

wave() {
  local slow end
  phase "malformed wave"
  say "malformed requests to every listener"
  event wave_start
  timeout 900 python3 bench/soak.py wave "$S/wave" "$S" "$API_PORT" "$SIDE_PORT" "$MTP" "$PPROF" \
    "$WRK,$PROBE" 2>> "$S/wave.err"
  kill -CONT "$WRK" "$PROBE" 2> /dev/null
  # After the malformed requests, so that a crash they cause does not end these too.
  phase "slow clients"
  say "slow-body, slow-header and idle clients for 25 s"
  wait_api 30
  event slow_start
  python3 bench/soak.py slow 25 "$S/slow" "$API_PORT" "$SIDE_PORT" "$MTP" "$PPROF" 2>> "$S/slow.err" &
  slow=$!
  pids+=("$slow")
  end=$((SECONDS + 60))
  while kill -0 "$slow" 2> /dev/null && ((SECONDS < end)); do sleep 0.5; done
  stop "$slow" 1
  event wave_end
  phase "after the slow clients"
  sleep 8
}

fd_exhaustion() {
  local pid soft hard n base during hold
  phase "descriptor exhaustion"
  wait_api 30 || return
  pid=$(api_pid)
  read -r soft hard < <(prlimit --pid "$pid" --nofile --noheadings --raw -o SOFT,HARD)
  [ -n "$hard" ] || return
  say "descriptors: limit cut to what the service holds while connections come in"
  kill -STOP "$WRK"
  sleep 1
  base=$(python3 bench/soak.py runnable "$pid" 3)
  n=$(ls "/proc/$pid/fd" | wc -l)
  prlimit --pid "$pid" --nofile=$((n + 8)):"$hard"
  python3 bench/soak.py hold 64 6 "$API_PORT" &
  hold=$!
  pids+=("$hold")
  sleep 1
  during=$(python3 bench/soak.py runnable "$pid" 3)
  event emfile base="${base%% *}" during="${during%% *}" cpu_base="${base##* }" cpu="${during##* }" \
    limit=$((n + 8)) same_instance="$([ "$pid" = "$(api_pid)" ] && echo yes || echo no)"
  wait "$hold" 2> /dev/null
  prlimit --pid "$pid" --nofile="$soft":"$hard" 2> /dev/null
  kill -CONT "$WRK"
  event emfile_end
  phase "after the descriptor exhaustion"
  sleep 8
}
