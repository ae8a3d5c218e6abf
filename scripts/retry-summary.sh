#!/usr/bin/env bash
# retry-summary.sh NAME CTEST_LOG [WINE_RETRY_LOG]
#
# Sums up the tests of a run that were started again: tests that ctest ran
# once more after a time-out (--repeat after-timeout:N; each attempt has a
# "Start" line of its own in the log, and the timed-out attempt's result
# line and output stay there), and programs that wine-run.sh started again
# after wine64 exited with nothing written (its retry log). Prints
# "NAME retries: N" and a line per retry, so that a test that passes only on
# a second attempt stays visible.
set -u
name=$1
ctest_log=$2
wine_log=${3:-}

lines=()
if [ -f "$ctest_log" ]; then
  # Test names that were started more than once, once per extra start.
  while IFS= read -r test; do
    [ -n "$test" ] || continue
    results=$(grep -E "Test +#[0-9]+: " "$ctest_log" | grep -F ": $test ." |
      sed -E 's/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: [^ ]+ \.+ *//' | paste -sd ',' - |
      sed 's/,/, then /g')
    lines+=("RETRY: ctest started $test again after a time-out ($results; output in $ctest_log)")
  done < <(sed -nE 's/^ *Start +[0-9]+: (.*)$/\1/p' "$ctest_log" | sort | uniq -c |
    awk '$1 > 1 { for (i = 1; i < $1; ++i) print $2 }')
fi
if [ -n "$wine_log" ] && [ -f "$wine_log" ]; then
  # "TIME [PID] RETRY: ..." and, once the second start ended, "TIME [PID] its
  # second start exited N" (lines of programs run side by side interleave).
  declare -A outcome=()
  while read -r _ pid rest; do
    case "$rest" in
      "its second start"*) outcome[$pid]=$rest ;;
    esac
  done <"$wine_log"
  while read -r time pid rest; do
    case "$rest" in
      "RETRY: "*) lines+=("$time $rest (${outcome[$pid]:-its second start did not end})") ;;
    esac
  done <"$wine_log"
fi

echo "$name retries: ${#lines[@]}"
for line in "${lines[@]}"; do
  echo "  $line"
done
exit 0
