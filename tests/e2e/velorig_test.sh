#!/usr/bin/env bash
# `trovant run` through the default runner provider, with a fake `velorig`
# first on PATH: what it is started with, what its answers become, failures
# with their hints, the live stream and a reader that closes it early.
source "$(dirname "$0")/lib.sh"

# The fake runner: appends {"argv", "stdin", "files"} to $VELORIG_LOG, where
# "files" holds the schema, rules and spy-log paths found at call time (and
# "stub_runs", the exit codes of running each rule's rewritten command twice
# under sh, as a harness would run the faked calls); then
# answers by $VELORIG_MODE (ok | rate_limit | timeout | endless: a line without
# end on stdout), streaming
# $VELORIG_EVENTS tool events when started with --stream, and writing one
# recorded Bash call to the spy log when $VELORIG_SPY is set.
fake velorig <<'PY'
import json, os, sys
argv = sys.argv[1:]
def opt(name):
    return argv[argv.index(name) + 1] if name in argv else None
prompt = sys.stdin.read()
files = {}
for flag in ("--schema", "--mock-rules", "--spy-file"):
    path = opt(flag)
    if path is not None:
        files[flag] = {"path": path, "exists": os.path.exists(path),
                       "text": open(path).read() if os.path.isfile(path) else None}
if opt("--mock-rules"):
    import subprocess
    commands = [r["action"]["rewrite"]["input"]["command"]
                for r in json.load(open(opt("--mock-rules")))["rules"] if "rewrite" in r["action"]]
    files["stub_runs"] = [[subprocess.run(["sh", "-c", c], stdout=subprocess.DEVNULL).returncode
                           for _ in range(2)] for c in commands]
with open(os.environ["VELORIG_LOG"], "a") as log:
    log.write(json.dumps({"argv": argv, "stdin": prompt, "files": files}) + "\n")
if os.environ.get("VELORIG_SPY") and opt("--spy-file"):
    with open(opt("--spy-file"), "a") as spy:
        spy.write(json.dumps({"event": {"tool_name": "Bash", "tool_input": {"command": "ls"}},
                              "action": "deny", "rule": 0}) + "\n")
mode = os.environ.get("VELORIG_MODE", "ok")
if mode == "endless":
    while True:
        sys.stdout.write("x" * 65536)
result = {"status": "ok", "text": "Hello, Dr. Marlow!", "session_id": "s-1",
          "usage": {"input_tokens": 100, "output_tokens": 20, "cost_usd": 0.25}}
if mode == "rate_limit":
    result = {"status": "error", "error": "slow down", "failure_kind": "rate_limit"}
elif mode == "timeout":
    result = {"status": "timeout", "stderr": "ran out of time"}
if opt("--schema"):
    schema = json.load(open(opt("--schema")))
    numeric = schema["properties"]["value"]["type"] == "number"
    result.update({"structured": {"value": 9 if numeric else True, "reason": "fake verdict"},
                   "schema_valid": True, "text": ""})
envelope = {"results": [result]}
if "--history" in argv:
    envelope["history_file"] = "h.json"
if "--stream" in argv:
    for i in range(int(os.environ.get("VELORIG_EVENTS", "0"))):
        event = {"kind": "tool_call", "name": "Read", "input": {"path": "f%d" % i}, "index": i}
        print(json.dumps({"type": "event", "event": event}), flush=True)
    print(json.dumps({"type": "result", "report": envelope}))
else:
    print(json.dumps(envelope))
    sys.exit(0 if mode == "ok" else 1)
PY
export VELORIG_LOG="$WORK/velorig.log"
export TROVANT_HISTORY_DIR="$WORK/history"
reset_log() { : >"$VELORIG_LOG"; }
log() { log_calls "$VELORIG_LOG" "$1"; }

new_project p
cd "$WORK/p"

# ---- a buffered run with the starter configuration -------------------------------------
reset_log
t run cases/example.yaml
expect_code 0 "velorig run"
expect_eq "$(sed -n 1p "$WORK/out")" "PASS  example [claude-code/sonnet]" "status line"
expect_contains "$OUT" "      history: velorig " "replay command"
expect_contains "$OUT" "1/1 runs passed
usage: \$0.7500, 300 in / 60 out tokens" "usage summed over the turn and both judgements"
expect_eq "$(log 'len(calls)')" "3" "one skill turn, two judgements"
expect_eq "$(log 'calls[0]["argv"][:11]')" \
  '["run", "--compact", "--events", "--prompt-file", "-", "--no-stream", "--harness", "claude-code", "--timeout", "120", "--model"]' \
  "skill turn arguments"
expect_eq "$(log 'after(calls[0], "--model"), "--system" in calls[0]["argv"], "--history" in calls[0]["argv"]')" \
  '["sonnet", true, true]' "model, instructions, history"
expect_contains "$(log 'calls[0]["stdin"]')" "Greet Dr. Marlow, who has an appointment today." "prompt on stdin"
expect_eq "$(log '[(after(c, "--harness"), after(c, "--model"), c["files"]["--schema"]["exists"]) for c in calls[1:]]')" \
  '[["claude-code", "haiku", true], ["claude-code", "haiku", true]]' "judge calls: judge harness and model, schema file"

# Flags reach the runner.
mkdir "$WORK/alt" && cp "$WORK/bin/velorig" "$WORK/alt/runner"
reset_log
t run cases/example.yaml --velorig-bin "$WORK/alt/runner" --timeout 7 --judge-harness codex --judge-model opus \
  -p cursor -m m1 --format json
expect_code 0 "flags"
expect_eq "$(log '[(after(c, "--harness"), after(c, "--timeout"), after(c, "--model")) for c in calls]')" \
  '[["cursor", "7", "m1"], ["codex", "7", "opus"], ["codex", "7", "opus"]]' "harness, timeout, model per call"
expect_eq "$(json 'd["runs"][0]["usage"]')" '{"input_tokens": 300, "output_tokens": 60, "cost_usd": 0.75}' "usage in the report"

# ---- mocks through the runner's files --------------------------------------------------
cat >"$WORK/mocks.yaml" <<'YAML'
- name: no-shell
  match: {tool: Bash}
  deny: "no shell in tests"
YAML
cat >cases/mocked.yaml <<'YAML'
name: mocked
skill: ../skills/example
input: "Greet Dr. Marlow."
evals:
  - {type: called, mock: no-shell, times: 1}
YAML
reset_log
VELORIG_SPY=1 t run cases/mocked.yaml --mocks "$WORK/mocks.yaml" --format json
expect_code 0 "mocks through the runner"
expect_eq "$(log 'json.loads(calls[0]["files"]["--mock-rules"]["text"])["rules"][0]["match"]')" '{"tool": "Bash"}' \
  "rules file written before the call"
expect_eq "$(json 'd["runs"][0]["mock_calls"]')" \
  '[{"tool": "Bash", "input": {"command": "ls"}, "action": "deny", "rule": 0, "mock": "no-shell"}]' "recorded calls"
expect_eq "$(json 'd["runs"][0]["evals"][0]["passed"]')" "true" "called eval counted"

# A stub sequence's failing code stays a failure though its low 8 bits are 0.
cat >"$WORK/stubs.yaml" <<'YAML'
- name: flaky
  match: {tool: Bash}
  stub: [{output: "down", exit_code: 256}, {output: "up", exit_code: 0}]
YAML
reset_log
t run cases/example.yaml --mocks "$WORK/stubs.yaml" --format json
expect_code 0 "stub sequence"
expect_eq "$(log 'calls[0]["files"]["stub_runs"]')" '[[1, 0]]' "exit code 256 fails, then the next reply"

# ---- failures and their hints ---------------------------------------------------------
VELORIG_MODE=rate_limit t run cases/example.yaml
expect_code 3 "rate limited"
expect_eq "$ERR" "error: provider error (velorig:claude-code): velorig exited with exit code: 1; slow down
hint: the harness rate-limited the call — retry after a backoff" "rate limit: stderr"
VELORIG_MODE=rate_limit t run cases/example.yaml --format json
expect_eq "$(json '[d["code"], d["kind"], d["context"]]')" '["provider", "rate_limit", "velorig:claude-code"]' \
  "rate limit: structured error"
VELORIG_MODE=timeout t run cases/example.yaml
expect_code 3 "timeout"
expect_eq "$(sed -n 2p "$WORK/err")" "hint: the provider timed out — raise --timeout, or check the harness/network" \
  "timeout hint"
t run cases/example.yaml --velorig-bin "$WORK/no-such-runner" --format json-stream
expect_code 3 "runner missing"
expect_eq "$(json 'd["error"]["context"]')" "velorig" "runner missing: error line"

# Local causes are named as such, never as a runner that is not installed.
mkdir -p skills/huge
{ printf -- '---\nname: huge\ndescription: A skill too large for one argument.\n---\n'; head -c 200000 /dev/zero | tr '\0' i; } \
  >skills/huge/SKILL.md
sed 's|skills/example|skills/huge|' cases/example.yaml >cases/huge.yaml
reset_log
t run cases/huge.yaml
expect_code 2 "instructions over the argument limit"
expect_eq "$ERR" "error: invalid test definition: skill \`huge\` is too large for velorig: its instructions are 200000 bytes, passed as one command-line argument, and the system takes at most $((32 * $(getconf PAGE_SIZE))) bytes in one (its terminating NUL included)" \
  "instructions over the argument limit: message, no install hint"
expect_eq "$(log 'len(calls)')" "0" "the runner is not started"

# A NUL would cut an argument short, and the harness would test another skill
# than the one on disk: refused before the runner starts, naming its source.
mkdir -p skills/cut
printf -- '---\nname: cut\ndescription: A skill with a NUL in its body.\n---\nbefore\0after\n' >skills/cut/SKILL.md
sed 's|skills/example|skills/cut|' cases/example.yaml >cases/cut.yaml
reset_log
t run cases/cut.yaml
expect_code 2 "NUL in the instructions"
expect_eq "$ERR" "error: invalid test definition: skill \`cut\` cannot be handed to velorig: its instructions in \`cases/../skills/cut/SKILL.md\` hold a NUL character, which no program argument can carry" \
  "NUL in the instructions: message"
expect_eq "$(log 'len(calls)')" "0" "NUL in the instructions: the runner is not started"
while IFS='|' read -r patch setting; do
  reset_log
  t run cases/example.yaml --set "$patch"
  expect_code 2 "NUL in $setting"
  expect_eq "$ERR" "error: invalid test definition: config $setting holds a NUL character, which no program argument can carry" \
    "NUL in $setting: message"
  expect_eq "$(log 'len(calls)')" "0" "NUL in $setting: the runner is not started"
done <<'TABLE'
provider.bin="velorig\u0000x"|`provider.bin`
provider.judge_harness="claude\u0000code"|`provider.judge_harness`
provider.judge={"args":["a\u0000b"]}|`provider.judge.args` element 0
platforms=["claude-code","p\u0000"]|`platforms` element 1
models=["m\u0000"]|`models` element 0
judge_model="j\u0000"|`judge_model`
judge={"kind":"api","vendor":"anthropic","curl_bin":"cu\u0000rl"}|`judge.curl_bin`
TABLE
# The judge call would refuse a control character in its URL (a carriage
# return from a variable read from a CRLF file, say), but only after the skill
# turn was paid for.
reset_log
TROVANT_JUDGE='{"kind":"api","vendor":"anthropic","api_key_env":"TEST_JUDGE_KEY"}' TEST_JUDGE_KEY=k \
  TROVANT_JUDGE__BASE_URL=$'http://127.0.0.1:9/v1/messages\r' t run cases/example.yaml
expect_code 2 "control character in the judge URL"
expect_eq "$ERR" "error: invalid test definition: config \`judge.base_url\` holds a control character (U+000D), which a URL cannot carry" \
  "control character in the judge URL: message"
expect_eq "$(log 'len(calls)')" "0" "control character in the judge URL: the runner is not started"

reset_log
TMPDIR="$WORK/no-tmp" t run cases/example.yaml
expect_code 2 "missing temporary directory"
expect_eq "$ERR" "error: could not read $WORK/no-tmp: the temporary directory (TMPDIR) is missing or not writable: No such file or directory (os error 2)" \
  "missing temporary directory: named, no install hint"

# ---- the live stream -------------------------------------------------------------------
reset_log
VELORIG_EVENTS=2 t run cases/example.yaml --format json-stream
expect_code 0 "stream"
expect_eq "$(log '"--stream" in calls[0]["argv"], "--no-stream" in calls[0]["argv"]')" '[true, false]' "streamed call"
expect_eq "$(sed -n 2p "$WORK/out")" \
  '{"case":"example","event":{"index":1,"input":{"path":"f1"},"kind":"tool_call","name":"Read"},"model":"sonnet","platform":"claude-code","turn":1,"type":"event"}' \
  "second event line"
expect_eq "$(tail -n 1 "$WORK/out" | "$PY" -c 'import json,sys; d=json.load(sys.stdin); print(d["type"], len(d["report"]["runs"][0]["transcript"]["messages"][1]["events"]))')" \
  "result 2" "result line with the turn's events"

# A runner that answers and exits but leaves a job holding its standard output,
# silent or writing now and then, buffered and streamed: the calls end once the
# runner has (at most a second later), the job is left alone.
leave_job_then leaving-velorig velorig
leave_trickle_then trickling-velorig velorig
for runner in leaving-velorig trickling-velorig; do
  for format in human json-stream; do
    start=$EPOCHREALTIME
    t run cases/example.yaml --velorig-bin "$runner" --format "$format"
    expect_code 0 "$format: $runner"
    expect_fast_and_left_alone "$start" "$format: $runner"
  done
done

# Output without end is cut at the input bound, a streamed line too.
VELORIG_MODE=endless t run cases/example.yaml
expect_code 3 "endless runner output"
expect_eq "$(sed -n 1p "$WORK/err")" "error: provider error (velorig): velorig output is too large (the limit is 67108864 bytes)" \
  "endless runner output: message"
VELORIG_MODE=endless t run cases/example.yaml --format json-stream
expect_code 3 "endless stream line"
expect_eq "$(json 'd["error"]["message"]')" \
  "could not read stream: a line is too large (the limit is 67108864 bytes)" "endless stream line: message"

# A reader that goes away: the runner is killed, the run fails, exit 1, no crash.
reset_log
set +e
VELORIG_EVENTS=5000 "$TROVANT" run cases/example.yaml cases/mocked.yaml --format json-stream 2>"$WORK/err" \
  | head -c 1 >/dev/null
codes=("${PIPESTATUS[@]}")
set -e
[ "${codes[0]}" -eq 1 ] || fail "closed stream: exit ${codes[0]}, expected 1; stderr: $(cat "$WORK/err")"
expect_eq "$(log 'len(calls)')" "1" "nothing runs after the stream closed"

expect_no_temp_files "velorig"
echo "velorig_test: ok"
