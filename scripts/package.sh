#!/bin/sh
# Builds the release packages from this checkout and writes them to dist/:
#  - morvane_<version>_amd64.deb (CPack): /usr/bin/morvane, its manual page (docs/morvane.1) in
#    /usr/share/man/man1, the README, the changelog (docs/changelog), the licence (as Debian's
#    "copyright" file) and the examples (examples/*.json, in "examples") in
#    /usr/share/doc/morvane, and lintian's overrides
#    (packaging/lintian-overrides); the manual page and the changelog compressed with gzip -9n;
#    dependencies from dpkg-shlibdeps;
#  - morvane-<version>-windows-x86_64.zip: morvane.exe (cross-built with mingw-w64), README.md,
#    LICENSE.txt and the examples (in "examples") in a folder of the zip's name;
#  - SHA256SUMS of both.
# The version is the one in CMakeLists.txt's project(). Two runs from the same commit give the
# same bytes: every time stamp is the last commit's (SOURCE_DATE_EPOCH, unless already set), the
# build folders are mapped out of the binaries, and the archives list their files in a fixed order
# with fixed modes.
#
# Usage: sh scripts/package.sh [OUT]    (default: the checkout itself)
# builds afresh in OUT/build-package and OUT/build-package-win and writes OUT/dist. The Windows
# program's libcurl is built from Debian's curl source package into OUT/build-package-win/curl
# (scripts/windows-curl.sh), or taken from MORVANE_WINDOWS_CURL, a folder where that script built
# it before. JOBS sets the build's parallelism (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
sh scripts/install-deps.sh --package

out=${1:-.}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
case "$root$out" in
    *[[:space:]]*)
        echo "package.sh: the paths of the checkout and of OUT must not hold spaces" >&2
        exit 2
        ;;
esac
umask 022
# The builds take their flags from here alone, not from the caller's environment.
unset CXXFLAGS LDFLAGS
TZ=UTC
LC_ALL=C
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export TZ LC_ALL SOURCE_DATE_EPOCH
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    echo "note: the packages hold changes that are not committed" >&2
fi

# Flags for reproducible binaries: no build folder in them.
map_paths() {
    echo "-ffile-prefix-map=$root=. -ffile-prefix-map=$1=."
}

linux=$out/build-package
echo "== Linux build and .deb in $linux"
rm -rf "$linux"
# Optimised as Debian builds its packages (-O2).
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS="$(map_paths "$linux")" >/dev/null
cmake --build "$linux" -j "$jobs" --target morvane morvane_doc_files
(cd "$linux" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$linux/CMakeCache.txt")
deb=morvane_${version}_amd64.deb

windows=$out/build-package-win
echo "== Windows build and zip in $windows"
rm -rf "$windows"
export JOBS="$jobs"  # also for the build of libcurl
cmake -S . -B "$windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_CXX_FLAGS="$(map_paths "$windows")" \
    -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-insert-timestamp \
    -DMORVANE_WINDOWS_CURL="${MORVANE_WINDOWS_CURL:-$windows/curl}" >/dev/null
cmake --build "$windows" -j "$jobs" --target morvane
zip=morvane-${version}-windows-x86_64
stage=$windows/stage
cmake --install "$windows" --prefix "$stage/$zip" >/dev/null
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
chmod 755 "$stage/$zip/morvane.exe"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

dist=$out/dist
rm -rf "$dist"
mkdir -p "$dist"
cp "$linux/$deb" "$dist/"
# Names in a fixed order, no directory entries, no extra fields (owner, further times).
(cd "$stage" && find "$zip" -type f | sort | zip -X -D -q "$dist/$zip.zip" -@)
(cd "$dist" && sha256sum "$deb" "$zip.zip" >SHA256SUMS)
echo "== $dist"
(cd "$dist" && cat SHA256SUMS)
