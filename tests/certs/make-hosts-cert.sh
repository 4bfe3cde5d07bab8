#!/bin/sh
# Makes hosts-ca.pem (a throw-away CA whose key is deleted at the end) and hosts.pem/hosts.key
# (a server certificate it signs for the names in hosts.cnf), valid from 2020-01-01 to the end of
# 2049. Run it again only to change the names; the tests use the files as they are committed.
set -eu
cd "$(dirname "$0")"
certs=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp hosts.cnf "$work/"
cd "$work"
: >index.txt
echo 01 >serial
dates="-startdate 20200101000000Z -enddate 20491231235959Z"
openssl req -new -newkey rsa:2048 -nodes -keyout ca.key -subj "/CN=morvane hosts test CA" \
    -out ca.csr 2>/dev/null
# shellcheck disable=SC2086  # the dates are two options each
openssl ca -batch -config hosts.cnf -selfsign -keyfile ca.key -in ca.csr -extensions ca_ext \
    $dates -notext -out "$certs/hosts-ca.pem" 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout "$certs/hosts.key" \
    -subj "/CN=morvane hosts test server" -out server.csr 2>/dev/null
# shellcheck disable=SC2086
openssl ca -batch -config hosts.cnf -cert "$certs/hosts-ca.pem" -keyfile ca.key -in server.csr \
    -extensions server_ext $dates -notext -out "$certs/hosts.pem" 2>/dev/null
openssl verify -CAfile "$certs/hosts-ca.pem" "$certs/hosts.pem"
