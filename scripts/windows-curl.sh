#!/bin/sh
# Builds the libcurl of the Windows program into OUT (a folder of the Windows build): Debian's
# curl source package, of the release the machine's own libcurl comes from, compiled with
# mingw-w64 as a static library with Schannel for TLS (the Windows certificate store, no CA file),
# zlib for compressed answers and nghttp2 (Debian's source too) for HTTP/2; HTTP and HTTPS only.
# Does nothing when OUT already holds it; prints the source versions either way.
#
# The sources come through a private apt configuration in OUT/apt: its source entries are made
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
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

if [ -f "$prefix/lib/libcurl.a" ] && [ -f "$out/source-version" ]; then
    echo "libcurl for Windows: $(cat "$out/source-version"), built before in $prefix"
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

# Fetches and unpacks (Debian's patches applied) source package $1 into source/$1, of the release
# that the machine's binary packages $2... come from, or the newest the sources offer where none
# of them is installed or that release is gone from the mirror; prints the version.
unpack_source() {
    name=$1
    shift
    version=$(dpkg-query -W -f '${source:Version}\n' "$@" 2>/dev/null | head -n 1 || true)
    (
        cd "$out/source"
        # shellcheck disable=SC2086
        if [ -z "$version" ] ||
            ! apt-get $apt_options source --download-only "$name=$version" >/dev/null 2>&1; then
            # shellcheck disable=SC2086
            apt-get $apt_options source --download-only "$name" >/dev/null
        fi
        dsc=$(ls "${name}"_*.dsc)
        dpkg-source --no-check -x "$dsc" "$name" >/dev/null
        sed -n 's/^Version: //p' "$dsc"
    )
}
curl_version=$(unpack_source curl libcurl4-openssl-dev libcurl4)
nghttp2_version=$(unpack_source nghttp2 libnghttp2-dev libnghttp2-14)
versions="Debian's curl $curl_version with nghttp2 $nghttp2_version"
echo "== libcurl for Windows from $versions"
cd "$out"

# Both without the build folder in them: two builds anywhere give the same bytes.
toolchain="-DCMAKE_TOOLCHAIN_FILE=$root/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
-DCMAKE_INSTALL_PREFIX=$prefix"
c_flags="-ffile-prefix-map=$out=. -DNGHTTP2_STATICLIB"
# nghttp2 reads its clock with GetTickCount64 (with mingw-w64's clock_gettime as well, its
# Windows branch misses a function).
# shellcheck disable=SC2086
cmake -S source/nghttp2 -B build/nghttp2 -G Ninja $toolchain -DENABLE_LIB_ONLY=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0 \
    -DCMAKE_C_FLAGS="$c_flags" >/dev/null
cmake --build build/nghttp2 -j "$jobs" >/dev/null
cmake --install build/nghttp2 >/dev/null

mingw=/usr/x86_64-w64-mingw32
# No CA file or folder built in: Schannel then checks certificates against the Windows store.
# shellcheck disable=SC2086
cmake -S source/curl -B build/curl -G Ninja $toolchain \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DPICKY_COMPILER=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBSSH2=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
    -DZLIB_INCLUDE_DIR="$mingw/include" -DZLIB_LIBRARY="$mingw/lib/libz.a" \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
    -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" -DCMAKE_C_FLAGS="$c_flags" >/dev/null
cmake --build build/curl -j "$jobs" >/dev/null
cmake --install build/curl >/dev/null
echo "$versions" >"$out/source-version"
echo "libcurl for Windows: $versions, in $prefix"
