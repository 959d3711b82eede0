#!/usr/bin/env bash
# A run ended by a signal: SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to `trovant
# run` while a child hangs must end that child with what it started, remove
# every temporary file (the curl configuration that holds the API key above
# all), and end trovant by that same signal.
source "$(dirname "$0")/lib.sh"
# No core file from a SIGQUIT death.
ulimit -c 0
# Without job control, background jobs start with SIGINT and SIGQUIT ignored, and
# trovant leaves an ignored signal ignored.
set -m

# Fakes that hang until killed, once they have written the pids to watch into
# $STARTED: a curl that never answers, and a provider command that waits on a
# job of its own (which, in the background, ignores SIGINT and SIGQUIT).
export STARTED="$WORK/started"
cat >"$WORK/bin/curl" <<'SH'
#!/bin/sh
echo $$ >>"$LEFT_PIDS"
echo $$ >"$STARTED.tmp" && mv "$STARTED.tmp" "$STARTED"
exec sleep 300
SH
cat >"$WORK/bin/hung-provider" <<'SH'
#!/bin/sh
sleep 300 &
echo $$ $! >>"$LEFT_PIDS"
echo $$ $! >"$STARTED.tmp" && mv "$STARTED.tmp" "$STARTED"
sleep 300
SH
# A provider that answers its first $ANSWERED calls through the fake provider
# (counting them in $CALLS) and hangs on the next: by then more children than
# trovant's table of running children holds have started and ended, so a slot
# that an ended child kept would leave the hung one out of the table.
cat >"$WORK/bin/late-hung-provider" <<'SH'
#!/bin/sh
n=$(($(cat "$CALLS" 2>/dev/null || echo 0) + 1))
echo "$n" >"$CALLS"
[ "$n" -gt "$ANSWERED" ] && exec hung-provider
exec trovant-fake-provider "$@"
SH
chmod +x "$WORK/bin/curl" "$WORK/bin/hung-provider" "$WORK/bin/late-hung-provider"
export CALLS="$WORK/calls" ANSWERED=20
# Each model is a run of three calls (the reply and two judgements): enough
# runs to reach the hanging call.
MODELS=()
for m in $(seq 10); do MODELS+=(-m "model-$m"); done

new_project p
cd "$WORK/p"
cat >judge.yaml <<'YAML'
provider: {kind: command, command: [trovant-fake-provider]}
judge:
  kind: api
  vendor: anthropic
  api_key_env: TEST_JUDGE_KEY
  base_url: "http://127.0.0.1:9/v1/messages"
YAML
export TEST_JUDGE_KEY=secret-key

# signal_run SIGNAL ARGS...: starts `trovant run cases/example.yaml ARGS...`, waits
# (at most 20 s) until a fake has started, notes the temporary files in TEMP_FILES,
# sends SIGNAL to trovant alone and waits for it; sets CODE, OUT and ERR.
signal_run() {
  local sig=$1 pid
  shift
  rm -f "$STARTED"
  "$TROVANT" run cases/example.yaml "$@" >"$WORK/out" 2>"$WORK/err" &
  pid=$!
  for _ in $(seq 200); do
    [ -e "$STARTED" ] && break
    sleep 0.1
  done
  [ -e "$STARTED" ] || fail "$sig: no fake started; stderr: $(cat "$WORK/err")"
  TEMP_FILES="$(ls -A "$TMPDIR")"
  kill -s "$sig" "$pid"
  set +e
  wait "$pid" 2>/dev/null  # without the shell's report of the death
  CODE=$?
  set -e
  OUT="$(cat "$WORK/out")"
  ERR="$(cat "$WORK/err")"
}

# expect_ended WHAT: every pid in $STARTED has ended, within 20 s (each would
# run for 300).
expect_ended() {
  local p
  for p in $(cat "$STARTED"); do
    ended_within 20 "$p" || fail "$1: process $p still runs"
  done
}

for sig in INT TERM HUP QUIT; do
  code=$((128 + $(kill -l "$sig")))

  signal_run "$sig" --config judge.yaml
  [ -n "$TEMP_FILES" ] || fail "$sig: no key file while curl ran"
  expect_code "$code" "$sig during the API judge's call"
  expect_no_temp_files "$sig during the API judge's call"
  expect_ended "$sig: curl"

  signal_run "$sig" --provider hung-provider
  expect_code "$code" "$sig during a hung provider's call"
  expect_ended "$sig: the provider and its job"
  expect_no_temp_files "$sig during a hung provider's call"

  rm -f "$CALLS"
  signal_run "$sig" --provider late-hung-provider "${MODELS[@]}"
  expect_code "$code" "$sig after $ANSWERED calls"
  expect_ended "$sig after $ANSWERED calls: the provider and its job"
  expect_no_temp_files "$sig after $ANSWERED calls"
done
echo "signal_test: ok"
