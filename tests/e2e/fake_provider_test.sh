#!/usr/bin/env bash
# trovant-fake-provider on its own: its command line, its fixed answering
# rules and its refusals, as a provider command sees them.
source "$(dirname "$0")/lib.sh"

FAKE="$TROVANT_BUILD_DIR/trovant-fake-provider"
[ -x "$FAKE" ] || fail "no trovant-fake-provider in $TROVANT_BUILD_DIR"

# fp REQUEST [ARGS...]: runs the demo provider with REQUEST on its standard
# input; sets CODE, OUT and ERR like t.
fp() {
  local request="$1"
  shift
  set +e
  printf '%s' "$request" | "$FAKE" "$@" >"$WORK/out" 2>"$WORK/err"
  CODE=$?
  set -e
  OUT="$(cat "$WORK/out")"
  ERR="$(cat "$WORK/err")"
}

usage_line="usage: trovant-fake-provider < request.json"

# ---- command line: help succeeds on stdout, anything else is refused on stderr ----
for help in --help -h; do
  fp "" "$help"
  expect_code 0 "$help"
  expect_eq "$(head -n 1 <<<"$OUT")" "$usage_line" "$help: usage on stdout"
  expect_eq "$ERR" "" "$help: nothing on stderr"
done
for args in "--bogus" "--help extra" "request.json"; do
  # shellcheck disable=SC2086
  fp '{"op":"user"}' $args
  expect_code 2 "arguments [$args]"
  expect_eq "$OUT" "" "arguments [$args]: nothing on stdout"
  expect_eq "$(head -n 1 <<<"$ERR")" "$usage_line" "arguments [$args]: usage on stderr"
done

# ---- answers ------------------------------------------------------------------------
# REQUEST, then the one line the provider must answer.
answers=(
  '{"op":"respond","skill":{"instructions":"Greet.\n<!-- fake-reply: Hello, Dr. Marlow! -->\nmore"}}'
  '{"message":"Hello, Dr. Marlow!"}'

  '{"op":"respond","skill":{"instructions":"no marker"},"mocks":{"rules":null}}'
  '{"message":"This is a canned reply from trovant-fake-provider, an offline demo (not a model).","mock_calls":[]}'

  '{"op":"user","persona":"p","messages":[]}'
  '{"message":"Thanks, that is all I needed.","stop":true}'

  # Only the last assistant message counts, whatever came before or after it.
  '{"op":"judge","kind":"boolean","criterion":"greets `Dr. Marlow` as `Dr.`","messages":[
    {"role":"assistant","content":"Goodbye."},{"role":"user","content":"Dr. Marlow"},
    {"role":"assistant","content":"Hello, Dr. Marlow!"},{"role":"user","content":"thanks"}]}'
  '{"value":true,"reason":"demo rule, not a model: every backticked term of the criterion occurs in the last assistant message"}'

  '{"op":"judge","kind":"boolean","criterion":"greets `Dr. Marlow`","messages":[
    {"role":"assistant","content":"Hello, Dr. Marlow!"},{"role":"assistant","content":"Goodbye."}]}'
  '{"value":false,"reason":"demo rule, not a model: `Dr. Marlow` does not occur in the last assistant message"}'

  '{"op":"judge","kind":"numeric","criterion":"warmth","min":1,"max":9,"messages":[
    {"role":"assistant","content":" "},{"role":"assistant","content":"Hi"}]}'
  '{"value":9.0,"reason":"demo rule, not a model: the scale'"'"'s maximum for a non-empty reply"}'

  '{"op":"judge","kind":"numeric","criterion":"warmth","min":1,"max":9,"messages":[
    {"role":"assistant","content":"Hi"},{"role":"assistant","content":" \n"}]}'
  '{"value":1.0,"reason":"demo rule, not a model: the scale'"'"'s minimum for an empty reply"}'
)
for ((i = 0; i < ${#answers[@]}; i += 2)); do
  fp "${answers[i]}"
  expect_code 0 "request $((i / 2 + 1))"
  expect_eq "$OUT" "${answers[i + 1]}" "request $((i / 2 + 1))"
  expect_eq "$ERR" "" "request $((i / 2 + 1)): stderr"
done

# ---- refusals: exit 2 and one line on stderr -------------------------------------------
refusals=(
  ''
  'no request on standard input'

  '{"op":'
  'request is not valid JSON: '

  '["respond"]'
  'request is not a JSON object'

  '{"op":"translate"}'
  'unknown op `translate` (expected respond, user or judge)'

  '{"op":"judge","kind":"ranking","messages":[]}'
  'unknown judge kind `ranking`'

  '{"op":"judge","kind":"numeric","min":"low","max":9,"messages":[]}'
  'a numeric judge request needs a number `min`'
)
for ((i = 0; i < ${#refusals[@]}; i += 2)); do
  fp "${refusals[i]}"
  expect_code 2 "refusal [${refusals[i]}]"
  expect_eq "$OUT" "" "refusal [${refusals[i]}]: stdout"
  expect_contains "$ERR" "trovant-fake-provider: ${refusals[i + 1]}" "refusal [${refusals[i]}]"
done

echo "fake_provider_test: ok"
