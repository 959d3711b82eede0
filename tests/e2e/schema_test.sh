#!/usr/bin/env bash
# `trovant schema` as a user runs it: every contract is printed byte for byte
# as its golden file, each is a valid draft-07 schema, and the documents that
# trovant itself writes (run reports in both JSON formats, validation reports,
# structured errors) and the example case as --case-json validate against them.
set -u
build=${TROVANT_BUILD_DIR:?TROVANT_BUILD_DIR is not set}
src=${TROVANT_SOURCE_DIR:?TROVANT_SOURCE_DIR is not set}
trovant=$build/trovant
if [ ! -x "$trovant" ]; then
  echo "SKIP: $trovant is not built"
  exit 0
fi
export PATH="$build:$PATH"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
ok() { echo "ok   $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1"; failed=$((failed + 1)); }

# expect_exit NAME CODE COMMAND...: runs COMMAND with stdout to $work/NAME.out
# and stderr to $work/NAME.err, and checks its exit code.
expect_exit() {
  local name=$1 code=$2
  shift 2
  "$@" >"$work/$name.out" 2>"$work/$name.err"
  local rc=$?
  if [ "$rc" -eq "$code" ]; then ok "$name exits $code"; else fail "$name exits $rc, expected $code: $(cat "$work/$name.err")"; fi
}

# ---- the printed schemas ----------------------------------------------------------
for target in config case report validation error; do
  expect_exit "schema-$target" 0 "$trovant" schema "$target"
  if cmp -s "$work/schema-$target.out" "$src/tests/fixtures/schema/$target.json"; then
    ok "schema $target matches tests/fixtures/schema/$target.json"
  else
    fail "schema $target differs from tests/fixtures/schema/$target.json"
    diff "$work/schema-$target.out" "$src/tests/fixtures/schema/$target.json" | head -20
  fi
  if [ -s "$work/schema-$target.err" ]; then fail "schema $target wrote to stderr"; else ok "schema $target: stderr empty"; fi
done

# ---- real outputs ------------------------------------------------------------------
expect_exit init 0 "$trovant" init "$work/proj"
cd "$work/proj" || exit 1
# The example case of `init`, as a --case-json document.
cat >example.case.json <<'JSON'
{
  "name": "example",
  "skill": "skills/example",
  "input": "Greet Dr. Marlow, who has an appointment today.",
  "evals": [
    {"type": "boolean", "name": "names-the-patient", "criterion": "the reply greets `Dr. Marlow` by name"},
    {"type": "numeric", "name": "warmth", "criterion": "how warm and professional is the greeting",
     "min": 0, "max": 10, "threshold": 7}
  ]
}
JSON
expect_exit run-json 0 trovant run --format json cases/example.yaml --provider trovant-fake-provider
expect_exit run-case-json 0 trovant run --format json --case-json example.case.json --provider trovant-fake-provider
expect_exit run-stream 0 trovant run --format json-stream cases/example.yaml --provider trovant-fake-provider
expect_exit validate-findings 1 trovant validate --format json "$src/tests/fixtures/skills/folder"
expect_exit validate-clean 0 trovant validate --format json skills/example
expect_exit error-usage 2 trovant run --format json missing.yaml
expect_exit error-provider 3 trovant run --format json cases/example.yaml --provider false
expect_exit error-stream 2 trovant run --format json-stream missing.yaml

if ! python3 -c 'import jsonschema' 2>/dev/null; then
  echo "SKIP: python3 with jsonschema is not installed; schemas not validated"
else
  # The stream's last line carries the report, or the error.
  python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def last_line(name):
    with open(f"{work}/{name}.out", encoding="utf-8") as f:
        return json.loads(f.read().splitlines()[-1])
json.dump(last_line("run-stream")["report"], open(f"{work}/run-stream.report.json", "w"))
json.dump(last_line("error-stream")["error"], open(f"{work}/error-stream.error.json", "w"))
PY
  cat >"$work/manifest.json" <<'JSON'
{
  "schemas": {"config": "schema-config.out", "case": "schema-case.out", "report": "schema-report.out",
              "validation": "schema-validation.out", "error": "schema-error.out"},
  "instances": [
    {"schema": "case", "file": "proj/example.case.json"},
    {"schema": "report", "file": "run-json.out"},
    {"schema": "report", "file": "run-case-json.out"},
    {"schema": "report", "file": "run-stream.report.json"},
    {"schema": "validation", "file": "validate-findings.out"},
    {"schema": "validation", "file": "validate-clean.out"},
    {"schema": "error", "file": "error-usage.out"},
    {"schema": "error", "file": "error-provider.out"},
    {"schema": "error", "file": "error-stream.error.json"}
  ]
}
JSON
  if python3 "$src/tests/e2e/schema_validate.py" "$work/manifest.json"; then
    ok "outputs validate against the printed schemas"
  else
    fail "outputs validate against the printed schemas"
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
