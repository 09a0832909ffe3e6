#!/bin/sh
# Runs one reader's fuzzer for a while:
#   run.sh <fuzz build dir> <musicbrainz|itunes|deezer|coverart|lrclib> [seconds]
# The recorded answers of tests/data (and seeds/<name>) are the seed corpus. Under libFuzzer
# (a clang build) new inputs go to a work corpus in the build folder; findings go to crash-*
# (libFuzzer) or fuzz-crash-* (the g++ driver) files in the current directory.
set -eu
build=$1
name=$2
seconds=${3:-180}
here=$(cd "$(dirname "$0")" && pwd)
data=$here/../tests/data
case $name in
  musicbrainz) prefix=mb_ ;;
  itunes) prefix=itunes_ ;;
  deezer) prefix=deezer_ ;;
  coverart) prefix=caa_ ;;
  lrclib) prefix=lrclib_ ;;
  *) echo "unknown reader: $name" >&2; exit 2 ;;
esac
bin=$build/meta/sources/fuzz/fuzz_$name
work=$build/meta/sources/fuzz/corpus-$name
seeds=$build/meta/sources/fuzz/seeds-$name
mkdir -p "$work" "$seeds"
cp "$data"/$prefix*.json "$seeds"/
if [ -d "$here/seeds/$name" ]; then cp "$here/seeds/$name"/* "$seeds"/; fi
if nm -C "$bin" 2>/dev/null | grep -q 'fuzzer::Fuzzer::'; then
  exec "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$seeds"
fi
exec "$bin" -max_total_time="$seconds" "$seeds"
