#!/bin/sh
# Installs what the tests need, builds, and runs every test: the plain build (warnings as
# errors), its TLS tests again with the clock a day behind (the test certificates must not depend
# on an exact clock), the Windows build (cross-built with mingw-w64, tested under Wine), the
# release packages (built twice to the same bytes, the .deb and its manual page checked with
# lintian, groff and man, their programs run as installed), the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each fuzz target.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh --tests

jobs=$(nproc 2>/dev/null || echo 2)

echo "== build and test"
cmake -S . -B build -G Ninja -DMORVANE_TESTS=ON -DMORVANE_BENCH=ON -DMORVANE_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
# Meanwhile, one compiler at a time, the libcurl of the Windows build (which the release test's
# package builds take too): the tests below mostly wait on their servers.
JOBS=1 sh scripts/windows-curl.sh build-win/curl >build/windows-curl.log 2>&1 &
curl_build=$!
trap 'kill "$curl_build" 2>/dev/null || true' EXIT
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== TLS tests with the clock a day behind"
faketime -f -1d build/morvane_tests --gtest_brief=1 --gtest_filter='HttpTrustAndProxy.*:JsonFetch.*'

echo "== libcurl for Windows, built meanwhile"
if ! wait "$curl_build"; then
    cat build/windows-curl.log >&2
    exit 1
fi
cat build/windows-curl.log

echo "== Windows build, tested under Wine"
JOBS=$jobs sh scripts/test-windows.sh build

echo "== release packages: built twice and compared, checked with lintian, their programs run"
JOBS=$jobs sh scripts/test-package.sh build

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DMORVANE_TESTS=ON -DMORVANE_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== the concurrent parts under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DMORVANE_TESTS=ON -DMORVANE_TSAN=ON -DCMAKE_BUILD_TYPE=Debug \
    >/dev/null
cmake --build build-tsan -j "$jobs" --target morvane_tests morvane_seamed
TSAN_OPTIONS=halt_on_error=1 build-tsan/morvane_tests \
    --gtest_filter='EngineTasks*:HttpClientPause*:SharedQuota*:WorkAhead*:WholeProgram*:Program*:InProcess*'

if [ -d fuzz ] && ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
    echo "== fuzz targets, ${FUZZ_SECONDS:-30} s each"
    sh scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi
