#!/usr/bin/env bash
# Builds the libFuzzer targets (scripts/build.sh fuzz, into build/fuzz) and runs
# each one for the given number of seconds on a scratch copy of its seed corpus
# (fuzz/corpus/<target>), so the repository stays clean. Fails when any target
# finds a crash, a leak, a time-out or a broken property; the scratch directory
# is then kept, with the input that did it, and its path printed.
#   scripts/fuzz.sh [seconds]        (default 20)
# Environment:
#   VORNIK_FUZZ_TARGETS  targets to run (default: every one with a seed corpus)
#   VORNIK_FUZZ_JOBS     targets run at once (default 1; each uses one core)
#   VORNIK_FUZZ_WORK     scratch directory, kept afterwards (default: a new
#                        temporary one, removed when every target passed)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
jobs=${VORNIK_FUZZ_JOBS:-1}
targets=${VORNIK_FUZZ_TARGETS:-$(ls fuzz/corpus)}

scripts/build.sh fuzz

keep=${VORNIK_FUZZ_WORK:+yes}
work=${VORNIK_FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/vornik-fuzz.XXXXXX")}
mkdir -p "$work"

# Runs one target; its log, corpus, findings and exit status stay in $work/<target>.
run() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus"
  cp -n fuzz/corpus/"$t"/* "$dir/corpus/"
  local rc=0
  "build/fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

for t in $targets; do
  [[ -x build/fuzz/fuzz/$t ]] || { echo "no fuzz target $t" >&2; exit 2; }
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  echo "=== fuzz: $t (${seconds}s)"
  run "$t" &
done
wait

failed=0
printf '%-20s %10s %6s %6s %8s  %s\n' target runs cov ft corpus result
for t in $targets; do
  log=$work/$t/log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$done_line")
  if [[ $(cat "$work/$t/rc") == 0 ]]; then
    result=ok
  else
    result="FAILED (exit $(cat "$work/$t/rc"))"
    failed=1
  fi
  printf '%-20s %10s %6s %6s %8s  %s\n' "$t" "${runs:--}" "${cov:--}" "${ft:--}" "${corp:--}" "$result"
done

if ((failed)); then
  for t in $targets; do
    [[ $(cat "$work/$t/rc") == 0 ]] && continue
    echo "--- $t: $work/$t/log" >&2
    grep -E 'property broken|ERROR:|SUMMARY:|^  [^ ]|^    #[0-9] ' "$work/$t/log" | head -20 >&2 || true
    ls "$work/$t"/{crash,leak,timeout,oom}-* 2>/dev/null >&2 || true
  done
  echo "fuzzing found a failure; inputs and logs are in $work" >&2
  exit 1
fi
[[ -n $keep ]] || rm -rf "$work"
