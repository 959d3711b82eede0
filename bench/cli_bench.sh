#!/usr/bin/env bash
# Benchmarks of the trovant program (not a test; prints figures):
#   1. start-up: `trovant --version`                              (goal < 5 ms)
#   2. per-call overhead of `trovant run` over 50 cases with the demo provider,
#      against starting the demo provider for the same requests  (goal < 1 ms/call)
#   3. peak memory of a 1,000-case run                            (goal < 15 MB)
# Usage: bench/cli_bench.sh [build-dir]   (default: build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-${TROVANT_BUILD_DIR:-$root/build}}" && pwd)"
trovant="$build/trovant"
provider="$build/trovant-fake-provider"
export PATH="$build:$PATH"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# spawn_ms N STDIN CMD...: mean wall time in milliseconds of N runs of CMD,
# started with posix_spawn (as trovant starts its children, unlike a shell's
# fork), standard input from STDIN, output to /dev/null.
spawn_ms() {
  python3 - "$@" <<'PY'
import os, sys, time
n, stdin, argv = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
actions = [(os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0),
           (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
           (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
start = time.perf_counter()
for _ in range(n):
    os.waitpid(os.posix_spawn(argv[0], argv, os.environ, file_actions=actions), 0)
print("%.3f" % ((time.perf_counter() - start) / n * 1e3))
PY
}
# spawn_each_ms ROUNDS CMD FILE...: the best of ROUNDS passes, in
# milliseconds, of starting CMD once per FILE with that file as its input.
spawn_each_ms() {
  python3 - "$@" <<'PY'
import os, sys, time
rounds, cmd, files = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
best = None
for _ in range(rounds):
    start = time.perf_counter()
    for f in files:
        actions = [(os.POSIX_SPAWN_OPEN, 0, f, os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)]
        os.waitpid(os.posix_spawn(cmd, [cmd], os.environ, file_actions=actions), 0)
    t = time.perf_counter() - start
    best = t if best is None else min(best, t)
print("%.3f" % (best * 1e3))
PY
}

# ---- 1. start-up --------------------------------------------------------------------
"$trovant" --version >/dev/null
if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 20 "$trovant --version"
fi
startup=$(spawn_ms 500 /dev/null "$trovant" --version)
empty=$(spawn_ms 500 /dev/null /bin/true)
echo "start-up: trovant --version ${startup} ms (starting /bin/true: ${empty} ms)"

# ---- 2. per-call overhead -------------------------------------------------------------
"$trovant" init proj >/dev/null
mkdir proj/many
for ((i = 0; i < 50; i++)); do
  sed "s/^name: example/name: example-$i/" proj/cases/example.yaml >"proj/many/case-$i.yaml"
done
# Capture the requests of one run so the baseline sends the very same ones.
cat >capture.sh <<SH
#!/bin/sh
tee -a "$work/requests.jsonl" | exec "$provider"
SH
chmod +x capture.sh
(cd proj && "$trovant" run many --provider "$work/capture.sh" >/dev/null)
calls=$(wc -l <requests.jsonl)
split -l 1 -a 4 requests.jsonl req.
run50_ms() {
  python3 - "$trovant" <<'PY'
import os, subprocess, sys, time
best = None
for _ in range(5):
    start = time.perf_counter()
    subprocess.run([sys.argv[1], "run", "many", "--provider", "trovant-fake-provider"], cwd="proj",
                   stdout=subprocess.DEVNULL, check=False)
    t = time.perf_counter() - start
    best = t if best is None else min(best, t)
print("%.3f" % (best * 1e3))
PY
}
spawn_each_ms 1 "$provider" req.* >/dev/null  # warm caches
run_ms=$(run50_ms)
base_ms=$(spawn_each_ms 5 "$provider" req.*)
awk -v r="$run_ms" -v b="$base_ms" -v n="$calls" 'BEGIN {
  printf "run of 50 cases: %d provider calls in %.1f ms; the provider alone, started %d times: %.1f ms; overhead %.3f ms per call\n",
    n, r, n, b, (r - b) / n }'

# ---- 3. peak memory of 1,000 cases -------------------------------------------------------
mkdir proj/thousand
for ((i = 0; i < 1000; i++)); do
  sed "s/^name: example/name: example-$i/" proj/cases/example.yaml >"proj/thousand/case-$i.yaml"
done
for format in human json json-stream; do
  if [ -x /usr/bin/time ]; then
    (cd proj && /usr/bin/time -v "$trovant" run thousand --provider trovant-fake-provider --format "$format" \
      >/dev/null 2>"$work/time.txt") || true
    kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  else
    # Without GNU time: sample VmHWM just before the process ends is not
    # possible from outside, so read it while it runs, as often as we can.
    (cd proj && "$trovant" run thousand --provider trovant-fake-provider --format "$format" >/dev/null) &
    pid=$!; kb=0
    while kill -0 "$pid" 2>/dev/null; do
      v=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$v" ] && [ "$v" -gt "$kb" ] && kb=$v
      sleep 0.05
    done
    wait "$pid" || true
  fi
  awk -v kb="$kb" -v f="$format" 'BEGIN { printf "1,000 cases (--format %s): peak RSS %.1f MB\n", f, kb / 1024 }'
done
