#!/usr/bin/env bash
# What trovant reads is bounded and never aborts it: an endless or oversized
# input is refused, case files and SKILL.md must be regular files (never a
# FIFO that hangs), the options callers pipe JSON into stay open to pipes, and
# running out of memory is an error message with exit 2.
source "$(dirname "$0")/lib.sh"

# Address space allowed to each command, in KiB: far above what a bounded read
# needs, far below what a reader without a bound would take from the machine
# before it failed. None when the build cannot start under a cap (sanitizer
# runtimes reserve terabytes); then only the time is bounded.
cap_kib=1048576
(ulimit -v 131072 && "$TROVANT" --version >/dev/null 2>&1) || cap_kib=""

# capped COMMAND...: runs COMMAND under the cap, ended after 30 seconds (exit
# 124) so that a regression to a hang fails instead of stalling.
capped() {
  (if [ -n "$cap_kib" ]; then ulimit -v "$cap_kib"; fi; exec timeout 30 "$@")
}

# tb ARGS...: as t, capped, with standard input passed through.
tb() {
  set +e
  capped "$TROVANT" "$@" >"$WORK/out" 2>"$WORK/err"
  CODE=$?
  set -e
  OUT="$(cat "$WORK/out")"
  ERR="$(cat "$WORK/err")"
}

limit=67108864
too_large="too large (the limit is $limit bytes)"
case_json='{"skill":"skills/example","input":"hi","evals":[{"type":"boolean","criterion":"x"}]}'
demo=(--provider trovant-fake-provider)

new_project p
cd "$WORK/p"

# ---- endless and oversized inputs -------------------------------------------------
tb run "${demo[@]}" --case-json /dev/zero
expect_code 2 "--case-json /dev/zero"
expect_eq "$ERR" "error: invalid test definition: could not read --case-json file \`/dev/zero\`: $too_large" \
  "--case-json /dev/zero"
tb run cases/example.yaml "${demo[@]}" --mocks /dev/zero
expect_code 2 "--mocks /dev/zero"
expect_eq "$ERR" "error: invalid test definition: could not read --mocks file \`/dev/zero\`: $too_large" \
  "--mocks /dev/zero"
for args in "--config /dev/zero run" "run --config /dev/zero"; do
  # shellcheck disable=SC2086
  tb $args cases/example.yaml
  expect_code 2 "$args"
  expect_eq "$ERR" "error: could not read /dev/zero: $too_large" "$args"
done

# A regular file is taken up to the limit exactly (sparse files: no disk used).
truncate -s "$limit" at-limit.json
truncate -s $((limit + 1)) over-limit.json
tb run "${demo[@]}" --case-json at-limit.json
expect_code 2 "a file of the limit's size"
expect_contains "$ERR" "invalid --case-json: " "a file of the limit's size is read"
expect_not_contains "$ERR" "too large" "a file of the limit's size"
tb run "${demo[@]}" --case-json over-limit.json
expect_code 2 "one byte over the limit"
expect_eq "$ERR" "error: invalid test definition: could not read --case-json file \`over-limit.json\`: $too_large" \
  "one byte over the limit"
rm at-limit.json over-limit.json

# ---- pipes stay open to the options callers pipe into -------------------------------
tb run "${demo[@]}" --case-json /dev/stdin < <(printf '%s' "$case_json")
expect_code 0 "--case-json /dev/stdin"
expect_eq "$OUT" "PASS  case [claude-code/sonnet]
1/1 runs passed" "--case-json /dev/stdin"
mkfifo mocks.fifo
timeout 30 sh -c 'printf "[]\n" >mocks.fifo' &  # never left waiting for a reader
tb run cases/example.yaml "${demo[@]}" --mocks mocks.fifo
wait
expect_code 0 "--mocks from a FIFO with a writer"
rm mocks.fifo

# ---- case paths and SKILL.md must be regular files ------------------------------------
mkfifo cases/fifo.yaml
tb run cases/fifo.yaml "${demo[@]}"
expect_code 2 "a FIFO case path"
expect_eq "$ERR" "error: could not read cases/fifo.yaml: not a regular file" "a FIFO case path"
tb run /dev/null "${demo[@]}"
expect_code 2 "a device case path"
expect_eq "$ERR" "error: could not read /dev/null: not a regular file" "a device case path"
# In a directory the FIFO is no case file: the real one runs.
tb run cases "${demo[@]}"
expect_code 0 "a directory holding a FIFO"
expect_eq "$OUT" "PASS  example [claude-code/sonnet]
1/1 runs passed" "a directory holding a FIFO"
rm cases/fifo.yaml

mv skills/example/SKILL.md skill.md.kept
for kind in fifo device; do
  if [ "$kind" = fifo ]; then mkfifo skills/example/SKILL.md; else ln -s /dev/zero skills/example/SKILL.md; fi
  tb run cases/example.yaml "${demo[@]}"
  expect_code 2 "SKILL.md as a $kind"
  expect_eq "$ERR" "error: could not read cases/../skills/example/SKILL.md: not a regular file" "SKILL.md as a $kind"
  rm skills/example/SKILL.md
done
mv skill.md.kept skills/example/SKILL.md
expect_no_temp_files "refused inputs"

# ---- the demo provider's request is bounded too --------------------------------------
set +e
head -c $((limit + 1)) /dev/zero | capped trovant-fake-provider >"$WORK/out" 2>"$WORK/err"
CODE=${PIPESTATUS[1]}
set -e
expect_code 2 "demo provider, oversized request"
expect_eq "$(cat "$WORK/err")" "trovant-fake-provider: could not read the request: $too_large" \
  "demo provider, oversized request"

# ---- running out of memory ---------------------------------------------------------
# A million empty lists in 3 MB of JSON need far more than 128 MiB of address
# space as values; trovant itself starts in a fraction of it.
if [ -n "$cap_kib" ]; then
  cap_kib=131072
  "$PY" -c 'import sys; sys.stdout.write("[" + "[]," * 1000000 + "[]]")' >many.json
  for format in human json; do
    tb run "${demo[@]}" --case-json many.json --format "$format"
    expect_code 2 "out of memory, $format"
    expect_eq "$ERR" "error: out of memory" "out of memory, $format"
    [ "$format" = json ] || expect_eq "$OUT" "" "out of memory, $format: stdout"
  done
  expect_eq "$(json 'd')" '{"code": "usage", "message": "out of memory"}' "out of memory, json error document"
  expect_no_temp_files "out of memory"
else
  echo "inputs_test: trovant does not start under an address-space cap; out-of-memory check skipped"
fi

echo "inputs_test: ok"
