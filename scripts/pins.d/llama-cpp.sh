#!/usr/bin/env bash
# Clones the llama.cpp release bundle of a verified node-llama-cpp package into <package>/llama.cpp.
set -euo pipefail
dest="$1"
rm -rf "$dest/llama.cpp"
git -c advice.detachedHead=false clone --quiet "$dest/llama/gitRelease.bundle" "$dest/llama.cpp"
