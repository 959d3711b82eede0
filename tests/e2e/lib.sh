# Shared helpers of the end-to-end tests; sourced, never run by CTest.
# Each test gets a private work directory (removed on exit), a private TMPDIR
# inside it (so leftovers of trovant's temporary files can be seen), and a
# bin/ directory placed first on PATH for fakes of external programs.
set -euo pipefail

: "${TROVANT_BUILD_DIR:?set TROVANT_BUILD_DIR to the build directory}"
: "${TROVANT_SOURCE_DIR:?set TROVANT_SOURCE_DIR to the source tree}"
TROVANT_BUILD_DIR="$(cd "$TROVANT_BUILD_DIR" && pwd)"
TROVANT="$TROVANT_BUILD_DIR/trovant"
[ -x "$TROVANT" ] || { echo "no trovant binary in $TROVANT_BUILD_DIR" >&2; exit 1; }

# The Python that runs every fake and helper, by its real path: a version
# manager's shim first on PATH would cost a start of its own each of the
# hundreds of times. CTest passes the one CMake found; run by hand, it is
# resolved here.
PY="${TROVANT_TEST_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}"
[ -x "$PY" ] || { echo "no Python interpreter at [$PY]" >&2; exit 1; }
# It is the #! line of the fakes, which ends at white space.
[[ "$PY" != *[[:space:]]* ]] || { echo "the Python interpreter's path holds white space: $PY" >&2; exit 1; }

WORK="$(mktemp -d)"
# Fakes that leave processes running note their pids in $LEFT_PIDS; whatever of
# them still runs when the test ends is killed.
export LEFT_PIDS="$WORK/left.pids"
trap 'for p in $(cat "$LEFT_PIDS" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || :; done; rm -rf "$WORK"' EXIT
export TMPDIR="$WORK/tmp"
mkdir "$TMPDIR" "$WORK/bin"
export PATH="$WORK/bin:$TROVANT_BUILD_DIR:$PATH"
export HOME="$WORK/home"
mkdir "$HOME"
# curl finds a caller's configuration through these too, not only HOME.
unset CURL_HOME XDG_CONFIG_HOME
# Settings from the caller's environment must not leak into the runs.
for v in $(env | sed -n 's/^\(TROVANT_[A-Z0-9_]*\)=.*/\1/p'); do
  case "$v" in TROVANT_BUILD_DIR|TROVANT_SOURCE_DIR) ;; *) unset "$v" ;; esac
done
unset NO_COLOR CLICOLOR_FORCE

fail() { echo "FAIL: $*" >&2; exit 1; }

# t ARGS...: runs trovant; sets CODE, and OUT/ERR to its standard output/error.
t() {
  set +e
  "$TROVANT" "$@" >"$WORK/out" 2>"$WORK/err"
  CODE=$?
  set -e
  OUT="$(cat "$WORK/out")"
  ERR="$(cat "$WORK/err")"
}

expect_code() {
  [ "$CODE" -eq "$1" ] || fail "${2:-}: exit code $CODE, expected $1
--- stdout:
$OUT
--- stderr:
$ERR"
}
expect_eq() { [ "$1" == "$2" ] || fail "${3:-}: got
$1
--- expected
$2"; }
expect_contains() { [[ "$1" == *"$2"* ]] || fail "${3:-}: missing [$2] in
$1"; }
expect_not_contains() { [[ "$1" != *"$2"* ]] || fail "${3:-}: unexpected [$2] in
$1"; }

# json EXPR [FILE]: evaluates a Python expression over the JSON document `d`
# read from FILE (default: the last standard output) and prints the result.
json() {
  "$PY" - "$1" "${2:-$WORK/out}" <<'PY'
import json, sys
d = json.load(open(sys.argv[2]))
r = eval(sys.argv[1])
print(json.dumps(r) if not isinstance(r, str) else r)
PY
}

# log_calls FILE EXPR: evaluates a Python expression over `calls`, the JSON
# lines a fake program logged in FILE, and prints the result; `after(call,
# flag)` gives the argument that follows a flag in a call's "argv".
log_calls() {
  "$PY" - "$1" "$2" <<'PY'
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
def after(call, flag):
    return call["argv"][call["argv"].index(flag) + 1] if flag in call["argv"] else None
r = eval(sys.argv[2])
print(json.dumps(r) if not isinstance(r, str) else r)
PY
}

# No temporary file of trovant may outlive a command.
expect_no_temp_files() {
  local left
  left="$(ls -A "$TMPDIR")"
  [ -z "$left" ] || fail "${1:-}: temporary files left behind: $left"
}

# running PID: true while PID runs. Its state is read once, so that a process
# reaped meanwhile cannot pass for a live one: one that is gone, a zombie
# (which nobody may ever reap here) or a dead one counts as ended.
running() {
  local stat
  [[ "$1" =~ ^[0-9]+$ ]] || return 1
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat="${stat##*) }"
  case "${stat%% *}" in Z | X | "") return 1 ;; esac
}

# ended_within SECONDS PID: true once PID has ended, false if it still runs
# after SECONDS. Bounds are generous: a loaded machine is slow to end things,
# and each process watched would run far longer if never ended.
ended_within() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    running "$2" || return 0
    sleep 0.1
  done
  ! running "$2"
}

# fake NAME: writes the Python program on standard input into bin/ as NAME,
# started through $PY (a #! line it has is replaced).
fake() {
  { printf '#!%s\n' "$PY"; sed '1{/^#!/d;}'; } >"$WORK/bin/$1"
  chmod +x "$WORK/bin/$1"
}

# leave_job_then NAME PROGRAM: writes the program NAME into bin/, which starts
# `sleep 30` in the background with its standard output and error (noting the
# job in $LEFT_PIDS), then runs PROGRAM in its place with the same arguments:
# a child that answers and exits, leaving a job that holds its pipes.
leave_job_then() {
  printf '#!/bin/sh\nsleep 30 &\necho $! >>"$LEFT_PIDS"\nexec %s "$@"\n' "$2" >"$WORK/bin/$1"
  chmod +x "$WORK/bin/$1"
}

# leave_trickle_then NAME PROGRAM [FD]: as leave_job_then, but the job writes a
# line to descriptor FD (default 2, standard error) every 0.1 s for 30 s: a
# child that answers and exits, leaving a job that keeps its pipe busy (and
# outlives its reader: it ignores SIGPIPE).
leave_trickle_then() {
  printf '#!/bin/sh\n(trap "" PIPE; i=0; while [ $i -lt 300 ]; do echo tick >&%s; sleep 0.1; i=$((i+1)); done) &\necho $! >>"$LEFT_PIDS"\nexec %s "$@"\n' \
    "${3:-2}" "$2" >"$WORK/bin/$1"
  chmod +x "$WORK/bin/$1"
}

# expect_fast_and_left_alone START WHAT: the command begun at START (an
# $EPOCHREALTIME) took under 20 s, though each job it left would hold a call
# for 30 s (the margin is for a loaded machine); and every job noted is still
# running (not ours to kill). Ends them.
expect_fast_and_left_alone() {
  local took=$(( (${EPOCHREALTIME/./} - ${1/./}) / 1000 )) p
  [ "$took" -lt 20000 ] || fail "$2: took $took ms"
  [ -s "$LEFT_PIDS" ] || fail "$2: no job was left behind"
  for p in $(cat "$LEFT_PIDS"); do
    running "$p" || fail "$2: job $p was killed"
    kill -KILL "$p"
  done
  : >"$LEFT_PIDS"
}

# A fresh starter project in $WORK/$1; prints nothing.
new_project() {
  mkdir -p "$WORK/$1"
  (cd "$WORK/$1" && "$TROVANT" init >/dev/null)
}
