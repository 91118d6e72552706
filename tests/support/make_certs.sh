#!/usr/bin/env bash
# Test certificates, made at run time (no private key is ever committed):
#   bash tests/support/make_certs.sh DIR
# writes into DIR a test CA (ca.pem), two server certificates it signed for
# localhost and 127.0.0.1 with their keys (leaf.pem/leaf.key and
# next.pem/next.key, for a reload), leaf.pem with the CA after it
# (chain.pem), a key of no certificate (other.key), leaf.key under a
# passphrase (locked.key) and a file that is no PEM (junk.pem).
set -euo pipefail
dir=${1:?usage: $0 DIR}
cd "$dir"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj /CN=tarnwick-test-ca 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san.ext
for name in leaf next; do
  openssl req "${ec[@]}" -keyout $name.key -out $name.csr -subj "/CN=localhost/O=$name" 2>/dev/null
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $name.pem -days 2 \
    -extfile san.ext 2>/dev/null
done
cat leaf.pem ca.pem >chain.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key 2>/dev/null
openssl pkey -in leaf.key -aes256 -passout pass:test-only -out locked.key
printf 'not a certificate\n' >junk.pem
rm -f ./*.csr san.ext ca.srl
