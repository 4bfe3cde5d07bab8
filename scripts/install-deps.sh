#!/bin/sh
# Installs the Debian packages that building and testing need. Idempotent and quiet when all is present.
set -eu

packages="g++ cmake ninja-build pkg-config libcurl4-openssl-dev nlohmann-json3-dev libssl-dev zlib1g-dev openssl
ca-certificates"
# The release packages (scripts/package.sh): git for the time of the last commit, dpkg-shlibdeps
# for the .deb's dependencies (CPack runs it on the binaries `file` finds), and the Windows zip
# (dpkg-source unpacks Debian's curl source for its libcurl, which links zlib).
package="git dpkg-dev file zip g++-mingw-w64-x86-64-posix libz-mingw-w64-dev"
if [ "${1:-}" = "--package" ]; then
    packages="$packages $package"
fi
if [ "${1:-}" = "--tests" ]; then
    # The packages are built and their programs run as a user meets them (scripts/test-package.sh).
    # lintian checks the .deb, groff and man its manual page.
    packages="$packages $package unzip lintian groff-base man-db"
    packages="$packages libgtest-dev libcpp-httplib-dev clang libclang-rt-dev faketime"
    # The Windows build and its tests under Wine (scripts/test-windows.sh); the shipped programs'
    # tests in a network namespace (scripts/test-package.sh).
    packages="$packages googletest wine64 iproute2 util-linux"
    # A folder that folds letter case for the Linux program: a FAT image mounted with fusefat.
    packages="$packages fusefat dosfstools"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

sudo=""
if [ "$(id -u)" != 0 ]; then
    sudo="sudo"
fi
echo "Installing:$missing"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
