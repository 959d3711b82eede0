#!/usr/bin/env bash
# The command line as a user meets it: help, version, parse errors, schema,
# validate, init, exit codes, and final output that cannot be written.
source "$(dirname "$0")/lib.sh"
cd "$WORK"

# ---- help, version, parse errors ------------------------------------------------
t
expect_code 0 "no arguments"
expect_eq "$OUT" "" "no arguments: stdout"
expect_contains "$ERR" "Usage: trovant" "no arguments: help on stderr"

for args in "--help" "-h" "help" "help run" "run --help" "validate -h" "schema --help" "init --help"; do
  # shellcheck disable=SC2086
  t $args
  expect_code 0 "$args"
  expect_contains "$OUT" "Usage:" "$args"
  expect_eq "$ERR" "" "$args: stderr"
done
t help run; help_sub="$OUT"
t run --help; expect_eq "$OUT" "$help_sub" "help run = run --help"
expect_contains "$OUT" "json-stream" "run --help lists the formats"

for args in "--version" "-V"; do
  t $args
  expect_code 0 "$args"
  expect_eq "$OUT" "trovant 0.13.0" "$args"
done

parse_error() {
  local what="$1"; shift
  t "$@"
  expect_code 2 "$what"
  expect_eq "$OUT" "" "$what: nothing on stdout, never JSON"
  [ -n "$ERR" ] || fail "$what: no message on stderr"
}
parse_error "unknown option with json" run --bogus --format json
parse_error "format in capitals" run x.yaml --format JSON
parse_error "format twice" run x.yaml --format json --format json
parse_error "spy twice" run x.yaml --spy --spy
parse_error "-V after run" run -V
parse_error "config without subcommand" --config trovant.yaml
parse_error "validate without path" validate
parse_error "schema without target" schema
parse_error "init with two dirs" init a b
parse_error "max-turns too wide" run x.yaml --max-turns 4294967296
parse_error "negative timeout" run x.yaml --timeout -1
t schema nope
expect_code 2 "unknown schema target"
for name in config report validation case error; do expect_contains "$ERR" "$name" "targets listed"; done
t rn
expect_code 2 "mistyped subcommand"
expect_contains "$ERR" "run" "suggestion"

# ---- schema ---------------------------------------------------------------------
# Printing a schema never reads the configuration, even a broken one.
printf 'this: [is not valid\n' >trovant.yaml
for target in config report validation case error; do
  t schema "$target"
  expect_code 0 "schema $target"
  expect_eq "$(json 'type(d).__name__')" "dict" "schema $target is one JSON object"
done
t schema config
"$PY" - "$WORK/out" <<'PY' || fail "schema config: keys not sorted"
import json, sys
def check(pairs):
    keys = [k for k, _ in pairs]
    assert keys == sorted(keys), keys
    return dict(pairs)
json.load(open(sys.argv[1]), object_pairs_hook=check)
PY
t schema report
expect_eq "$(json 'd["title"]')" "Report" "schema report title"
rm trovant.yaml

# ---- validate -------------------------------------------------------------------
mkdir -p skills/good skills2/broken empty
printf -- '---\nname: good\ndescription: A good skill for the tests.\n---\nDo the thing.\n' >skills/good/SKILL.md
printf 'no frontmatter\n' >skills2/broken/SKILL.md

t validate skills/good
expect_code 0 "validate ok"
expect_eq "$OUT" "OK    all skill definitions valid" "validate ok: stdout"
t validate skills
expect_code 0 "validate folder of skills"

t validate skills2 empty
expect_code 1 "validate with findings"
expect_eq "$OUT" "" "findings: nothing on stdout"
expect_eq "$ERR" "INVALID  skills2/broken: SKILL.md has no YAML frontmatter (expected a leading \`---\` fenced block)
INVALID  empty: no skills found (expected a SKILL.md here or in an immediate subdirectory)
FAIL  2 validation finding(s)" "findings in order, then the count"

for format in json json-stream; do
  t validate skills2 skills/good --format "$format"
  expect_code 1 "validate --format $format"
  expect_eq "$(json 'd["valid"]')" "false" "$format: valid"
  expect_eq "$(json 'len(d["findings"])')" "1" "$format: findings"
  expect_eq "$(head -c 14 "$WORK/out")" '{
  "valid": f' "$format: indented document, not NDJSON"
done
t validate skills --format json
expect_code 0 "validate json ok"
expect_eq "$OUT" '{
  "valid": true,
  "findings": []
}' "validate json ok"

t validate no-such-dir --format json
expect_code 2 "validate of a missing path"
expect_eq "$(json 'd["code"]')" "usage" "structured error"
expect_eq "$ERR" "error: $(json 'd["message"]')" "the same message on stderr"

# ---- init -----------------------------------------------------------------------
t init proj
expect_code 0 "init"
expect_eq "$OUT" "created proj/trovant.yaml
created proj/skills/example/SKILL.md
created proj/cases/example.yaml

Next: trovant run cases/example.yaml
Try it offline:  trovant run cases/example.yaml --provider trovant-fake-provider" "init output"
expect_eq "$ERR" "" "init: stderr"
diff -r proj "$TROVANT_SOURCE_DIR/tests/fixtures/init" >&2 || fail "init: the starter files differ from tests/fixtures/init"
t validate proj/skills
expect_code 0 "the starter skill is valid"

t init proj
expect_code 2 "second init"
expect_eq "$OUT" "" "second init: stdout"
expect_eq "$ERR" "error: invalid test definition: refusing to overwrite existing proj/trovant.yaml; run \`trovant init\` in an empty directory" "second init: stderr"

mkdir -p only-case/cases && touch only-case/cases/example.yaml
t init only-case
expect_code 2 "init with the case file present"
expect_contains "$ERR" "only-case/cases/example.yaml" "names the case file"
[ ! -e only-case/trovant.yaml ] || fail "init wrote despite the refusal"

mkdir dangling && ln -s "$WORK/nowhere" dangling/trovant.yaml
t init dangling
expect_code 2 "a dangling link counts as existing"
[ ! -e "$WORK/nowhere" ] || fail "init wrote through a dangling link"

(mkdir here && cd here && "$TROVANT" init >/dev/null) || fail "init into the working directory"
[ -f here/trovant.yaml ] && [ -f here/cases/example.yaml ] || fail "init . wrote its files"

# The documentation addresses of the starter config name README sections that exist.
for address in $(grep -o 'README\.md#[a-z0-9-]*' proj/trovant.yaml); do
  anchor="${address#README.md#}"
  "$PY" - "$TROVANT_SOURCE_DIR/README.md" "$anchor" <<'PY' || fail "README has no section for $address"
import re, sys
anchors = set()
for line in open(sys.argv[1], encoding="utf-8"):
    m = re.match(r"#+\s+(.*)", line)
    if m:
        a = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
        anchors.add(a)
sys.exit(0 if sys.argv[2] in anchors else 1)
PY
done
grep -q 'README.md#configuration' proj/trovant.yaml || fail "the configuration address is missing"

# ---- final output that cannot be written ----------------------------------------
write_fails() {
  local what="$1"; shift
  set +e
  "$TROVANT" "$@" >/dev/full 2>"$WORK/err"
  CODE=$?
  set -e
  expect_code 2 "$what to /dev/full"
  expect_eq "$(cat "$WORK/err")" "error: could not write to standard output: No space left on device (os error 28)" "$what to /dev/full"
}
write_fails "schema" schema case
write_fails "validate" validate skills
write_fails "validate json" validate skills --format json
write_fails "init" init full-proj
# Help and version: a failed write of parser output is ignored.
set +e; "$TROVANT" --version >/dev/full 2>/dev/null; CODE=$?; set -e
expect_code 0 "version to /dev/full"

expect_no_temp_files "cli"
echo "cli_test: ok"
