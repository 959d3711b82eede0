#!/usr/bin/env bash
# `trovant schema` as a user runs it: every contract is printed byte for byte
# as its golden file, each is a valid draft-07 schema, and the documents that
# trovant itself writes (run reports in both JSON formats, validation reports,
# structured errors) and the example case as --case-json validate against them.
source "$(dirname "$0")/lib.sh"
src=$TROVANT_SOURCE_DIR
# The validator that is not ours; scripts/install-deps installs it.
"$PY" -c 'import jsonschema' 2>/dev/null ||
  fail "$PY has no jsonschema module (scripts/install-deps installs it for the system's python3)"

# keep NAME CODE ARGS...: runs trovant ARGS, checks its exit code, and keeps its
# standard output as $WORK/NAME.out.
keep() {
  local name=$1 code=$2
  shift 2
  t "$@"
  expect_code "$code" "$name"
  cp "$WORK/out" "$WORK/$name.out"
}

# ---- the printed schemas ----------------------------------------------------------
for target in config case report validation error; do
  keep "schema-$target" 0 schema "$target"
  golden="$src/tests/fixtures/schema/$target.json"
  cmp -s "$WORK/schema-$target.out" "$golden" ||
    fail "schema $target differs from tests/fixtures/schema/$target.json:
$(diff "$WORK/schema-$target.out" "$golden" | head -20)"
  expect_eq "$ERR" "" "schema $target: stderr"
done

# ---- real outputs ------------------------------------------------------------------
keep init 0 init "$WORK/proj"
cd "$WORK/proj"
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
keep run-json 0 run --format json cases/example.yaml --provider trovant-fake-provider
keep run-case-json 0 run --format json --case-json example.case.json --provider trovant-fake-provider
keep run-stream 0 run --format json-stream cases/example.yaml --provider trovant-fake-provider
keep validate-findings 1 validate --format json "$src/tests/fixtures/skills/folder"
keep validate-clean 0 validate --format json skills/example
keep error-usage 2 run --format json missing.yaml
keep error-provider 3 run --format json cases/example.yaml --provider false
keep error-stream 2 run --format json-stream missing.yaml

# The stream's last line carries the report, or the error.
"$PY" - "$WORK" <<'PY'
import json, sys
work = sys.argv[1]
def last_line(name):
    with open(f"{work}/{name}.out", encoding="utf-8") as f:
        return json.loads(f.read().splitlines()[-1])
json.dump(last_line("run-stream")["report"], open(f"{work}/run-stream.report.json", "w"))
json.dump(last_line("error-stream")["error"], open(f"{work}/error-stream.error.json", "w"))
PY
cat >"$WORK/manifest.json" <<'JSON'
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
"$PY" "$src/tests/e2e/schema_validate.py" "$WORK/manifest.json" ||
  fail "outputs validate against the printed schemas"
expect_no_temp_files "schema and runs"
echo "schema_test: ok"
