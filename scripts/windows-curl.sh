#!/bin/sh
# Builds the libcurl of the Windows program into OUT (a folder of the Windows build): Debian's
# curl source package, of the release the machine's own libcurl comes from, compiled with
# mingw-w64 as a static library with Schannel for TLS and zlib for compressed answers, HTTP and
# HTTPS only. Does nothing when OUT already holds it; prints the source version either way.
#
# The source comes through a private apt configuration in OUT/apt: its source entries are made
# from the machine's own apt sources, one-line (sources.list) or deb822 (*.sources) alike, so the
# machine's configuration stays as it is and no address is written here.
#
# Usage: sh scripts/windows-curl.sh OUT
# Needs apt, dpkg-dev (dpkg-source), cmake, ninja-build, g++-mingw-w64-x86-64-posix and
# libz-mingw-w64-dev (scripts/install-deps.sh --package). JOBS sets the build's parallelism.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
mkdir -p "$out"
out=$(cd "$out" && pwd)
prefix="$out/install"

if [ -f "$prefix/lib/libcurl.a" ] && [ -f "$out/source-version" ]; then
    echo "libcurl for Windows: Debian's curl $(cat "$out/source-version"), built before in $prefix"
    exit 0
fi
rm -rf "$out/apt" "$out/source" "$out/build" "$prefix" "$out/source-version"

# Source entries of the machine's own apt sources: "deb" made "deb-src".
apt="$out/apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$out/source"
: >"$apt/sources.list"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' "$file" >>"$apt/sources.list"
done
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # A stanza a paragraph; those with binary entries are kept, with their types made deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
        /(^|\n)[Tt]ypes:[^\n]*[ \t]deb([ \t]|\n|$)/ {
            gsub(/(^|\n)[Tt]ypes:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
        }' "$file" >"$apt/sources.list.d/$(basename "$file")"
done
apt_options="-q -o Dir::Etc::sourcelist=$apt/sources.list -o Dir::Etc::sourceparts=$apt/sources.list.d
-o Dir::State::Lists=$apt/lists -o Dir::Cache=$apt/cache -o Debug::NoLocking=1
-o APT::Sandbox::User=root"
# shellcheck disable=SC2086
apt-get $apt_options update >/dev/null

# The release of the machine's libcurl; the newest the sources offer if none is installed.
version=$(dpkg-query -W -f '${source:Version}\n' libcurl4-openssl-dev libcurl4 2>/dev/null | head -n 1 || true)
cd "$out/source"
# shellcheck disable=SC2086
if [ -z "$version" ] || ! apt-get $apt_options source --download-only "curl=$version" >/dev/null; then
    # shellcheck disable=SC2086
    apt-get $apt_options source --download-only curl >/dev/null
fi
dsc=$(ls curl_*.dsc)
version=$(sed -n 's/^Version: //p' "$dsc")
dpkg-source --no-check -x "$dsc" curl >/dev/null
cd "$out"

echo "== libcurl for Windows from Debian's curl $version"
mingw=/usr/x86_64-w64-mingw32
cmake -S source/curl -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DPICKY_COMPILER=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
    -DZLIB_INCLUDE_DIR="$mingw/include" -DZLIB_LIBRARY="$mingw/lib/libz.a" \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$out=." >/dev/null
cmake --build build -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
cmake --install build >/dev/null
echo "$version" >"$out/source-version"
echo "libcurl for Windows: Debian's curl $version, in $prefix"
