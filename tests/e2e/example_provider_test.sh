#!/usr/bin/env bash
# docs/examples/deny_provider.py, the example command provider, against the
# mock rules that trovant really sends it: a deny rule blocks the call, the
# rule index it reports names the mock, and call evals count what it reports.
source "$(dirname "$0")/lib.sh"

EXAMPLE="$TROVANT_SOURCE_DIR/docs/examples/deny_provider.py"
[ -x "$EXAMPLE" ] || fail "$EXAMPLE is not executable"
# It runs as a copy that starts through the suite's interpreter.
fake deny-provider <"$EXAMPLE"
PROVIDER=deny-provider

new_project p
cd "$WORK/p"

# A spy, then two deny mocks: `no-rm` is the third declaration but rule 1.
cat >"$WORK/mocks.yaml" <<'YAML'
- name: shell
  match: {tool: Bash}
- name: no-write
  match: {tool: Write}
  deny: "writing is disabled"
- name: no-rm
  match: {tool: Bash, input: {command: {pattern: "^rm "}}}
  deny: "removing files is disabled"
YAML
# write_case NAME INPUT EVAL...: a case file whose skill's agent runs INPUT.
write_case() {
  local name="$1" input="$2"
  shift 2
  printf 'name: %s\nskill: ../skills/example\ninput: "%s"\nevals:\n' "$name" "$input" >"cases/$name.yaml"
  printf '  - %s\n' "$@" >>"cases/$name.yaml"
}
# run NAME [ARGS...]: runs case NAME through the example provider, as JSON.
run() {
  local name="$1"
  shift
  t run "cases/$name.yaml" --provider "$PROVIDER" --format json "$@"
}

# ---- a deny rule is honoured: the command never runs, the call is reported --------------
echo keep >notes.txt
write_case denied "rm notes.txt" '{type: called, mock: no-rm, times: 1}' '{type: called, mock: shell, times: 1}'
run denied --mocks "$WORK/mocks.yaml"
expect_code 0 "denied"
[ -f notes.txt ] || fail "denied: the command ran"
expect_eq "$(json 'd["runs"][0]["mock_calls"]')" \
  '[{"tool": "Bash", "input": {"command": "rm notes.txt"}, "action": "deny", "rule": 1, "mock": "no-rm"}]' \
  "denied: the call, named after rule 1"
expect_eq "$(json 'd["runs"][0]["transcript"]["messages"][1]["events"][1]["output"]')" \
  "removing files is disabled" "denied: the deny message is the tool's answer"

# The same run, with the eval expecting the skill never to try.
write_case never-tried "rm notes.txt" '{type: not_called, mock: no-rm}'
t run cases/never-tried.yaml --mocks "$WORK/mocks.yaml" --provider "$PROVIDER"
expect_code 1 "never-tried"
expect_eq "$OUT" "FAIL  never-tried [claude-code/sonnet]
      - not_called: no-rm: 1 call (expected none) (mock \`no-rm\` matched 1 call(s), expected no matching calls; observed: Bash(rm notes.txt) [deny])
0/1 runs passed" "never-tried: the report"

# ---- a call no rule matches is allowed: it runs, and is reported without a rule ---------
write_case allowed "echo hello" '{type: not_called, mock: no-rm}' '{type: called, mock: shell, times: 1}'
run allowed --mocks "$WORK/mocks.yaml"
expect_code 0 "allowed"
expect_eq "$(json 'd["runs"][0]["mock_calls"]')" \
  '[{"tool": "Bash", "input": {"command": "echo hello"}, "action": "allow"}]' "allowed: the call"
expect_eq "$(json 'd["runs"][0]["transcript"]["messages"][1]["content"]')" "The tool answered: hello" \
  "allowed: the command ran"

# ---- spies only: `rules` is null, every call is allowed and still reported ---------------
printf -- '- name: shell\n  match: {tool: Bash}\n' >"$WORK/spy.yaml"
write_case spied "rm notes.txt" '{type: called, mock: shell, times: 1}'
run spied --mocks "$WORK/spy.yaml"
expect_code 0 "spied"
[ ! -e notes.txt ] || fail "spied: the command did not run"
expect_eq "$(json 'd["runs"][0]["mock_calls"]')" \
  '[{"tool": "Bash", "input": {"command": "rm notes.txt"}, "action": "allow"}]' "spied: the call"

echo "example_provider_test: ok"
