#!/usr/bin/env bash
# Kills a manifest writer at 100 random moments (or the number given) and checks that each
# kill left the old or the new manifest whole and no temporary; run after building the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
VXQ_KILL_ITERATIONS="${1:-100}" "${VXQ_TEST_BUILD:-build/tests}"/tests/vxq_tests_jsonfile --gtest_filter='JsonFileKill.*'
