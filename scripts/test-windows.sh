#!/bin/sh
# Cross-builds the Windows program and its tests with mingw-w64 in build-win, checks that
# morvane.exe needs no DLL beyond Windows' own, and runs under Wine:
#  - the unit tests built for Windows (build-win/morvane_tests.exe);
#  - the HTTP, proxy and whole-program tests of the Linux test binary (LINUX_BUILD/morvane_tests,
#    which must be built) against the Windows programs, with their loopback servers on Linux.
# WinHTTP cannot be routed to loopback servers by a test seam, so the Wine part runs in a private
# mount and network namespace (no network but loopback): a hosts file sends the programs' host
# names to loopback addresses, where the servers listen on port 443, and the system's CA bundle,
# from which Wine takes its trusted roots, is the test CA alone (tests/certs/hosts-ca.pem).
# One Wine prefix (build-win/wine, made afresh) and one wineserver serve the whole run.
#
# Usage: sh scripts/test-windows.sh [LINUX_BUILD]    (default: build)
# Needs g++-mingw-w64-x86-64-posix, wine64, googletest and iproute2 (scripts/install-deps.sh
# --tests), and root or unprivileged user namespaces for unshare. JOBS sets the build's
# parallelism (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."
# Wine maps file names through the locale's character set: names beyond ASCII need UTF-8,
# whatever the caller's locale is or is not (C.UTF-8 exists on every Debian).
LANG=C.UTF-8
LC_ALL=C.UTF-8
export LANG LC_ALL
root=$(pwd)
out=build-win
wine=${MORVANE_TEST_WINE:-}
if [ -z "$wine" ]; then
    wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
fi
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")

if [ "${1:-}" = "--inside" ]; then
    linux_build=$2
    # The namespace's own loopback, hosts file and CA bundle.
    ip link set lo up
    mkdir -p "$out/etc"
    cat >"$out/etc/hosts" <<'EOF'
127.0.0.1 localhost
::1 localhost
127.0.1.1 api.modrinth.com
127.0.1.2 cdn.modrinth.com
127.0.1.3 lists.test wrong.test
127.0.1.4 other.test
EOF
    mount --bind "$out/etc/hosts" /etc/hosts
    mount --bind tests/certs/hosts-ca.pem /etc/ssl/certs/ca-certificates.crt

    WINEPREFIX="$root/$out/wine"
    HOME="$root/$out/wine-home"
    WINEDEBUG=-all
    WINEDLLOVERRIDES=winemenubuilder.exe=d
    export WINEPREFIX HOME WINEDEBUG WINEDLLOVERRIDES
    rm -rf "$WINEPREFIX" "$HOME"
    mkdir -p "$WINEPREFIX" "$HOME" "$out/run"
    echo "== Wine prefix in $WINEPREFIX"
    "$wineserver" -p
    trap '"$wineserver" -k 2>/dev/null || true' EXIT
    "$wine" wineboot -i >/dev/null 2>&1

    status=0
    echo "== unit tests of the Windows build, under Wine"
    (cd "$out/run" && "$wine" "$root/$out/morvane_tests.exe" --gtest_brief=1) || status=1

    echo "== HTTP and whole-program tests against the Windows programs, under Wine"
    MORVANE_TEST_WINDOWS_BUILD="$root/$out" MORVANE_TEST_WINE="$wine" \
        "$linux_build/morvane_tests" --gtest_brief=1 \
        --gtest_filter='HttpClient.*:HttpProxy.*:Program.*:Scenario*:WholeProgram/*:WorkAhead.*:DecodeCatalogueFixtures.TheirFiles*' \
        || status=1
    exit $status
fi

linux_build=$(cd "${1:-build}" && pwd)
if [ ! -x "$linux_build/morvane_tests" ]; then
    echo "no Linux test binary in $linux_build (build it with -DMORVANE_TESTS=ON)" >&2
    exit 2
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

echo "== cross-build for Windows in $out"
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DMORVANE_TESTS=ON -DMORVANE_WERROR=ON >/dev/null
cmake --build "$out" -j "$jobs"

# Only Windows' own DLLs.
dlls=$(x86_64-w64-mingw32-objdump -p "$out/morvane.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
for dll in $dlls; do
    case $(echo "$dll" | tr '[:upper:]' '[:lower:]') in
        kernel32.dll | winhttp.dll | bcrypt.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | \
            ws2_32.dll | advapi32.dll | shell32.dll | user32.dll) ;;
        *)
            echo "morvane.exe needs $dll, which Windows does not ship" >&2
            exit 1
            ;;
    esac
done
echo "morvane.exe needs:" $dlls

if [ "$(id -u)" = 0 ]; then
    exec unshare -mn sh "$0" --inside "$linux_build"
fi
exec unshare -rmn sh "$0" --inside "$linux_build"
