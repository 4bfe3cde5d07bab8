#!/bin/sh
# Installs what the program needs, builds it, and runs it on the example in examples/
# (it reaches the Modrinth catalogue over the internet and fills examples/mods).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target morvane -j "$(nproc 2>/dev/null || echo 2)"
cd examples
../build/morvane
