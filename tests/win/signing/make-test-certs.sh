#!/usr/bin/env bash
# make-test-certs.sh DIR - makes, once, the certificates the update tests sign
# their installer packages with, and prints the test publisher's pin (SHA-256
# of its SubjectPublicKeyInfo, hex) on standard output:
#   root.crt               the test root, which the tests add to the ROOT store
#   publisher.{key,crt}    the test publisher, issued by the test root
#   other.{key,crt}        another publisher (own key), issued by the test root
#   rogue-root.crt         a root no store trusts
#   rogue.crt              the test publisher's key, issued by rogue-root
#   *-chain.pem            each publisher's certificate followed by its root
# Keys and certificates exist only in the build folder; nothing here is a
# secret of the product.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

if [ ! -s publisher.pin ]; then
  rm -f ./*.key ./*.crt ./*.pem ./*.srl ./*.pin ./*.ext
  cat >leaf.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
  make_root() {  # name subject
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout "$1.key" -out "$1.crt" \
      -subj "$2" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  }
  make_leaf() {  # name key issuer subject
    [ -s "$2.key" ] || openssl genrsa -out "$2.key" 2048 2>/dev/null
    openssl req -new -key "$2.key" -subj "$4" -out "$1.csr" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -sha256 \
      -days 3650 -extfile leaf.ext -out "$1.crt" 2>/dev/null
    cat "$1.crt" "$3.crt" >"$1-chain.pem"
    rm -f "$1.csr"
  }
  make_root root "/CN=Veloxa Test Root"
  make_root rogue-root "/CN=Veloxa Rogue Root"
  make_leaf publisher publisher root "/CN=Veloxa Test Publisher"
  make_leaf other other root "/CN=Veloxa Other Publisher"
  make_leaf rogue publisher rogue-root "/CN=Veloxa Test Publisher"
  openssl x509 -in publisher.crt -pubkey -noout | openssl pkey -pubin -outform DER |
    openssl dgst -sha256 -r | cut -d' ' -f1 >publisher.pin.new
  mv publisher.pin.new publisher.pin
fi
tr -d '\n' <publisher.pin
