#!/bin/sh
# Cross-builds the Windows program and its tests with mingw-w64 in build-win (its libcurl built
# once into build-win/curl by scripts/windows-curl.sh), checks that morvane.exe needs no DLL beyond
# Windows' own, and runs under Wine:
#  - the unit tests built for Windows (build-win/morvane_tests.exe);
#  - the HTTP, proxy, download, retry, JSON fetch and whole-program tests of the Linux test binary
#    (LINUX_BUILD/morvane_tests, which must be built) against the Windows programs, with their
#    loopback servers on Linux. The Windows test programs reach those as the Linux ones do: by
#    the connect-to entries and the test CA the tests give them.
# One Wine prefix (build-win/wine, made afresh) and one wineserver serve the whole run.
#
# Usage: sh scripts/test-windows.sh [LINUX_BUILD]    (default: build)
# Needs g++-mingw-w64-x86-64-posix, libz-mingw-w64-dev, dpkg-dev, wine64 and googletest
# (scripts/install-deps.sh --tests). JOBS sets the build's parallelism (default: the number of
# processors).
set -eu
cd "$(dirname "$0")/.."
. scripts/test-hosts.sh
root=$(pwd)
out=build-win

linux_build=$(cd "${1:-build}" && pwd)
if [ ! -x "$linux_build/morvane_tests" ]; then
    echo "no Linux test binary in $linux_build (build it with -DMORVANE_TESTS=ON)" >&2
    exit 2
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export JOBS="$jobs"  # also for the build of libcurl

echo "== cross-build for Windows in $out"
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DMORVANE_TESTS=ON -DMORVANE_WERROR=ON >/dev/null
cmake --build "$out" -j "$jobs"

# Only Windows' own DLLs.
dlls=$(x86_64-w64-mingw32-objdump -p "$out/morvane.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
for dll in $dlls; do
    case $(echo "$dll" | tr '[:upper:]' '[:lower:]') in
        kernel32.dll | crypt32.dll | bcrypt.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | \
            ws2_32.dll | advapi32.dll | shell32.dll | user32.dll) ;;
        *)
            echo "morvane.exe needs $dll, which Windows does not ship" >&2
            exit 1
            ;;
    esac
done
echo "morvane.exe needs:" $dlls

start_wine "$root/$out"
mkdir -p "$out/run"

status=0
echo "== unit tests of the Windows build, under Wine"
(cd "$out/run" && "$wine" "$root/$out/morvane_tests.exe" --gtest_brief=1) || status=1

echo "== HTTP, download, retry, fetch and whole-program tests against the Windows programs, under Wine"
MORVANE_TEST_WINDOWS_BUILD="$root/$out" MORVANE_TEST_WINE="$wine" \
    "$linux_build/morvane_tests" --gtest_brief=1 \
    --gtest_filter='HttpClient.*:HttpFraming.*:WholeProgramOffline.*:WorkAheadUnderLoad.*:HttpProxy.*:Download.*:Scripted.*:SharedQuota.*:JsonFetch.*:Program.*:Scenario*:WholeProgram/*:WorkAhead.*:WorkAheadWorlds.*:DecodeCatalogueFixtures.TheirFiles*' \
    || status=1
exit $status
