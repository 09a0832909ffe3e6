#!/bin/sh
# Runs one reader's fuzzer for a while: run.sh <build-dir> <musicbrainz|itunes|deezer|coverart|lrclib> [seconds]
# The recorded answers of tests/data (and seeds/<name>) are the seed corpus; new inputs go to a
# work corpus under the build directory, findings to crash-* files in the current directory.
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
work=$build/fuzz/corpus-$name
seeds=$build/fuzz/seeds-$name
mkdir -p "$work" "$seeds"
cp "$data"/$prefix*.json "$seeds"/
if [ -d "$here/seeds/$name" ]; then cp "$here/seeds/$name"/* "$seeds"/; fi
exec "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work" "$seeds"
