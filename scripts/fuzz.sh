#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) with clang into build-fuzz/ (or
# $SONARA_FUZZ_BUILD_DIR), runs each over its seed corpus and the inputs of
# faults once found, then fuzzes each for a bounded time.
#
#   bash scripts/fuzz.sh                               # what CI runs: 20 s of fuzzing per target, 2 at a time
#   SONARA_FUZZ_SECONDS=1800 bash scripts/fuzz.sh zip  # a longer run of the targets named
#
# Inputs found while fuzzing go to a scratch folder, never into the checkout;
# an input that breaks a target is kept under build-fuzz/artifacts/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SONARA_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
FUZZ_SECONDS="${SONARA_FUZZ_SECONDS:-20}"
FUZZ_JOBS="${SONARA_FUZZ_JOBS:-2}"
JOBS="${SONARA_JOBS:-$(nproc)}"
HERE="$ROOT/tests/fuzz"

CC="${SONARA_FUZZ_CC:-clang-14}" CXX="${SONARA_FUZZ_CXX:-clang++-14}" \
  cmake -S "$HERE" -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$HERE"/*_fuzz.cpp; do
    n="$(basename "$f" .cpp)"
    targets+=("${n%_fuzz}")
  done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$BUILD/artifacts"
rm -f "$BUILD"/*.failed
failed=()

# 1. Every committed input once, target by target.
for t in "${targets[@]}"; do
  inputs=()
  for d in "$HERE/corpus/$t" "$HERE/regressions/$t"; do
    [ -d "$d" ] && while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$d" -type f -print0 | sort -z)
  done
  echo "[fuzz] $t: ${#inputs[@]} committed inputs"
  if ! "$BUILD/${t}_fuzz" -rss_limit_mb=2048 -timeout=30 -artifact_prefix="$BUILD/artifacts/$t-" "${inputs[@]}" \
      >"$BUILD/$t.inputs.log" 2>&1; then
    tail -n 60 "$BUILD/$t.inputs.log"
    failed+=("$t (committed inputs)")
  fi
done

# 2. A bounded fuzzing run of each, $FUZZ_JOBS at a time (one process each).
fuzz_one() {
  local t="$1" work
  work="$(mktemp -d)"
  if "$BUILD/${t}_fuzz" -max_total_time="$FUZZ_SECONDS" -max_len=16384 -rss_limit_mb=2048 -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-" "$work" "$HERE/corpus/$t" \
      >"$BUILD/$t.fuzz.log" 2>&1; then
    echo "[fuzz] $t: $(grep -E 'stat::number_of_executed_units' "$BUILD/$t.fuzz.log" | tr -s ' ') in $FUZZ_SECONDS s"
  else
    touch "$BUILD/$t.failed"
  fi
  rm -rf "$work"
}
if [ "$FUZZ_SECONDS" -gt 0 ]; then
  running=0
  for t in "${targets[@]}"; do
    fuzz_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$FUZZ_JOBS" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true
  for t in "${targets[@]}"; do
    if [ -e "$BUILD/$t.failed" ]; then
      tail -n 60 "$BUILD/$t.fuzz.log"
      failed+=("$t (fuzzing)")
    fi
  done
fi

if [ "${#failed[@]}" -gt 0 ]; then
  printf '[fuzz] FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "[fuzz] all targets clean"
