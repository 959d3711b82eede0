#!/usr/bin/env bash
# The README's first command, scripts/demo: it scaffolds a project in a
# temporary directory, runs it offline and removes it again. It runs here on
# the programs under test, never rebuilding them while other tests use them;
# its fresh-clone path runs on a copy of the scripts, with fakes of the build
# and package tools.
source "$(dirname "$0")/lib.sh"

# demo ARGS...: runs ARGS (scripts/demo, through env); sets CODE, OUT and ERR.
demo() {
  set +e
  "$@" >"$WORK/out" 2>"$WORK/err"
  CODE=$?
  set -e
  OUT="$(cat "$WORK/out")"
  ERR="$(cat "$WORK/err")"
}

expect_demo_output() {
  expect_code 0 "$1"
  expect_contains "$OUT" "\$ trovant init
created ./trovant.yaml
created ./skills/example/SKILL.md
created ./cases/example.yaml" "$1: scaffolds"
  expect_contains "$OUT" "\$ trovant run cases/example.yaml --provider trovant-fake-provider
PASS  example [claude-code/sonnet]
1/1 runs passed" "$1: runs and prints the report"
  expect_no_temp_files "$1: the project directory is removed"
}

# Nothing may install or build: these fakes fail loudly if anything tries.
for tool in cmake apt-get sudo; do
  printf '#!/bin/sh\necho "%s must not run" >&2\nexit 1\n' "$tool" >"$WORK/bin/$tool"
  chmod +x "$WORK/bin/$tool"
done

# ---- on the programs under test ------------------------------------------------
demo env TROVANT_DEMO_BIN_DIR="$TROVANT_BUILD_DIR" "$TROVANT_SOURCE_DIR/scripts/demo"
expect_demo_output "scripts/demo on built programs"

mkdir "$WORK/empty"
demo env TROVANT_DEMO_BIN_DIR="$WORK/empty" "$TROVANT_SOURCE_DIR/scripts/demo"
expect_code 2 "scripts/demo without the programs"
expect_eq "$ERR" "scripts/demo: no trovant program in $WORK/empty" "scripts/demo without the programs: stderr"

# ---- from a fresh clone -----------------------------------------------------------
# The packages count as installed; the fake cmake logs its arguments and
# "builds" by linking the programs under test into the clone's build directory.
clone="$WORK/clone"
mkdir -p "$clone/scripts"
cp "$TROVANT_SOURCE_DIR"/scripts/{install-deps,build,demo} "$clone/scripts/"
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$WORK/bin/dpkg-query"
cat >"$WORK/bin/cmake" <<SH
#!/bin/sh
echo "\$*" >>"$WORK/cmake.log"
case "\$1" in
  -S) mkdir -p "\$4" ;;
  --build) ln -s "$TROVANT_BUILD_DIR/trovant" "$TROVANT_BUILD_DIR/trovant-fake-provider" "\$2/" ;;
esac
SH
chmod +x "$WORK/bin/dpkg-query" "$WORK/bin/cmake"
demo env -u TROVANT_BUILD_DIR "$clone/scripts/demo"
expect_demo_output "scripts/demo from a fresh clone"
expect_eq "$(sed 's/ -j[0-9]* / -jN /' "$WORK/cmake.log")" "-S $clone -B $clone/build -DCMAKE_BUILD_TYPE=RelWithDebInfo
--build $clone/build -jN --target trovant trovant-fake-provider" "builds just the two programs it runs, in build/"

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
