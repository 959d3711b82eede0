#!/usr/bin/env python3
"""A toy trovant command provider that honours `deny` mock rules.

It has no model. For a `respond` request it plays an agent that makes one tool
call, `Bash` with the last user message as its command, and applies the
request's mock rules to that call:

- the first rule whose `match` holds decides; when none does, the call is
  allowed and the command runs through `sh -c`;
- a `deny` rule blocks the call: the command does not run, and the rule's
  message is what the tool answers;
- any other action is refused (exit 1): this example honours `deny` only.

When the request has a `mocks` block, the reply lists the call in `mock_calls`,
allowed or not: that list is what spies and `called`/`not_called` evals count.
It answers `respond` only: use it with call evals.

    trovant run CASE --provider docs/examples/deny_provider.py

See docs/providers.md.
"""
import json
import re
import subprocess
import sys


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def field_holds(predicate, value):
    text = value if isinstance(value, str) else compact(value)
    return (("equals" not in predicate or text == predicate["equals"])
            and ("contains" not in predicate or predicate["contains"] in text)
            and ("regex" not in predicate or re.search(predicate["regex"], text) is not None))


def rule_matches(match, tool, args):
    # `event_contains` and `event_regex` look at the call as trovant's own spies
    # do: compact JSON, keys sorted, of {"tool_input": ..., "tool_name": ...}.
    event = compact({"tool_input": args, "tool_name": tool})
    return (("tool" not in match or match["tool"].lower() == tool.lower())
            and ("event_contains" not in match or match["event_contains"] in event)
            and ("event_regex" not in match or re.search(match["event_regex"], event) is not None)
            and all(name in args and field_holds(predicate, args[name])
                    for name, predicate in match.get("input", {}).items()))


def respond(request):
    tool, args = "Bash", {"command": request["messages"][-1]["content"]}
    mocks = request.get("mocks")  # absent: the mock/spy channel is off
    rules = ((mocks or {}).get("rules") or {}).get("rules", [])  # `rules` is null with spies only
    hit = next((i for i, rule in enumerate(rules) if rule_matches(rule["match"], tool, args)), None)
    if hit is None:
        run = subprocess.run(["sh", "-c", args["command"]], capture_output=True, text=True)
        output, call = run.stdout + run.stderr, {"action": "allow"}
    elif "deny" in rules[hit]["action"]:
        output, call = rules[hit]["action"]["deny"]["message"], {"action": "deny", "rule": hit}
    else:
        sys.exit(f"deny_provider: rule {hit} asks for `{next(iter(rules[hit]['action']))}`, "
                 "which this example does not do")
    reply = {
        "message": f"The tool answered: {output.strip()}",
        "events": [{"kind": "tool_call", "name": tool, "input": args, "index": 0},
                   {"kind": "tool_result", "name": tool, "output": output, "index": 1}],
    }
    if mocks is not None:
        reply["mock_calls"] = [{"tool": tool, "input": args, **call}]
    return reply


request = json.loads(sys.stdin.readline())
if request["op"] != "respond":
    sys.exit(f"deny_provider: cannot answer `{request['op']}` (it has no model)")
print(json.dumps(respond(request)))
