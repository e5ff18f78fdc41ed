# Helpers the end-to-end scripts share; sourced, not run. The caller sets
# -uo pipefail itself; the counters below are what `finish` reports.
passed=0
failed=0

check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $name"; fi
}
eq() {  # eq NAME GOT WANT
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); else
    failed=$((failed + 1))
    printf 'FAIL: %s\n  got:  %s\n  want: %s\n' "$1" "$2" "$3"
  fi
}
has() {  # has NAME TEXT PART
  if [[ "$2" == *"$3"* ]]; then passed=$((passed + 1)); else
    failed=$((failed + 1))
    printf 'FAIL: %s\n  %s\n  does not hold: %s\n' "$1" "$2" "$3"
  fi
}

wait_for() {  # wait_for TRIES COMMAND... (tries of 50 ms)
  local n=$1
  shift
  for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.05; done
  return 1
}
nonempty() { [ -s "$1" ]; }
wait_for_socket() { wait_for 100 test -S "$1"; }  # wait_for_socket PATH, bounded at 5 s

wait_exit() {  # wait_exit PID -> exit status, bounded at 10 s
  for _ in $(seq 1 200); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  wait "$1"
}

finish() {  # the summary line; fails when any check failed
  echo "$passed passed, $failed failed"
  [ $failed = 0 ]
}
