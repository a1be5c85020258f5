#!/usr/bin/env bash
# Bundles each page test with the page's own packages (as the page is bundled) and runs them with
# node's test runner. Usage: run_node_tests.sh <esbuild> <node_modules> <out dir> <test files...>
set -euo pipefail
esbuild=$1 modules=$2 out=$3
shift 3
rm -rf "$out" && mkdir -p "$out"
for test in "$@"; do
  NODE_PATH="$modules" "$esbuild" "$test" --bundle --platform=node --format=esm --target=node20 \
    --jsx=automatic --jsx-import-source=preact --loader:.cpp=text --log-level=warning "--outfile=$out/$(basename "${test%.js}").mjs"
done
exec node --test --test-reporter=spec "$out"/*.mjs
