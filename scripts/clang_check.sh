#!/usr/bin/env bash
# Compiles the product's sources once more with clang, syntax only, from the compile commands of
# a configured and built folder (default build/): code that g++ takes and clang refuses (clang
# builds the fuzzing targets) fails here instead of in a build nobody runs.
#   scripts/clang_check.sh [build dir]
# Tests, benchmarks, fuzzing drivers and generated sources are left out: the product's own code
# is what the other compiler must take, and the pass stays small beside the build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${QUORVEL_BUILD_DIR:-$top/build}}" && pwd)
clang=${QUORVEL_CLANG:-clang++-16}
jobs=${QUORVEL_CLANG_JOBS:-$(nproc)}

# Every flag the pass adds to a source's own compile command, in one place.
flags=(
  -fsyntax-only
  -Wno-unknown-warning-option
  # clang 16 to 18 with libstdc++ 12 (as cmake/fuzz.cmake): the concepts level they announce
  # hides std::expected.
  -D__cpp_concepts=202002L -Wno-macro-redefined
  # The lock contracts written in the headers (base/thread_annotations.hpp) hold at every use.
  -Wthread-safety -Werror=thread-safety
)

if ! command -v "$clang" >/dev/null; then
  echo "clang_check: $clang is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "clang_check: $build has no compile_commands.json (configure and build it first)" >&2
  exit 2
fi

exec python3 - "$build" "$top" "$clang" "$jobs" "${flags[@]}" <<'PY'
import json, os, shlex, subprocess, sys, time
from concurrent.futures import ThreadPoolExecutor

build, top, clang, jobs, *flags = sys.argv[1:]
top = os.path.realpath(top) + os.sep
build_prefix = os.path.realpath(build) + os.sep
left_out = ("/tests/", "/fuzz/", "/demo/")

def product(path):
    if not path.startswith(top) or path.startswith(build_prefix):
        return False
    rel = path[len(top):]
    return not rel.startswith("bench/") and not any(part in "/" + rel for part in left_out)

def clang_command(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = [clang]
    i = 1
    while i < len(args):
        a = args[i]
        if a in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        # g++'s precompiled header would be read as clang's: the header is parsed as text instead.
        if a in ("-c", "-MD", "-MMD", "-Winvalid-pch") or a.endswith(".gch"):
            i += 1
            continue
        # clang 16 knows C++23 by its draft name.
        out.append({"-std=c++23": "-std=c++2b", "-std=gnu++23": "-std=gnu++2b"}.get(a, a))
        i += 1
    return out + flags

entries = json.load(open(os.path.join(build, "compile_commands.json")))
seen, work = set(), []
for e in entries:
    path = os.path.realpath(os.path.join(e["directory"], e["file"]))
    if path in seen or not product(path) or not path.endswith((".cpp", ".cc", ".cxx")):
        continue
    seen.add(path)
    work.append((path[len(top):], e["directory"], clang_command(e)))

def check(item):
    rel, directory, cmd = item
    r = subprocess.run(cmd, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return rel, r.returncode, r.stdout

start = time.monotonic()
failed = []
with ThreadPoolExecutor(max_workers=int(jobs)) as pool:
    for rel, rc, text in pool.map(check, work):
        if rc != 0:
            failed.append(rel)
            sys.stdout.write(text)
print(f"clang_check: {len(work)} sources with {os.path.basename(clang)} in {time.monotonic() - start:.0f} s"
      + (f"; {len(failed)} failed: {' '.join(failed)}" if failed else ""))
sys.exit(1 if failed else 0)
PY
