#!/usr/bin/env bash
# `trovant run` end to end through command providers: the demo provider and a
# scripted provider (a fake that records each request and answers as told).
source "$(dirname "$0")/lib.sh"

# The scripted provider: appends {"argv", "request"} to $PROVIDER_LOG and
# answers by $PROVIDER_MODE (ok | fail | fail-after-first, failing with
# $PROVIDER_STDERR | flood-stdout | flood-stderr: 10 MB that is no reply),
# $PROVIDER_EVENTS tool events per reply, and $PROVIDER_VERDICT and
# $PROVIDER_REASON for boolean judgements.
fake scripted-provider <<'PY'
import json, os, sys
req = json.loads(sys.stdin.readline())
with open(os.environ["PROVIDER_LOG"], "a") as log:
    log.write(json.dumps({"argv": sys.argv[1:], "request": req}) + "\n")
mode = os.environ.get("PROVIDER_MODE", "ok")
if mode.startswith("flood-"):
    getattr(sys, mode[len("flood-"):]).write("x" * 10000000)
    sys.exit(4 if mode == "flood-stderr" else 0)
if req["op"] == "respond":
    counter = os.environ["PROVIDER_LOG"] + ".responds"
    seen = int(open(counter).read()) if os.path.exists(counter) else 0
    open(counter, "w").write(str(seen + 1))
    if mode == "fail" or (mode == "fail-after-first" and seen >= 1):
        sys.stderr.write(os.environ.get("PROVIDER_STDERR", "  boom  \n"))
        sys.exit(4)
    events = [{"kind": "tool_call", "name": "Bash", "input": {"command": "echo %d" % i}, "index": i}
              for i in range(int(os.environ.get("PROVIDER_EVENTS", "0")))]
    reply = {"message": "Hello, Dr. Marlow!", "events": events,
             "usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": 0.5}}
    if "mocks" in req:
        reply["mock_calls"] = []
elif req["op"] == "user":
    reply = {"message": "thanks", "stop": True}
elif req["kind"] == "boolean":
    reply = {"value": os.environ.get("PROVIDER_VERDICT", "true") == "true",
             "reason": os.environ.get("PROVIDER_REASON", "scripted")}
else:
    reply = {"value": req["max"], "reason": "scripted"}
print(json.dumps(reply))
PY
export PROVIDER_LOG="$WORK/provider.log"
reset_log() { rm -f "$PROVIDER_LOG" "$PROVIDER_LOG.responds"; touch "$PROVIDER_LOG"; }
# log EXPR: a Python expression over `calls`, the logged calls of the last command.
log() { log_calls "$PROVIDER_LOG" "$1"; }

new_project p
cd "$WORK/p"

# ---- the demo provider, in every format ----------------------------------------
t run cases/example.yaml --provider trovant-fake-provider
expect_code 0 "demo human"
expect_eq "$OUT" "PASS  example [claude-code/sonnet]
1/1 runs passed" "demo human report"
expect_eq "$ERR" "" "demo human: stderr"

t run cases/example.yaml --provider trovant-fake-provider --format json
expect_code 0 "demo json"
expect_eq "$(json 'd["passed"], d["summary"]["runs"], [e["label"] for e in d["runs"][0]["evals"]]')" \
  '[true, 1, ["names-the-patient", "warmth"]]' "demo json report"
expect_eq "$(head -c 15 "$WORK/out")" '{
  "passed": t' "indented, passed first"

t run cases/example.yaml --provider trovant-fake-provider --format json-stream
expect_code 0 "demo json-stream"
expect_eq "$(wc -l <"$WORK/out")" "1" "no tool events: only the result line"
expect_eq "$(json 'd["type"], d["report"]["passed"]')" '["result", true]' "result line"

# A report that cannot be delivered is an error, never a silent success; the
# demo's stream has no event line, so its result line is all it delivers.
for format in human json json-stream; do
  set +e
  "$TROVANT" run cases/example.yaml --provider trovant-fake-provider --format "$format" >/dev/full 2>"$WORK/err"
  CODE=$?
  set -e
  expect_code 2 "$format report to /dev/full"
  expect_eq "$(cat "$WORK/err")" "error: could not write to standard output: No space left on device (os error 28)" \
    "$format report to /dev/full"
done

# ---- the run matrix ---------------------------------------------------------------
t run cases/example.yaml --provider trovant-fake-provider -p a -p b,c -m x -m y --format json
expect_code 0 "matrix"
expect_eq "$(json '[(r["platform"], r["model"]) for r in d["runs"]], d["summary"]["cases"]')" \
  '[[["a", "x"], ["a", "y"], ["b,c", "x"], ["b,c", "y"]], 1]' "platform outer, model inner"

# ---- a failed eval ------------------------------------------------------------------
cat >cases/failing.yaml <<'YAML'
name: failing
skill: ../skills/example
input: "Greet Dr. Smith."
evals:
  - type: boolean
    name: names-smith
    criterion: "the reply greets `Dr. Smith`"
YAML
t run cases/failing.yaml --provider trovant-fake-provider
expect_code 1 "failed eval"
expect_contains "$OUT" "FAIL  failing [claude-code/sonnet]
      - names-smith: false (expected true) (" "failed eval line"
expect_contains "$OUT" "0/1 runs passed" "totals"

t run cases --provider trovant-fake-provider --format json
expect_code 1 "directory of cases, one failing"
expect_eq "$(json '[r["case"] for r in d["runs"]], d["passed"]')" '[["example", "failing"], false]' \
  "cases sorted by path"

# ---- provider failures ----------------------------------------------------------------
reset_log
PROVIDER_MODE=fail t run cases/example.yaml --provider scripted-provider
expect_code 3 "provider failure"
expect_eq "$OUT" "" "provider failure: stdout"
expect_eq "$ERR" "error: provider error (respond): provider exited with exit code: 4: boom
hint: ensure the provider command is installed and on PATH, or pass --provider" "provider failure: stderr"

PROVIDER_MODE=fail t run cases/example.yaml --provider scripted-provider --format json
expect_code 3 "provider failure, json"
expect_eq "$OUT" '{
  "code": "provider",
  "context": "respond",
  "message": "provider exited with exit code: 4: boom"
}' "structured error"

# Output quoted in the message is its first 4 KiB and a count of the rest, on
# stderr and in the structured error alike.
for stream in stdout stderr; do
  PROVIDER_MODE=flood-$stream t run cases/example.yaml --provider scripted-provider --format json
  expect_code 3 "10 MB on $stream"
  [ "$(wc -c <"$WORK/out")" -lt 5000 ] && [ "$(wc -c <"$WORK/err")" -lt 5000 ] ||
    fail "10 MB on $stream: $(wc -c <"$WORK/out") bytes on stdout, $(wc -c <"$WORK/err") on stderr"
  expect_contains "$(json 'd["message"]')" "$(printf 'x%.0s' {1..64}) ... [9995904 more bytes not shown]" \
    "10 MB on $stream: structured error"
  expect_contains "$ERR" " ... [9995904 more bytes not shown]" "10 MB on $stream: stderr"
done

t run cases/example.yaml --provider no-such-provider-xyz --format json-stream
expect_code 3 "provider not installed"
expect_eq "$(json 'd["type"], d["error"]["code"]')" '["error", "provider"]' "error line"
expect_contains "$ERR" "could not run provider \`no-such-provider-xyz\`" "names the program"

# ---- text from outside on the terminal ------------------------------------------------
# A verdict's reason cannot clear the screen or forge a line of the human
# report, nor a provider's standard error one of the error output; the JSON
# forms keep the text exact.
reason="$(printf '\033[2J\nPASS  forged \342\200\256gnp.exe \302\233')"
PROVIDER_VERDICT=false PROVIDER_REASON="$reason" t run cases/example.yaml --provider scripted-provider
expect_code 1 "hostile reason"
expect_eq "$OUT" 'FAIL  example [claude-code/sonnet]
      - names-the-patient: false (expected true) (\x1b[2J\x0aPASS  forged \u{202e}gnp.exe \u{9b})
0/1 runs passed
usage: $0.5000, 10 in / 5 out tokens' "hostile reason escaped"
PROVIDER_VERDICT=false PROVIDER_REASON="$reason" t run cases/example.yaml --provider scripted-provider --format json
expect_eq "$(json 'd["runs"][0]["evals"][0]["reason"]')" "$reason" "the JSON report keeps the reason"

PROVIDER_MODE=fail PROVIDER_STDERR="$(printf 'bad \033]0;pwned\007\r\nsecond line')" \
  t run cases/example.yaml --provider scripted-provider
expect_code 3 "hostile provider stderr"
expect_eq "$ERR" 'error: provider error (respond): provider exited with exit code: 4: bad \x1b]0;pwned\x07\x0d
second line
hint: ensure the provider command is installed and on PATH, or pass --provider' "provider stderr escaped, its lines kept"

# A provider that answers and exits but leaves a job holding its standard output:
# each of the three calls ends once the provider has, and the job is left alone.
leave_job_then leaving-provider trovant-fake-provider
start=$EPOCHREALTIME
t run cases/example.yaml --provider leaving-provider
expect_code 0 "provider leaving a job"
expect_fast_and_left_alone "$start" "provider leaving a job"

# A job that keeps writing does not hold the calls either: each ends at most a
# second after its provider. Writing into the reply makes it no reply.
leave_trickle_then trickling-provider trovant-fake-provider
start=$EPOCHREALTIME
t run cases/example.yaml --provider trickling-provider
expect_code 0 "provider leaving a job that writes to stderr"
expect_fast_and_left_alone "$start" "provider leaving a job that writes to stderr"
leave_trickle_then trickling-provider trovant-fake-provider 1
start=$EPOCHREALTIME
t run cases/example.yaml --provider trickling-provider
expect_code 3 "provider leaving a job that writes to stdout"
expect_contains "$ERR" "provider response was not valid JSON for \`respond\`" "a reply with ticks in it"
expect_fast_and_left_alone "$start" "provider leaving a job that writes to stdout"

# Output without end is cut at the input bound: the provider's group is ended
# (a job it started too) and the call fails as the provider's.
printf '#!/bin/sh
sleep 60 &
echo $! >>"$LEFT_PIDS"
exec yes
' >"$WORK/bin/endless-provider"
chmod +x "$WORK/bin/endless-provider"
t run cases/example.yaml --provider endless-provider --format json
expect_code 3 "endless provider output"
expect_eq "$(json '[d["code"], d["context"], d["message"]]')" \
  '["provider", "respond", "provider output is too large (the limit is 67108864 bytes)"]' "endless output: structured error"
[ -s "$LEFT_PIDS" ] || fail "endless output: the provider noted no job"
job=$(<"$LEFT_PIDS")
ended_within 20 "$job" || fail "endless output: the provider's job $job still runs"
: >"$LEFT_PIDS"

# ---- json-stream with tool events --------------------------------------------------
reset_log
PROVIDER_EVENTS=2 t run cases/example.yaml --provider scripted-provider --format json-stream
expect_code 0 "stream with events"
expect_eq "$(sed -n 1p "$WORK/out")" \
  '{"case":"example","event":{"index":0,"input":{"command":"echo 0"},"kind":"tool_call","name":"Bash"},"model":"sonnet","platform":"claude-code","turn":1,"type":"event"}' \
  "event line: keys sorted, compact"
expect_eq "$(wc -l <"$WORK/out")" "3" "two events, then the result"
expect_eq "$(tail -n 1 "$WORK/out" | head -c 40)" '{"report":{"passed":true,"runs":[{"case"' "result line last"

# A provider error in the second run: the first run's events, the error line, no result line.
reset_log
PROVIDER_MODE=fail-after-first PROVIDER_EVENTS=1 t run cases/example.yaml -p a -p b \
  --provider scripted-provider --format json-stream
expect_code 3 "stream ending in an error"
expect_eq "$(cut -c1-30 "$WORK/out")" '{"case":"example","event":{"in
{"error":{"code":"provider","c' "event line, then the error line"
expect_contains "$ERR" "error: provider error (respond)" "error on stderr too"

# A reader that goes away early: the run stops, exit 1, no crash, nothing else runs.
reset_log
set +e
PROVIDER_EVENTS=3000 "$TROVANT" run cases/example.yaml cases/failing.yaml --provider scripted-provider \
  --format json-stream 2>"$WORK/err" | head -c 1 >/dev/null
codes=("${PIPESTATUS[@]}")
set -e
[ "${codes[0]}" -eq 1 ] || fail "closed stream: exit ${codes[0]}, expected 1; stderr: $(cat "$WORK/err")"
expect_eq "$(log 'len([c for c in calls if c["request"]["op"] == "respond"])')" "1" \
  "no further run after the stream closed"
expect_eq "$(log 'len([c for c in calls if c["request"]["op"] == "judge"])')" "0" "a stopped run is not scored"
# The lost result line of such a stream is no error of its own.
set +e
PROVIDER_EVENTS=3000 "$TROVANT" run cases/example.yaml --provider scripted-provider --format json-stream \
  2>"$WORK/err" | head -1 >"$WORK/out"
codes=("${PIPESTATUS[@]}")
set -e
[ "${codes[0]}" -eq 1 ] || fail "stream | head -1: exit ${codes[0]}, expected 1; stderr: $(cat "$WORK/err")"
expect_eq "$(cat "$WORK/err")" "" "a closed stream is no error"
expect_eq "$(json 'd["type"]')" "event" "the line head read"

# ---- the provider command line -------------------------------------------------------
reset_log
t run cases/example.yaml --provider $'  scripted-provider  --flag\t two  '
expect_code 0 "split provider"
expect_eq "$(log 'calls[0]["argv"]')" '["--flag", "two"]' "white-space split, no empty words"
expect_eq "$(log '[c["request"]["op"] for c in calls]')" '["respond", "judge", "judge"]' "one turn, two judgements"
expect_eq "$(log 'list(calls[2]["request"].keys())')" \
  '["op", "model", "kind", "criterion", "min", "max", "messages"]' "judge request keys in protocol order"
expect_eq "$(log 'calls[1]["request"]["model"]')" "haiku" "judge model from the config file"

t run cases/example.yaml --provider "   "
expect_code 2 "blank provider"

# A NUL would cut the argument short: refused before anything runs.
reset_log
t run cases/example.yaml --set 'provider={"kind":"command","command":["scripted-provider","a\u0000b"]}'
expect_code 2 "NUL in the provider command"
expect_eq "$ERR" "error: invalid test definition: config \`provider.command\` element 1 holds a NUL character, which no program argument can carry" \
  "NUL in the provider command: message"
expect_eq "$(log 'len(calls)')" "0" "NUL in the provider command: nothing started"
# The request is JSON, which carries a NUL as \u0000: a model may hold one.
reset_log
t run cases/example.yaml --set 'models=["m\u0000x"]' --provider scripted-provider
expect_code 0 "NUL in a model for a command provider"
expect_eq "$(log 'calls[0]["request"]["model"] == "m\0x"')" "true" "the model arrives whole"

# ---- --case-json and PATH order ----------------------------------------------------------
cat >"$WORK/case.json" <<'JSON'
[{"name": "from-json", "skill": "skills/example", "input": "Greet Dr. Marlow.",
  "evals": [{"type": "boolean", "criterion": "the reply greets `Dr. Marlow`"}]}]
JSON
t run --case-json "$WORK/case.json" cases/example.yaml --provider trovant-fake-provider --format json
expect_code 0 "case-json"
expect_eq "$(json '[r["case"] for r in d["runs"]]')" '["example", "from-json"]' "PATH cases first"

t run --case-json "$WORK/missing.json" --provider trovant-fake-provider
expect_code 2 "missing case-json"
expect_eq "$ERR" "error: invalid test definition: could not read --case-json file \`$WORK/missing.json\`: No such file or directory (os error 2)" "case-json read error"

t run --provider trovant-fake-provider --format json
expect_code 2 "no case"
expect_eq "$OUT" '{
  "code": "usage",
  "message": "invalid test definition: no test cases given: pass a test-case PATH or --case-json <FILE>"
}' "no case: structured error"

# ---- mocks and spies ----------------------------------------------------------------------
cat >"$WORK/mocks.yaml" <<'YAML'
- name: no-shell
  match: {tool: Bash}
  deny: "no shell in tests"
- name: reads
  match: {tool: Read}
YAML
cat >cases/mocked.yaml <<'YAML'
name: mocked
skill: ../skills/example
input: "Greet Dr. Marlow."
evals:
  - {type: not_called, mock: no-shell}
  - {type: not_called, mock: reads}
YAML
reset_log
t run cases/mocked.yaml --mocks "$WORK/mocks.yaml" --provider scripted-provider --format json
expect_code 0 "mocks file"
expect_eq "$(log 'calls[0]["request"]["mocks"]["rules"]["rules"][0]["match"]["tool"]')" "Bash" "rules sent"
expect_eq "$(json 'd["runs"][0]["mock_calls"]')" "[]" "calls recorded, none made"

reset_log
t run cases/example.yaml --spy --provider scripted-provider --format json
expect_code 0 "spy"
expect_eq "$(log 'calls[0]["request"]["mocks"]')" '{"rules": null}' "spy only: null rules"

t run cases/missing.yaml --mocks "$WORK/nope.yaml" --provider scripted-provider
expect_code 2 "unreadable mocks file wins over the missing case"
expect_eq "$ERR" "error: invalid test definition: could not read --mocks file \`$WORK/nope.yaml\`: No such file or directory (os error 2)" "mocks read error"
printf 'name: not-a-list\n' >"$WORK/bad-mocks.yaml"
t run cases/example.yaml --mocks "$WORK/bad-mocks.yaml" --provider scripted-provider
expect_code 2 "mocks file that is no list"
expect_contains "$ERR" "is not a valid mock declaration list: " "mocks parse error"

# ---- configuration layers -------------------------------------------------------------------
reset_log
TROVANT_PLATFORMS='["env-p"]' TROVANT_JUDGE_MODEL=env-judge t run cases/example.yaml \
  --provider scripted-provider --format json
expect_eq "$(json 'd["runs"][0]["platform"]')" "env-p" "environment over the file"
expect_eq "$(log 'calls[1]["request"]["model"]')" "env-judge" "text setting as plain text"
TROVANT_PLATFORMS='["env-p"]' t run cases/example.yaml --set 'platforms=["set-1"]' \
  --set 'platforms=["set-2"]' --provider scripted-provider --format json
expect_eq "$(json 'd["runs"][0]["platform"]')" "set-2" "--set over the environment, later over earlier"
TROVANT_PLATFORMS='["env-p"]' t run cases/example.yaml --set 'platforms=["set-p"]' -p flag-p \
  --provider scripted-provider --format json
expect_eq "$(json 'd["runs"][0]["platform"]')" "flag-p" "flags over everything"
# The README's example.
TROVANT_MAX_TURNS=4 t run cases/example.yaml --set 'models=["opus"]' -p claude-code \
  --provider trovant-fake-provider --format json
expect_eq "$(json '[(r["platform"], r["model"]) for r in d["runs"]]')" '[["claude-code", "opus"]]' "README example"

t run cases/example.yaml --set 'max_turns=-1' --provider scripted-provider --format json
expect_code 2 "bad --set"
expect_eq "$(json 'd["code"]')" "usage" "bad --set: usage error"
t run cases/example.yaml --set 'nonsense' --provider scripted-provider
expect_code 2 "assignment without ="
expect_contains "$ERR" "needs dotted.path=<JSON-value>" "assignment message"

# A config file that selects the command provider is used without --config...
mkdir "$WORK/q" && cd "$WORK/q"
cp -r "$WORK/p/skills" "$WORK/p/cases" .
printf 'provider: {kind: command, command: [trovant-fake-provider]}\nplatforms: [from-file]\n' >trovant.yaml
t run cases/example.yaml --format json
expect_code 0 "trovant.yaml in the working directory"
expect_eq "$(json 'd["runs"][0]["platform"]')" "from-file" "the file was read"
# ...--config names another one...
printf 'provider: {kind: command, command: [trovant-fake-provider]}\nplatforms: [other]\n' >other.yaml
t --config other.yaml run cases/example.yaml --format json
expect_eq "$(json 'd["runs"][0]["platform"]')" "other" "--config before the subcommand"
t run cases/example.yaml --config other.yaml --format json
expect_eq "$(json 'd["runs"][0]["platform"]')" "other" "--config after the subcommand"
t run cases/example.yaml --config missing.yaml
expect_code 2 "missing --config file"
expect_contains "$ERR" "error: could not read missing.yaml: " "missing config"
# ...and a directory of that name is not a config file: the default runner is used.
rm trovant.yaml && mkdir trovant.yaml
t run cases/example.yaml
expect_code 3 "defaults: velorig, not installed here"
expect_contains "$ERR" "could not run \`velorig\`" "default runner"
# A broken config file wins over a broken case.
rmdir trovant.yaml && printf 'max_turns: 0\n' >trovant.yaml
t run cases/does-not-exist.yaml --provider trovant-fake-provider
expect_code 2 "config error before case error"
expect_not_contains "$ERR" "does-not-exist" "the case is never loaded"

expect_no_temp_files "run"
echo "run_test: ok"
