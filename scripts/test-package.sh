#!/bin/sh
# Tests the release packages as a user meets them:
#  - builds them twice with scripts/package.sh, in build-release/a and build-release/b (both
#    with the Windows libcurl of build-win, where scripts/test-windows.sh built it), and compares
#    the two dist/ folders byte for byte;
#  - checks what the .deb and the zip hold (the examples of examples/ among them) and that their
#    programs hold no build folder;
#  - checks the .deb with lintian (no error, no warning), its manual page with groff and man, and
#    that the changelog's newest entry is this version;
#  - as root, where no morvane package is installed, installs the .deb with apt, runs it from
#    PATH, finds its manual page and purges it again, leaving none of its files;
#  - unpacks the .deb into a throwaway root (dpkg -x) and runs the whole-program tests of the
#    Linux test binary (LINUX_BUILD/morvane_tests, which must be built) against its
#    usr/bin/morvane;
#  - unzips the zip and runs the same tests against its morvane.exe under Wine.
# The shipped programs have no test seam, so the runs are in a private mount and network
# namespace, as in scripts/test-windows.sh: a hosts file sends the catalogue's host names to
# loopback addresses, where the servers listen on port 443, and the system's CA bundle (which
# libcurl and Wine trust) is the test CA alone.
#
# Usage: sh scripts/test-package.sh [LINUX_BUILD]    (default: build)
# Needs root or unprivileged user namespaces for unshare. JOBS sets the builds' parallelism.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=build-release
tests='Program.*:WholeProgram/Scenario.*'
# A file held open by another process (long, or for a moment) needs the test helper of a Windows
# test build, which a release does not ship: scripts/test-windows.sh runs those cases against
# the same program.
needs_helper='Program.AnOlderFileThatCannotBeDeletedIsWarnedAbout:Program.WaitsOutAFileHeldForAMoment'
. scripts/test-hosts.sh

if [ "${1:-}" = "--inside" ]; then
    linux_build=$2
    use_test_hosts "$out"

    status=0
    echo "== whole-program tests against the .deb's usr/bin/morvane"
    MORVANE_TEST_PROGRAM="$root/$out/deb-root/usr/bin/morvane" \
        "$linux_build/morvane_tests" --gtest_brief=1 --gtest_filter="$tests" || status=1

    start_wine "$root/$out"
    echo "== whole-program tests against the zip's morvane.exe, under Wine"
    exe=$(echo "$root/$out/zip-root"/*/morvane.exe)
    MORVANE_TEST_WINDOWS_BUILD=$(dirname "$exe") MORVANE_TEST_PROGRAM="$exe" \
        MORVANE_TEST_WINE="$wine" \
        "$linux_build/morvane_tests" --gtest_brief=1 --gtest_filter="$tests:-$needs_helper" || status=1
    exit $status
fi

linux_build=$(cd "${1:-build}" && pwd)
if [ ! -x "$linux_build/morvane_tests" ]; then
    echo "no Linux test binary in $linux_build (build it with -DMORVANE_TESTS=ON)" >&2
    exit 2
fi

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

echo "== release packages, built twice"
rm -rf "$out"
# Both take the libcurl for Windows that scripts/test-windows.sh built, where it did; else each
# builds its own, as a release does.
for run in a b; do
    if [ -f build-win/curl/source-version ]; then
        MORVANE_WINDOWS_CURL=$root/build-win/curl sh scripts/package.sh "$out/$run"
    else
        sh scripts/package.sh "$out/$run"
    fi
done
dist=$out/a/dist
names=$(cd "$dist" && ls)
[ "$names" = "$(cd "$out/b/dist" && ls)" ] || fail "the two runs wrote different files"
for name in $names; do
    cmp "$dist/$name" "$out/b/dist/$name" || fail "$name differs between the two runs"
done
echo "the two runs wrote the same bytes:" $names
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$out/a/build-package/CMakeCache.txt")
deb=$dist/morvane_${version}_amd64.deb
zip=$dist/morvane-${version}-windows-x86_64.zip
[ "$names" = "$(printf '%s\n' SHA256SUMS "$(basename "$zip")" "$(basename "$deb")" | sort)" ] ||
    fail "dist holds: $names"

echo "== what the .deb holds"
[ "$(dpkg-deb -f "$deb" Package)" = morvane ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libcurl4 libssl3 libstdc++6; do
    echo "$depends" | grep -q "\\b$library\\b" || fail "Depends does not name $library"
done
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '{print $1, $2, $NF}')
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/morvane
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/morvane/
-rw-r--r-- root/root ./usr/share/doc/morvane/README.md
-rw-r--r-- root/root ./usr/share/doc/morvane/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/morvane/copyright
drwxr-xr-x root/root ./usr/share/doc/morvane/examples/
-rw-r--r-- root/root ./usr/share/doc/morvane/examples/fabric-1.21.1.json
-rw-r--r-- root/root ./usr/share/doc/morvane/examples/morvane_conf.json
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/morvane
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/morvane.1.gz"
[ "$files" = "$expected" ] || fail "the .deb holds:
$files"
rm -rf "$out/deb-root"
dpkg -x "$deb" "$out/deb-root"
cmp LICENSE "$out/deb-root/usr/share/doc/morvane/copyright" || fail "copyright is not the licence"
cmp README.md "$out/deb-root/usr/share/doc/morvane/README.md" || fail "README"
for example in morvane_conf.json fabric-1.21.1.json; do
    cmp "examples/$example" "$out/deb-root/usr/share/doc/morvane/examples/$example" ||
        fail "examples/$example"
done
cmp packaging/lintian-overrides "$out/deb-root/usr/share/lintian/overrides/morvane" ||
    fail "lintian's overrides"
file "$out/deb-root/usr/bin/morvane" | grep -q ', stripped' || fail "morvane is not stripped"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "section"

echo "== the manual page and the changelog"
docs=$out/deb-root/usr/share/doc/morvane
page=$out/deb-root/usr/share/man/man1/morvane.1.gz
# Compressed as Debian wants them and the same in every build: gzip -9n (no name, no time).
gzip -9n -c docs/morvane.1 | cmp - "$page" || fail "morvane.1.gz is not docs/morvane.1 (gzip -9n)"
gzip -9n -c docs/changelog | cmp - "$docs/changelog.gz" ||
    fail "changelog.gz is not docs/changelog (gzip -9n)"
[ "$(dpkg-parsechangelog -l docs/changelog -S Version)" = "$version" ] ||
    fail "the newest entry of docs/changelog is not version $version"
grep -q "^\.TH MORVANE 1 [^ ]* \"morvane $version\" " docs/morvane.1 ||
    fail "the .TH line of docs/morvane.1 does not name version $version"
warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns about the manual page:
$warnings"
shown=$(MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" 2>"$out/man-warnings") ||
    fail "man -l failed: $(cat "$out/man-warnings")"
[ ! -s "$out/man-warnings" ] || fail "man warns about the manual page:
$(cat "$out/man-warnings")"
name_line='morvane - install and update Minecraft mods from the Modrinth catalogue'
echo "$shown" | grep -q -x -- " *$name_line" || fail "man -l does not show the page's NAME line:
$shown"
echo "man -l shows the manual page ($(echo "$shown" | wc -l) lines), without warnings"

echo "== lintian"
# Any error or warning fails; what packaging/lintian-overrides accepts is shown (O:) with its
# reason (N:).
report=$(lintian --fail-on none --show-overrides "$deb") || fail "lintian did not run"
[ -z "$report" ] || echo "$report"
if echo "$report" | grep -q '^[EW]:'; then
    fail "lintian finds errors or warnings in the .deb"
fi
echo "lintian: no error, no warning"

echo "== the .deb installed with apt, run and purged"
# As a user installs it: apt install ./<deb>, the program run from PATH, then apt purge, which
# must leave none of its files. Only as root, and only where no morvane package is installed
# already (a user's own is never replaced).
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "skipped: needs root and apt-get"
elif dpkg -s morvane >/dev/null 2>&1; then
    echo "skipped: a morvane package is installed on this machine already"
else
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$root/$deb" >"$out/apt-install.log" 2>&1 ||
        fail "apt install ./$(basename "$deb"): $(tail -n 20 "$out/apt-install.log")"
    [ "$(dpkg-query -W -f '${Version}' morvane)" = "$version" ] || fail "installed version"
    ran=$out/installed-run
    rm -rf "$ran" && mkdir -p "$ran"
    printf '{"client_type":"client","mod_lists":[]}' >"$ran/morvane_conf.json"
    printed=$(cd "$ran" && morvane) || fail "the installed morvane ended with status $?"
    [ "$printed" = "
Done." ] || fail "the installed morvane printed: $printed"
    man -w morvane >/dev/null 2>&1 || fail "man does not find the installed page"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q morvane >"$out/apt-purge.log" 2>&1 ||
        fail "apt purge morvane: $(tail -n 20 "$out/apt-purge.log")"
    ! dpkg -s morvane >/dev/null 2>&1 || fail "morvane is still installed after apt purge"
    for path in /usr/bin/morvane /usr/share/doc/morvane /usr/share/man/man1/morvane.1.gz \
        /usr/share/lintian/overrides/morvane; do
        [ ! -e "$path" ] || fail "$path is left after apt purge"
    done
    echo "apt install, a run from PATH, man morvane and apt purge work"
fi

echo "== what the zip holds"
folder=morvane-${version}-windows-x86_64
listed=$(unzip -Z1 "$zip")
[ "$listed" = "$folder/LICENSE.txt
$folder/README.md
$folder/examples/fabric-1.21.1.json
$folder/examples/morvane_conf.json
$folder/morvane.exe" ] || fail "the zip holds:
$listed"
rm -rf "$out/zip-root"
unzip -q "$zip" -d "$out/zip-root"
cmp LICENSE "$out/zip-root/$folder/LICENSE.txt" || fail "LICENSE.txt is not the licence"
cmp README.md "$out/zip-root/$folder/README.md" || fail "README"
for example in morvane_conf.json fabric-1.21.1.json; do
    cmp "examples/$example" "$out/zip-root/$folder/examples/$example" || fail "examples/$example"
done

for program in "$out/deb-root/usr/bin/morvane" "$out/zip-root/$folder/morvane.exe"; do
    if grep -q -F "$root" "$program"; then
        fail "$program holds the build folder $root"
    fi
done

enter_test_namespace "$0" "$linux_build"
