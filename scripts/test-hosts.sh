# Sourced by the scripts that run Windows programs under Wine (start_wine) and shipped programs
# (use_test_hosts, enter_test_namespace) against the tests' loopback servers. A shipped program
# has no test seam, so it runs in a private mount and network namespace (no network but
# loopback): a hosts file sends the programs' host names to loopback addresses, where the servers
# listen on port 443, and the system's CA bundle, which libcurl and Wine trust, is the test CA
# alone (tests/certs/hosts-ca.pem).
#
# Wine maps file names through the locale's character set: it runs with C.UTF-8 (on every
# Debian) whatever the caller's locale is or is not.
LANG=C.UTF-8
LC_ALL=C.UTF-8
export LANG LC_ALL
wine=${MORVANE_TEST_WINE:-}
if [ -z "$wine" ]; then
    wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
fi
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")

# Inside the namespace: its own loopback, hosts file (kept in $1/etc) and CA bundle.
use_test_hosts() {
    ip link set lo up
    mkdir -p "$1/etc"
    cat >"$1/etc/hosts" <<'HOSTS'
127.0.0.1 localhost
::1 localhost
127.0.1.1 api.modrinth.com
127.0.1.2 cdn.modrinth.com
127.0.1.3 lists.test wrong.test
127.0.1.4 other.test
127.0.1.5 files.test
127.0.1.6 retry.test
HOSTS
    mount --bind "$1/etc/hosts" /etc/hosts
    mount --bind tests/certs/hosts-ca.pem /etc/ssl/certs/ca-certificates.crt
}

# A fresh Wine prefix in $1/wine and one wineserver for the rest of the script.
start_wine() {
    WINEPREFIX="$1/wine"
    HOME="$1/wine-home"
    WINEDEBUG=-all
    WINEDLLOVERRIDES=winemenubuilder.exe=d
    export WINEPREFIX HOME WINEDEBUG WINEDLLOVERRIDES
    rm -rf "$WINEPREFIX" "$HOME"
    mkdir -p "$WINEPREFIX" "$HOME"
    echo "== Wine prefix in $WINEPREFIX"
    "$wineserver" -p
    trap '"$wineserver" -k 2>/dev/null || true' EXIT
    "$wine" wineboot -i >/dev/null 2>&1
}

# Runs the rest of the calling script ($1, with the arguments after it) in the namespace.
enter_test_namespace() {
    script=$1
    shift
    if [ "$(id -u)" = 0 ]; then
        exec unshare -mn sh "$script" --inside "$@"
    fi
    exec unshare -rmn sh "$script" --inside "$@"
}
