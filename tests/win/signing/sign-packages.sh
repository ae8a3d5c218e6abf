#!/usr/bin/env bash
# sign-packages.sh CERTS PACKAGE OUT - makes the installer packages of the
# update tests from PACKAGE (veloxa.msi) with the certificates of
# make-test-certs.sh in CERTS, into the folder OUT:
#   signed.msi     signed by the test publisher (chain to the test root)
#   signed-dse.msi the same with the extended signature (MsiDigitalSignatureEx,
#                  a digest of the storage's metadata hashed before the content)
#   other.msi      signed by another publisher of the test root
#   rogue.msi      signed with the test publisher's key, chain to a root no
#                  store trusts
#   unsigned.msi   not signed
#   tampered.msi   signed.msi with one byte of its content changed afterwards
set -euo pipefail
certs=$1
package=$2
out=$3
mkdir -p "$out"
sign() {  # chain key output [option]
  rm -f "$3"
  osslsigncode sign -certs "$1" -key "$2" -h sha256 -n "Veloxa" ${4:+"$4"} -in "$package" \
    -out "$3" >/dev/null
}
sign "$certs/publisher-chain.pem" "$certs/publisher.key" "$out/signed.msi"
sign "$certs/publisher-chain.pem" "$certs/publisher.key" "$out/signed-dse.msi" -add-msi-dse
sign "$certs/other-chain.pem" "$certs/other.key" "$out/other.msi"
sign "$certs/rogue-chain.pem" "$certs/publisher.key" "$out/rogue.msi"
cp "$package" "$out/unsigned.msi"
cp "$out/signed.msi" "$out/tampered.msi"
# A byte of the embedded cabinet (the module itself): signed content.
cabinet=$(grep -obUa 'MSCF' "$out/tampered.msi" | head -n1 | cut -d: -f1)
offset=$((cabinet + 60))
byte=$(od -An -tu1 -j "$offset" -N1 "$out/tampered.msi" | tr -d ' ')
printf "\\$(printf '%03o' $(((byte + 1) % 256)))" |
  dd of="$out/tampered.msi" bs=1 seek="$offset" conv=notrunc status=none
cp "$certs/root.crt" "$out/root.crt"
