#!/usr/bin/env bash
# The README's first command: scripts/demo installs, builds, scaffolds a
# project in a temporary directory, runs it offline and removes it again.
source "$(dirname "$0")/lib.sh"

cache="$TROVANT_BUILD_DIR/CMakeCache.txt"
if grep -q '^CMAKE_BUILD_TYPE:STRING=RelWithDebInfo$' "$cache" 2>/dev/null; then
  # The build dir is the one scripts/build makes, so the demo's build step
  # finds it up to date and leaves the binaries under test alone.
  set +e
  TROVANT_BUILD_DIR="$TROVANT_BUILD_DIR" "$TROVANT_SOURCE_DIR/scripts/demo" >"$WORK/out" 2>"$WORK/err"
  CODE=$?
  set -e
  OUT="$(cat "$WORK/out")"
  ERR="$(cat "$WORK/err")"
  expect_code 0 "scripts/demo"
  expect_contains "$OUT" "\$ trovant init
created ./trovant.yaml
created ./skills/example/SKILL.md
created ./cases/example.yaml" "the demo scaffolds"
  expect_contains "$OUT" "\$ trovant run cases/example.yaml --provider trovant-fake-provider
PASS  example [claude-code/sonnet]
1/1 runs passed" "the demo runs and prints the report"
  expect_no_temp_files "the demo's project directory is removed"
else
  echo "demo_test: $TROVANT_BUILD_DIR is not a scripts/build tree; checking the demo's steps only"
fi

# The steps the demo runs, against the binaries under test.
mkdir "$WORK/d" && cd "$WORK/d"
t init
expect_code 0 "init"
t run cases/example.yaml --provider trovant-fake-provider
expect_code 0 "offline run"
expect_eq "$OUT" "PASS  example [claude-code/sonnet]
1/1 runs passed" "offline report"
bash -n "$TROVANT_SOURCE_DIR/scripts/demo" || fail "scripts/demo does not parse"
[ -x "$TROVANT_SOURCE_DIR/scripts/demo" ] || fail "scripts/demo is not executable"
echo "demo_test: ok"
