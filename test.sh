#!/usr/bin/env bash
# Release build in build/, then every test: unit tests, then the whole-program tests in namespace
# networks and terminals (those need root and report themselves skipped without it).
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
