#!/bin/sh
# Regenerates the test certificates in this folder, valid from 2020-01-01 to 2050-01-01 so that a
# machine whose clock is off by days or years still accepts them:
#   ca.pem                     the test CA the tests trust (its key is discarded)
#   server.pem, server.key     signed by that CA for the names in server.cnf
#   untrusted.pem, untrusted.key
#                              signed by a second, never trusted CA (also discarded) for the same
#                              names, for the tests that check that such a server is refused
# Every certificate is made anew, so run it again to add or change one.
#
# Usage: sh tests/certs/regenerate.sh        (needs openssl 1.1.1 or later)
set -eu
cd "$(dirname "$0")"

start=20200101000000Z
end=20500101000000Z
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs an openssl command, quietly unless it fails.
quiet() {
    "$@" >"$work/log" 2>&1 || {
        cat "$work/log" >&2
        exit 1
    }
}

# ca NAME "COMMON NAME": a self-signed CA with its key, in $work/NAME.
ca() {
    dir=$work/$1
    mkdir -p "$dir/issued"
    : >"$dir/index.txt"
    cat >"$dir/ca.cnf" <<EOF
[ca]
default_ca = this
[this]
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir/issued
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
    quiet openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -subj "/CN=$2" \
        -out "$dir/ca.csr"
    quiet openssl ca -batch -notext -config "$dir/ca.cnf" -selfsign -keyfile "$dir/ca.key" \
        -in "$dir/ca.csr" -out "$dir/ca.pem" -startdate "$start" -enddate "$end" -rand_serial \
        -extensions ca_ext
}

# leaf CA NAME CONFIG: NAME.pem and NAME.key here, signed by the CA in $work/CA for the subject
# and the [ext] names of CONFIG.
leaf() {
    dir=$work/$1
    quiet openssl req -new -newkey rsa:2048 -nodes -keyout "$2.key" -config "$3" \
        -out "$work/$2.csr"
    quiet openssl ca -batch -notext -config "$dir/ca.cnf" -cert "$dir/ca.pem" -keyfile "$dir/ca.key" \
        -in "$work/$2.csr" -out "$2.pem" -startdate "$start" -enddate "$end" -rand_serial \
        -extfile "$3" -extensions ext
}

ca test "morvane test CA"
ca other "morvane untrusted CA"
cp "$work/test/ca.pem" ca.pem
leaf test server server.cnf
leaf other untrusted server.cnf

openssl verify -CAfile ca.pem server.pem
if openssl verify -CAfile ca.pem untrusted.pem >/dev/null 2>&1; then
    echo "untrusted.pem must not verify against ca.pem" >&2
    exit 1
fi
openssl x509 -in server.pem -noout -subject -dates
