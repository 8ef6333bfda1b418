#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) with clang into build-fuzz/ (or
# $SONARA_FUZZ_BUILD_DIR), runs each over its seed corpus and the inputs of
# faults once found, then fuzzes each for a bounded time.
#
#   bash scripts/fuzz.sh                               # what CI runs: 20 s of fuzzing per target
#   SONARA_FUZZ_SECONDS=1800 bash scripts/fuzz.sh zip  # a longer run of the targets named
#
# Inputs found while fuzzing go to a scratch folder, never into the checkout;
# an input that breaks a target is kept under build-fuzz/artifacts/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SONARA_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
FUZZ_SECONDS="${SONARA_FUZZ_SECONDS:-20}"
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
failed=()
for t in "${targets[@]}"; do
  bin="$BUILD/${t}_fuzz"
  inputs=()
  for d in "$HERE/corpus/$t" "$HERE/regressions/$t"; do
    [ -d "$d" ] && while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$d" -type f -print0 | sort -z)
  done
  echo "[fuzz] $t: ${#inputs[@]} committed inputs"
  if ! "$bin" -rss_limit_mb=2048 -timeout=30 -artifact_prefix="$BUILD/artifacts/$t-" "${inputs[@]}" \
      >"$BUILD/$t.inputs.log" 2>&1; then
    tail -n 60 "$BUILD/$t.inputs.log"
    failed+=("$t (committed inputs)")
    continue
  fi
  [ "$FUZZ_SECONDS" -gt 0 ] || continue
  work="$(mktemp -d)"
  echo "[fuzz] $t: fuzzing for $FUZZ_SECONDS s"
  if ! "$bin" -max_total_time="$FUZZ_SECONDS" -max_len=16384 -rss_limit_mb=2048 -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-" "$work" "$HERE/corpus/$t" \
      >"$BUILD/$t.fuzz.log" 2>&1; then
    tail -n 60 "$BUILD/$t.fuzz.log"
    failed+=("$t (fuzzing)")
  else
    grep -E "stat::number_of_executed_units" "$BUILD/$t.fuzz.log" | sed "s/^/[fuzz] $t: /"
  fi
  rm -rf "$work"
done

if [ "${#failed[@]}" -gt 0 ]; then
  printf '[fuzz] FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "[fuzz] all targets clean"
