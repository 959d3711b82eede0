#!/usr/bin/env bash
# A provider that trovant ends while it still runs is ended with everything in
# its process group: a harness that `velorig` started there must not run on,
# spending tokens, once trovant has returned. One check per way of ending it.
source "$(dirname "$0")/lib.sh"

# One fake, as `velorig` and as a provider command: it starts `sleep 30` in the
# background, in its own process group, notes the group (its own pid) in $GROUP
# and the job in $LEFT_PIDS, acts by $MODE, then would run on for 30 s.
#   events: a tool event every 0.1 s; not-utf8: a line that is not valid UTF-8;
#   closing: it closes its input at once;
#   long-output: 64 MiB without a line feed, then it exits, and a second job adds
#   a byte once the fake is a zombie (past the bound, the group is ended even
#   after the leader's exit).
export GROUP="$WORK/group"
cat >"$WORK/bin/group-fake" <<'SH'
#!/bin/sh
sleep 30 &
echo $! >>"$LEFT_PIDS"
echo $$ >"$GROUP"
case "$MODE" in
  events)
    i=0
    while [ $i -lt 300 ]; do
      echo '{"type":"event","event":{"kind":"tool_call","name":"Read","input":{"path":"f"},"index":'$i'}}'
      sleep 0.1
      i=$((i + 1))
    done ;;
  not-utf8) printf '{"type":"event","event":{"kind":"tool_call","name":"\377"}}\n' ;;
  closing) exec 0<&- ;;
  long-output)
    # Watched without a fork: the byte must come within the grace after the exit.
    (while read -r s </proc/$$/stat; do case "${s#*) }" in Z*) break ;; esac; done; echo a; exec sleep 30) &
    echo $! >>"$LEFT_PIDS"
    head -c 67108864 /dev/zero | tr '\0' a
    exit 0 ;;
esac
exec sleep 30
SH
chmod +x "$WORK/bin/group-fake"
ln -s group-fake "$WORK/bin/velorig"

# group_left PGID: the pids of the group's processes that still run.
group_left() {
  local stat line pid state ppid pgrp
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    read -r state ppid pgrp _ <<<"${line##*) }"
    [ "$pgrp" = "$1" ] || continue
    pid="${stat#/proc/}"
    pid="${pid%/stat}"
    if running "$pid"; then echo "$pid"; fi
  done
}

# expect_group_ended WHAT: nothing of the last fake's group runs (SIGKILL takes
# effect soon, not at once), though everything in it would for 30 s.
expect_group_ended() {
  [ -s "$GROUP" ] || fail "$1: the fake never started"
  local pgid left i
  pgid="$(cat "$GROUP")"
  for i in $(seq 100); do
    left="$(group_left "$pgid")"
    [ -n "$left" ] || break
    sleep 0.05
  done
  [ -z "$left" ] || fail "$1: processes of the group $pgid still run: $(echo $left)"
  rm -f "$GROUP"
}

new_project p
cd "$WORK/p"

# A reader of the live stream that goes away after the first line.
set +e
MODE=events "$TROVANT" run cases/example.yaml --format json-stream 2>"$WORK/err" | head -1 >"$WORK/out"
codes=("${PIPESTATUS[@]}")
set -e
[ "${codes[0]}" -eq 1 ] || fail "closed stream: exit ${codes[0]}, expected 1; stderr: $(cat "$WORK/err")"
expect_contains "$(cat "$WORK/out")" '"type":"event"' "closed stream: the line read"
expect_group_ended "closed stream"

# A streamed line that is not valid UTF-8.
MODE=not-utf8 t run cases/example.yaml --format json-stream
expect_code 3 "invalid UTF-8"
expect_eq "$(json 'd["error"]["message"]')" "could not read stream: stream did not contain valid UTF-8" \
  "invalid UTF-8: message"
expect_group_ended "invalid UTF-8"

# A streamed line past the bound.
MODE=long-output t run cases/example.yaml --format json-stream
expect_code 3 "long line"
expect_eq "$(json 'd["error"]["message"]')" "could not read stream: a line is too large (the limit is 67108864 bytes)" \
  "long line: message"
expect_group_ended "long line"

# A buffered reply past the bound, completed after the provider's exit.
MODE=long-output t run cases/example.yaml --provider group-fake
expect_code 3 "long reply"
expect_eq "$(sed -n 1p "$WORK/err")" "error: provider error (respond): provider output is too large (the limit is 67108864 bytes)" \
  "long reply: message"
expect_group_ended "long reply"

# A request larger than a pipe holds, to a provider command that stopped reading.
head -c 200000 /dev/zero | tr '\0' i >>skills/example/SKILL.md
MODE=closing t run cases/example.yaml --provider group-fake
expect_code 3 "unread request"
expect_eq "$(sed -n 1p "$WORK/err")" "error: provider error (respond): could not write request: Broken pipe (os error 32)" \
  "unread request: message"
expect_group_ended "unread request"

expect_no_temp_files "group"
echo "group_test: ok"
