#!/bin/sh
# Runs one fuzzing target of a -DQUORVEL_FUZZ=ON build folder for a while:
#   scripts/fuzz.sh <fuzz build dir> <target> [seconds, default 300]
# The target's seeds are <its source folder>/seeds/<name without _fuzz>, or seeds/ when that
# does not exist, and its dictionary <name without _fuzz>.dict beside its sources when there is
# one. Under libFuzzer (a clang build) new inputs collect in <build>/fuzz-corpus/<target> and
# findings in <build>/fuzz-findings/<target>; the g++ driver keeps new inputs in memory and
# writes a finding to fuzz-crash-* in the current folder. The metadata answer readers
# (fuzz_<reader>) are run by meta/sources/fuzz/run.sh on the recorded answers.
set -eu
build=$(cd "$1" && pwd)
target=$2
seconds=${3:-300}
src=$(cd "$(dirname "$0")/.." && pwd)
case $target in
  fuzz_*) exec "$src/meta/sources/fuzz/run.sh" "$build" "${target#fuzz_}" "$seconds" ;;
esac
bin=$(find "$build" -path "$build/fuzz-corpus" -prune -o -type f -name "$target" -perm -u+x -print | head -n 1)
if [ -z "$bin" ]; then
  echo "fuzz.sh: no $target in $build (cmake --build $build --target $target)" >&2
  exit 2
fi
rel=$(dirname "${bin#"$build"/}")
here=$src/$rel
stem=${target%_fuzz}
seeds=$here/seeds
[ -d "$here/seeds/$stem" ] && seeds=$here/seeds/$stem
set --
[ -f "$here/$stem.dict" ] && set -- "-dict=$here/$stem.dict"
if nm -C "$bin" 2>/dev/null | grep -q 'fuzzer::Fuzzer::'; then
  work=$build/fuzz-corpus/$target
  findings=$build/fuzz-findings/$target
  mkdir -p "$work" "$findings"
  exec "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$@" "$work" "$seeds"
fi
exec "$bin" -max_total_time="$seconds" "$@" "$seeds"
