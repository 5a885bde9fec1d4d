#!/usr/bin/env bash
# The whole check: installs what is missing, checks the formatting, builds
# with the address and undefined-behaviour sanitizers and runs every test,
# builds the release program with the benchmarks, then builds the libFuzzer
# targets with clang and runs each on its seed corpus for a short time.
# Every step runs even after an earlier one failed (unless a build it needs
# failed); exits non-zero when any step failed.
#
# ORVINTA_FUZZ_SECONDS sets the time per fuzz target (default 10).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/build.sh"
cd "$root"

failed=()
step() { echo "== $*" >&2; }
fail() {
  echo "test.sh: FAILED: $*" >&2
  failed+=("$*")
}

step "dependencies"
if ! ./scripts/lib/deps.sh tests; then
  fail "dependencies"
  exit 1
fi

step "formatting"
check_format() {
  local files=()
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -d '' files < <(git ls-files -z -- src tests bench fuzz assets |
      grep -zE '\.(h|cc|cpp)$' | grep -zvE '(^|/)(testdata|corpus)/')
  else
    mapfile -d '' files < <(find src tests bench fuzz assets -type f \
      \( -name '*.h' -o -name '*.cc' -o -name '*.cpp' \) -not -path '*/testdata/*' \
      -not -path '*/corpus/*' -print0 2>/dev/null | sort -z)
  fi
  if ((${#files[@]} == 0)); then
    return 0
  fi
  clang-format --dry-run --Werror "${files[@]}"
}
check_format || fail "formatting (run clang-format -i on the files named above)"

jobs="$(nproc)"

step "sanitizer build and tests"
# g++ spends about a quarter of an optimised file's compile time tracking
# where each local variable lives; the sanitizers' reports need only the
# line tables and their own frame records, which -fno-var-tracking keeps.
if configure_and_build "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1 -fno-var-tracking" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1 -fno-var-tracking" \
  -DORVINTA_SANITIZE=ON -DORVINTA_TESTS=ON -DORVINTA_BENCH=OFF; then
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    ctest --test-dir "$root/build/sanitize" --output-on-failure -j"$jobs" ||
    fail "tests"
else
  fail "sanitizer build"
fi

# The benchmarks are built once, in the configuration they measure, so that
# a change that breaks one is seen; they are run by hand (see the README).
step "release build with the benchmarks"
configure_and_build "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DORVINTA_TESTS=OFF \
  -DORVINTA_BENCH=ON || fail "release build"

step "fuzz build"
# Each target runs for a fixed wall time on one core, so as many run at once
# as there are cores; their results are reported in list order once all end.
run_fuzzer() {
  local name="$1" program="$2" seeds="$3" max_len="$4" seconds="$5"
  local corpus="$root/build/fuzz/corpus/$name" artifacts="$root/build/fuzz/artifacts"
  local log="$root/build/fuzz/logs/$name.log"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp -R "$seeds/." "$corpus/"
  "$program" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$corpus" \
    >"$log" 2>&1
  echo $? >"$log.status"
}
run_fuzzers() {
  local list="$root/build/fuzz/fuzz_targets.txt" seconds="${ORVINTA_FUZZ_SECONDS:-10}"
  local name program seeds max_len running=0 bad=0
  local names=() programs=()
  while IFS=$'\t' read -r name program seeds max_len; do
    [[ -n "$name" ]] || continue
    names+=("$name")
    programs+=("$program")
    if ((running >= jobs)); then
      wait -n
      running=$((running - 1))
    fi
    rm -f "$root/build/fuzz/logs/$name.log.status"
    run_fuzzer "$name" "$program" "$seeds" "$max_len" "$seconds" </dev/null &
    running=$((running + 1))
  done <"$list"
  wait
  local i log artifacts="$root/build/fuzz/artifacts"
  for i in "${!names[@]}"; do
    name="${names[$i]}"
    log="$root/build/fuzz/logs/$name.log"
    step "fuzz $name (${seconds}s)"
    if [[ "$(cat "$log.status" 2>/dev/null)" == 0 ]]; then
      grep -E '^(Done |stat::(number_of_executed_units|new_units_added|peak_rss_mb))' "$log" >&2
    else
      tail -n 60 "$log" >&2
      fail "fuzz $name (log: $log; reproduce: ${programs[$i]} $artifacts/$name-*)"
      bad=$((bad + 1))
    fi
  done
  echo "fuzz: ${#names[@]} targets run, $bad failed" >&2
}
# A fuzzer's report needs file and line of each frame, inlined ones too, and
# nothing else of the debugging information: a quarter less compile time.
if configure_and_build "$root/build/fuzz" --target fuzz_all -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only -O1" -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O1" \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DORVINTA_FUZZ=ON -DORVINTA_TESTS=OFF -DORVINTA_BENCH=OFF; then
  run_fuzzers
else
  fail "fuzz build"
fi

if ((${#failed[@]} > 0)); then
  echo "test.sh: ${#failed[@]} step(s) failed: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: all checks passed" >&2
