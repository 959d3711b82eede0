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

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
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
  python3 - "$1" "${2:-$WORK/out}" <<'PY'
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
  python3 - "$1" "$2" <<'PY'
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

# A fresh starter project in $WORK/$1; prints nothing.
new_project() {
  mkdir -p "$WORK/$1"
  (cd "$WORK/$1" && "$TROVANT" init >/dev/null)
}
