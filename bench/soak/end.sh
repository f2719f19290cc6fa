# The end of the soak (sourced by bench/soak.sh).

# Figures under the same load, then SIGTERM with load and requests in flight.
end_with_sigterm() {
  wait_api 30
  figures end
  event key_end present="$([ -n "$(lease)" ] && echo yes || echo no)"
  sleep 1.5 # one more scrape of the metrics
  kill -INT "$WRK"
  for _ in $(seq 150); do kill -0 "$WRK" 2> /dev/null || break; sleep 0.1; done
  stop "$WRK" 1
  say "SIGTERM under load with 16 requests in flight"
  phase drain
  wrk -t1 -c16 -d20s --timeout 10s -s bench/soak.lua "http://127.0.0.1:$API_PORT" -- soak-drain-load \
    > "$S/wrk-drain.out" 2>&1 &
  DWRK=$!
  pids+=("$DWRK")
  sleep 2
  wait_api 30
  # The requests in flight must be in the instance that gets SIGTERM: when a crash takes them
  # first, they are sent again (up to three times).
  for _ in 1 2 3; do
    wait_api 30
    last=$(api_inst)
    rm -f "$S/drain.ready" "$S/drain"
    python3 bench/soak.py drain 16 "$S/drain" "$S/drain.ready" "$S/drain.go" "$API_PORT" 2>> "$S/drain.err" &
    DRAIN=$!
    pids+=("$DRAIN")
    for _ in $(seq 200); do [ -e "$S/drain.ready" ] && break; sleep 0.05; done
    sleep 0.3
    [ "$(api_inst)" = "$last" ] && api_up && break
    say "the service died with the requests in flight before SIGTERM; again"
    touch "$S/drain.go"
    stop "$DRAIN" 20
    rm -f "$S/drain.go"
  done
  stop "$PROBE" 3 # its figures end here: what SIGTERM does is measured by the drain clients
  touch "$S/stop" # the supervisor starts no other instance
  t0=$(now)
  event sigterm instance="$last"
  kill -TERM "$(api_pid)"
  sleep 0.5
  touch "$S/drain.go"
  exit_secs=never
  end=$((SECONDS + 30))
  while ((SECONDS < end)); do
    if [ -e "$S/api.exit.$last" ]; then
      exit_secs=$(awk -v a="$t0" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}')
      break
    fi
    sleep 0.1
  done
  if [ -e "$S/api.exit.$last" ]; then
    st=$(cut -d' ' -f1 "$S/api.exit.$last")
    ((st > 128)) && st="$st (SIG$(kill -l $((st - 128))))"
    fact exit_status "$st"
  else
    kill -KILL "$(api_pid)"
    fact exit_status "did not exit in 30 s (killed)"
  fi
  fact exit_secs "$exit_secs"
  kill -INT "$DWRK" 2> /dev/null
  for _ in $(seq 100); do kill -0 "$DWRK" 2> /dev/null || break; sleep 0.1; done
  stop "$DWRK" 1
  for _ in $(seq 200); do kill -0 "$DRAIN" 2> /dev/null || break; sleep 0.1; done
  stop "$DRAIN" 1
  how=withdrawn
  if [ -n "$(lease)" ]; then
    how="left_to_the_lease"
    sleep 6
    [ -n "$(lease)" ] && how="still_there_6_s_later"
  fi
  event key_withdrawn how="$how"
}

# The service's own counts of lost documents, summed over its instances, and the
# documents stored by source.
count_documents() {
  if [ "$METRICS" = 1 ]; then
    dropped=0 refused=0
    for m in "$S"/metrics.*; do
      [ -e "$m" ] || continue
      dropped=$((dropped + $(awk '/^request_log_dropped_docs_total/ {s += $NF} END {printf "%d", s}' "$m")))
      refused=$((refused + $(awk '/^request_log_refused_docs_total/ {s += $NF} END {printf "%d", s}' "$m")))
    done
    fact dropped "$dropped"
    fact refused "$refused"
  fi
  docs > "$S/docs"
}
