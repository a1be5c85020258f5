#!/usr/bin/env bash
# scripts/run builds the two programs and the page they embed, and no test, benchmark or fake:
# the commands of its build into an empty folder produce exactly two executables, both in the
# folder the application runs from.
set -euo pipefail
root=$1
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT

plan=$(TALVORIN_RUN_BUILD="$build" TALVORIN_RUN_PLAN=1 "$root/scripts/run" 2>&1) || {
  echo "scripts/run failed:"; echo "$plan"; exit 1
}
fail() { echo "$1"; echo "--- plan (end):"; echo "$plan" | tail -20; exit 1; }

commands=$(grep -c -- ' -o ' <<<"$plan" || true)
[ "$commands" -gt 0 ] || fail "no build commands"
# Objects (.o) and archives aside, what a command writes is a program.
outputs=$(grep -oE -- ' -o [^ ]+' <<<"$plan" | awk '{print $2}' | grep -vE '\.(o|a)$' | sort || true)
# The shared ggml and its CPU variants sit beside the two programs, which load them from there.
libraries='^src/libggml(-base|-cpu-[a-z0-9]+)?\.so(\.[0-9.]+)?$'
# The word tables' generator makes part of the application's sources during the build: a build
# tool, not shipped.
tools='^src/domain/assistant/talvorin_word_tables_gen$'
programs=$(grep -vE "$libraries" <<<"$outputs" | grep -vE "$tools" | tr '\n' ' ' || true)
[ "$programs" = "src/talvorin src/talvorin-speech " ] || fail "programs built: $programs"
grep -qE '^src/libggml-cpu-x64\.so$' <<<"$outputs" || fail "the build leaves out the baseline CPU kernels"
if grep -qE -- ' -o (tests|bench)/' <<<"$plan"; then fail "the build compiles part of the tests or benchmarks"; fi
grep -q 'web_assets.cpp' <<<"$plan" || fail "the build leaves out the page"
# Third-party sources compile with their warnings off (thousands would bury ours); ours keep theirs.
compiles=$(grep -E -- ' -c [^ ]+$' <<<"$plan" || true)
loud=$(grep -E -- " -c $root/third_party/" <<<"$compiles" | grep -v -- ' -w ' | awk '{print $NF}' | head -3 || true)
[ -z "$loud" ] || fail "third-party sources compiled with their warnings shown: $loud"
generated=$(grep -E -- ' -c [^ ]*/third_party/llama\.cpp/[^ ]+$' <<<"$compiles" | grep -v -- ' -w ' || true)
[ -z "$generated" ] || fail "the generated llama.cpp source compiles with its warnings shown"
own=$(grep -E -- " -c $root/(src|sidecars|platform)/" <<<"$compiles" || true)
[ -n "$own" ] || fail "no compile of our own sources"
quiet=$(grep -E -- ' -w ' <<<"$own" | awk '{print $NF}' | head -3 || true)
[ -z "$quiet" ] || fail "our own sources compiled without warnings: $quiet"
if grep -vq -- ' -Wall ' <<<"$own"; then fail "our own sources compiled without -Wall"; fi
# A second run with the same settings does not configure the build again.
again=$(TALVORIN_RUN_BUILD="$build" TALVORIN_RUN_PLAN=1 "$root/scripts/run" 2>&1) || fail "the second run failed: $again"
grep -q 'configuring the build' <<<"$plan" || fail "the first run did not configure"
if grep -q 'configuring the build' <<<"$again"; then fail "the second run configured the build again"; fi
echo "scripts/run builds $programs in $commands compiler and linker commands"
