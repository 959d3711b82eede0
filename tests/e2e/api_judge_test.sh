#!/usr/bin/env bash
# The API judge end to end: skill turns through the demo provider, judgements
# and simulated-user turns through a fake `curl` first on PATH that records
# its arguments, its configuration file (at call time) and the request body.
source "$(dirname "$0")/lib.sh"

# The fake curl: appends {"argv", "config", "mode", "body"} to $CURL_LOG and
# answers as the Anthropic Messages API would, or fails by $CURL_MODE
# (ok | timeout | auth_error | echo: the configuration file and the key header
# sent, as a verbose curl shows them, on stderr | spell-stderr, spell-reply,
# spell-error, spell-verdict: the key in every spelling a JSON encoder could give
# it, on stderr, in an unreadable reply, decoded in an error record, or in the
# text of a reply that holds no verdict).
fake curl <<'PY'
import json, os, stat, sys
argv = sys.argv[1:]
config = argv[argv.index("--config") + 1]
body = json.loads(sys.stdin.read())
with open(os.environ["CURL_LOG"], "a") as log:
    log.write(json.dumps({"argv": argv, "config": open(config).read(),
                          "mode": oct(stat.S_IMODE(os.stat(config).st_mode)), "body": body}) + "\n")
mode = os.environ.get("CURL_MODE", "ok")
if mode == "timeout":
    sys.stderr.write("curl: (28) Operation timed out\n")
    sys.exit(28)
if mode == "echo":
    sys.stderr.write(open(config).read())
    sys.stderr.write("> x-api-key: %s\ncurl: (22) The requested URL returned error: 401\n" % os.environ["TEST_JUDGE_KEY"])
    sys.exit(22)
if mode.startswith("spell-"):
    key = os.environ["TEST_JUDGE_KEY"]
    def units(text, upper=False):
        raw = text.encode("utf-16-be")
        out = "".join("\\u%04x" % int.from_bytes(raw[i:i + 2], "big") for i in range(0, len(raw), 2))
        return out.upper().replace("\\U", "\\u") if upper else out
    quoted = json.dumps(key)[1:-1]
    curl_form = key.replace("\\", "\\\\").replace('"', '\\"')
    spellings = [quoted, quoted.replace("/", "\\/"), units(key), units(key, True), json.dumps(curl_form)[1:-1],
                 units(key[:3]) + key[3:]]
    if mode == "spell-stderr":
        sys.stderr.write("key: " + " | ".join(spellings) + "\n")
        sys.exit(22)
    if mode == "spell-reply":
        print("<html>key: " + " | ".join(spellings) + "</html>")
    elif mode == "spell-error":
        print('{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key: %s"}}'
              % units(key))
    else:
        print(json.dumps({"content": [{"type": "text", "text": "your key is " + key}], "usage": {}}))
    sys.exit(0)
if mode == "auth_error":
    print(json.dumps({"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}}))
    sys.exit(0)
schema = body.get("output_config", {}).get("format", {}).get("schema")
if schema is None:
    text = "Thanks, that is all."
elif schema["properties"]["value"]["type"] == "number":
    text = 'Verdict: {"value": 8, "reason": "warm enough"}'
else:
    text = '{"value": true, "reason": "names the patient"}'
print(json.dumps({"content": [{"type": "text", "text": text}], "usage": {"input_tokens": 7, "output_tokens": 3}}))
PY
export CURL_LOG="$WORK/curl.log"
reset_log() { : >"$CURL_LOG"; }
log() { log_calls "$CURL_LOG" "$1"; }

new_project p
cd "$WORK/p"
cat >judge.yaml <<'YAML'
provider: {kind: command, command: [trovant-fake-provider]}
platforms: [claude-code]
models: [sonnet]
judge_model: judge-m
judge:
  kind: api
  vendor: anthropic
  api_key_env: TEST_JUDGE_KEY
  base_url: "http://127.0.0.1:9/v1/messages"
  timeout_secs: 17
YAML
cat >cases/multi.yaml <<'YAML'
name: multi
skill: ../skills/example
input: "Greet Dr. Marlow."
user:
  persona: "A patient who answers briefly."
  max_turns: 2
evals:
  - {type: boolean, criterion: "the reply greets `Dr. Marlow`"}
YAML

# ---- judgements and simulated user through the API ---------------------------------
reset_log
TEST_JUDGE_KEY='k"ey' t run cases/example.yaml cases/multi.yaml --config judge.yaml --format json
expect_code 0 "API judge run"
expect_eq "$(json '[r["passed"] for r in d["runs"]], d["runs"][1]["turns"]')" '[[true, true], 2]' \
  "both cases pass; the simulated user answered between two turns"
expect_eq "$(json 'd["summary"]["usage"]')" '{"input_tokens": 28, "output_tokens": 12}' \
  "usage of four API calls: two judgements, one user turn, one judgement"
expect_eq "$(log 'len(calls)')" "4" "four API calls"
expect_eq "$(log 'calls[0]["argv"][0], calls[0]["argv"][2:]')" '["--config", ["--data-binary", "@-"]]' "curl arguments"
expect_eq "$(log 'calls[0]["mode"]')" '0o600' "private configuration file"
expect_eq "$(log 'calls[0]["config"]')" 'url = "http://127.0.0.1:9/v1/messages"
request = "POST"
header = "x-api-key: k\"ey"
header = "anthropic-version: 2023-06-01"
header = "content-type: application/json"
max-time = 17
silent
show-error' "configuration file, escaped key"
expect_eq "$(log '[c["body"]["model"] for c in calls]')" '["judge-m", "judge-m", "judge-m", "judge-m"]' "judge model"
expect_eq "$(log '["output_config" in c["body"] for c in calls]')" '[true, true, false, true]' \
  "the simulated-user turn carries no verdict schema"

# ---- failures -------------------------------------------------------------------------
reset_log
t run cases/example.yaml --config judge.yaml
expect_code 3 "key not set"
expect_eq "$ERR" "error: provider error (api-judge): API key env var \`TEST_JUDGE_KEY\` is not set
hint: authentication failed — check your provider credentials (e.g. \`claude\` login)" "key not set: stderr"
expect_eq "$(log 'len(calls)')" "0" "curl not started without a key"

TEST_JUDGE_KEY=k CURL_MODE=timeout t run cases/example.yaml --config judge.yaml --format json
expect_code 3 "curl timeout"
expect_eq "$(json '[d["kind"], d["context"], d["message"]]')" \
  '["timeout", "api-judge", "curl failed (exit code: 28): curl: (28) Operation timed out"]' "timeout: structured error"
expect_eq "$(sed -n 2p "$WORK/err")" "hint: the provider timed out — raise --timeout, or check the harness/network" "timeout hint"

TEST_JUDGE_KEY=k CURL_MODE=auth_error t run cases/example.yaml --config judge.yaml --format json-stream
expect_code 3 "vendor error record"
expect_eq "$(json 'd["type"], d["error"]["kind"]')" '["error", "auth"]' "auth error line"

TEST_JUDGE_KEY=k t run cases/example.yaml --config judge.yaml --set 'judge.curl_bin="no-such-curl"'
expect_code 3 "curl missing"
expect_contains "$ERR" "could not run \`no-such-curl\`" "curl missing: message"

# A judge URL that curl cannot take is refused before the provider's first
# call, from every source: DEL, or the carriage return of a variable read from
# a CRLF file.
cat >"$WORK/bin/logging-provider" <<'SH'
#!/bin/sh
echo started >>"$PROVIDER_LOG"
exec trovant-fake-provider
SH
chmod +x "$WORK/bin/logging-provider"
export PROVIDER_LOG="$WORK/provider.log"
sed 's|base_url: .*|base_url: "http://127.0.0.1:9/v1/messages\\x7f"|' judge.yaml >judge-del.yaml
url_refusal() {
  printf 'error: invalid test definition: config `judge.base_url` holds a control character (U+%s), which a URL cannot carry' "$1"
}
# run_logged ARGS...: the example case through the logging provider, judged by the API.
run_logged() { TEST_JUDGE_KEY=k t run cases/example.yaml --provider logging-provider "$@"; }
while IFS='|' read -r source code; do
  : >"$PROVIDER_LOG"
  reset_log
  case "$source" in
    file) run_logged --config judge-del.yaml ;;
    environment) TROVANT_JUDGE__BASE_URL=$'http://127.0.0.1:9/v1/messages\x7f' run_logged --config judge.yaml ;;
    --set) run_logged --config judge.yaml --set 'judge.base_url="http://127.0.0.1:9/v1/messages\u007f"' ;;
    crlf) TROVANT_JUDGE__BASE_URL=$'http://127.0.0.1:9/v1/messages\r' run_logged --config judge.yaml ;;
  esac
  expect_code 2 "judge URL from $source"
  expect_eq "$ERR" "$(url_refusal "$code")" "judge URL from $source: message"
  expect_eq "$(cat "$PROVIDER_LOG")" "" "judge URL from $source: the provider is not started"
  expect_eq "$(log 'len(calls)')" "0" "judge URL from $source: curl is not started"
done <<'TABLE'
file|007F
environment|007F
--set|007F
crlf|000D
TABLE
: >"$PROVIDER_LOG"
run_logged --config judge.yaml
expect_code 0 "a judge URL that curl takes"
expect_eq "$(cat "$PROVIDER_LOG")" "started" "a judge URL that curl takes: the provider is started"

# The key echoed back, as given and as the configuration file holds it (escaped),
# is redacted in every copy, on stderr and in the structured error.
TEST_JUDGE_KEY='s3cr"et\key' CURL_MODE=echo t run cases/example.yaml --config judge.yaml --format json
expect_code 3 "key echoed by curl"
expect_eq "$(json 'd["message"].count("[redacted]")')" "2" "both copies redacted"
expect_contains "$(json 'd["message"]')" 'header = "x-api-key: [redacted]"' "escaped form redacted"
expect_not_contains "$OUT$ERR" "s3cr" "no part of the key on stdout or stderr"

# However the reply or curl spells the key, it is cut out of what is quoted.
for mode in spell-stderr spell-reply spell-error spell-verdict; do
  TEST_JUDGE_KEY=$'s3cr"et\\k/ey-\u00e9' CURL_MODE=$mode t run cases/example.yaml --config judge.yaml --format json
  expect_code 3 "$mode"
  expect_contains "$(json 'd["message"]')" "[redacted]" "$mode: redacted"
  for piece in s3cr S3CR 3cr u0073 U0073; do
    expect_not_contains "$OUT$ERR" "$piece" "$mode: no part of the key"
  done
done
TEST_JUDGE_KEY=$'s3cr"et\\k/ey-\u00e9' CURL_MODE=spell-stderr t run cases/example.yaml --config judge.yaml --format json
expect_eq "$(json 'd["message"]')" \
  "curl failed (exit code: 22): key: [redacted] | [redacted] | [redacted] | [redacted] | [redacted] | [redacted]" \
  "every spelling on stderr"
TEST_JUDGE_KEY=$'s3cr"et\\k/ey-\u00e9' CURL_MODE=spell-verdict t run cases/example.yaml --config judge.yaml
expect_eq "$(sed -n 1p "$WORK/err")" \
  "error: provider error (velorig:judge): judge did not return a usable JSON verdict; got: your key is [redacted]. Return an object with a correctly typed \`value\`." \
  "a verdict failure keeps its label"

# A job that curl leaves writing holds no call for more than a second after it.
mv "$WORK/bin/curl" "$WORK/bin/fake-curl"
leave_trickle_then curl fake-curl
start=$EPOCHREALTIME
TEST_JUDGE_KEY=k t run cases/example.yaml --config judge.yaml
expect_code 0 "curl leaving a job that writes"
expect_fast_and_left_alone "$start" "curl leaving a job that writes"

# A temporary directory that is not there is reported as that, before curl runs.
reset_log
TMPDIR="$WORK/no-tmp" TEST_JUDGE_KEY=k t run cases/example.yaml --config judge.yaml
expect_code 2 "missing temporary directory"
expect_eq "$ERR" "error: could not read $WORK/no-tmp: the temporary directory (TMPDIR) is missing or not writable: No such file or directory (os error 2)" \
  "missing temporary directory: named, no install hint"
expect_eq "$(log 'len(calls)')" "0" "curl not started without a temporary directory"

# Nothing of the key stays behind.
expect_no_temp_files "api judge"
echo "api_judge_test: ok"
