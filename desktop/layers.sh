#!/usr/bin/env bash
# The folders of desktop/ from the top down: a file may include headers of its own folder and of
# the folders on the lines below its own, never of its own line or above. Folders on one line
# are peers and use none of each other. Tests (any tests/ folder) may include anything.
# Run by ctest as desktop_layers; the argument is the source tree (default: this file's parent).
set -euo pipefail
layers=(
  "main"                      # desktop/main.cpp, the program's entry
  "app"                       # the program: window layer, context and start-up joined
  "startup"                   # start-up sequence, set-up step, opened files
  "handlers"                  # what window, tray, media-key and exit events do
  "commands"                  # the command table and its bodies
  "threads"                   # status, scans, metadata worker, sync monitor, now-playing push
  "session lan suggest art"   # services over the state
  "player update"             # the bridge from the play queue to the player; self-update
  "state"                     # AppState and what it holds
  "records locale shell"      # JSON record forms, languages, the window layer and its interface
)

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
order=""
for i in "${!layers[@]}"; do
  for f in ${layers[$i]}; do order+="$f=$(( ${#layers[@]} - i )) "; done
done

cd "$root"
# Every source file once (a file with no include between folders must still sit in a known
# folder), then every include of a desktop/ header, as "file" and "file:line:folder".
{
  find desktop -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -not -path '*/tests/*'
  grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]desktop/[A-Za-z0-9_]+/' desktop \
      --include='*.cpp' --include='*.hpp' --include='*.h' | grep -v '/tests/' \
      | sed -E 's|^([^:]+):([0-9]+):.*desktop/([A-Za-z0-9_]+)/$|\1:\2:\3|' || true
} | awk -v order="$order" '
  BEGIN { n = split(order, pairs, " "); for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); rank[kv[1]] = kv[2] } }
  function folder(file,   parts) { split(file, parts, "/"); return parts[3] == "" ? "main" : parts[2] }
  {
    split($0, f, ":"); from = folder(f[1])
    if (!(from in rank)) {
      if (!(f[1] in told)) print f[1] ": folder desktop/" from " is not in the order of desktop/layers.sh"
      told[f[1]] = 1; bad = 1; next
    }
    if (f[2] == "") next
    to = f[3]
    if (to == from) next
    if (!(to in rank)) { print f[1] ":" f[2] ": includes desktop/" to "/, which is not in the order of desktop/layers.sh"; bad = 1 }
    else if (rank[to] >= rank[from]) { print f[1] ":" f[2] ": desktop/" from " includes desktop/" to "/, a folder at its level or above"; bad = 1 }
  }
  END {
    if (bad) { print "desktop/layers.sh: includes run back up between desktop/ folders"; exit 1 }
    print "desktop/layers.sh: every include points down"
  }'
