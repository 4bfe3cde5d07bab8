#!/bin/sh
# Installs the Debian packages that building and testing need. Idempotent and quiet when all is present.
set -eu

packages="g++ cmake ninja-build pkg-config libcurl4-openssl-dev nlohmann-json3-dev libssl-dev openssl
ca-certificates"
if [ "${1:-}" = "--tests" ]; then
    packages="$packages libgtest-dev libcpp-httplib-dev clang libclang-rt-dev faketime"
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
