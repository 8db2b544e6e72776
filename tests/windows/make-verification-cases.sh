#!/usr/bin/env bash
# Writes the verification cases that both builds must answer alike: index files and detached signatures made
# with the test keys by the linux build's signer and OpenSSL, and cases.txt, one row per case with the answer:
#   index NAME FILE EXPECTED
#   signature NAME SIGNATURE-FILE DIGEST-FILE KEY-INDEX EXPECTED
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: tests/windows/make-verification-cases.sh AGENT-SIGN KEYS-DIR OUT-DIR

AGENT-SIGN is the linux build's signer, KEYS-DIR holds key0.pem and key1.pem (keys/test), and OUT-DIR is
emptied and filled with the case files and cases.txt. Needs openssl and python3.
USAGE
}
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
if (($# != 3)); then
    usage >&2
    exit 2
fi
sign=$(realpath "$1")
keys=$(realpath "$2")
out=$3
rm -rf "$out"
mkdir -p "$out"
cd "$out"
table=cases.txt
: >"$table"

# The bytes of FILE, changed: python3 edit FILE OUT 'python statements on b, a bytearray'.
edit() { python3 -c "import sys; b = bytearray(open(sys.argv[1], 'rb').read()); $3; open(sys.argv[2], 'wb').write(b)" "$1" "$2"; }
index_row() { echo "index $1 $1 $2" >>"$table"; }
signature_row() { echo "signature $1 $2 $3 $4 $5" >>"$table"; }
pss_sign() { # KEY DIGEST-FILE SALT OUT
    openssl pkeyutl -sign -inkey "$keys/$1.pem" -in "$2" -out "$4" -pkeyopt digest:sha256 \
        -pkeyopt rsa_padding_mode:pss -pkeyopt "rsa_pss_saltlen:$3"
}

# Index files: the body is bytes i * 7 + 3.
python3 -c "import sys; open(sys.argv[1], 'wb').write(bytes((i * 7 + 3) % 256 for i in range(int(sys.argv[2]))))" body-1000 1000
python3 -c "import sys; open(sys.argv[1], 'wb').write(bytes((i * 7 + 3) % 256 for i in range(int(sys.argv[2]))))" body-56 56
python3 -c "import sys; open(sys.argv[1], 'wb').write(bytes((i * 7 + 3) % 256 for i in range(int(sys.argv[2]))))" body-100 100
"$sign" index --key "$keys/key0.pem" --body body-1000 --out index-signed
"$sign" index --key "$keys/key1.pem" --body body-1000 --out index-signed-by-key1
"$sign" index --key "$keys/key0.pem" --body body-1000 --body-offset 1024 --out index-offset-1024
"$sign" index --key "$keys/key0.pem" --body body-56 --out index-56
"$sign" index --key "$keys/key0.pem" --body body-100 --out index-100
edit index-signed index-bad-signature 'b[300] ^= 0x01'
edit index-signed index-tampered-body 'b[-1] ^= 0x80'
edit index-56 index-offset-at-end 'b[16:18] = (600).to_bytes(2, "little")'
edit index-56 index-offset-beyond-end 'b[16:18] = (700).to_bytes(2, "little")'
edit index-100 index-offset-zero 'b[16:18] = bytes(2)'
edit index-signed index-short-file 'del b[543:]'
printf 'B' >index-one-byte
: >index-empty
truncate -s 2147483648 index-too-large
# The largest size accepted is read whole; its zero header then fails the key comparison.
truncate -s 2147483647 index-largest
index_row index-signed 1
index_row index-offset-1024 1
index_row index-signed-by-key1 0
index_row index-bad-signature 0
index_row index-tampered-body 0
index_row index-offset-at-end 0
index_row index-offset-beyond-end 0
index_row index-offset-zero 0
index_row index-short-file 0
index_row index-one-byte 0
index_row index-empty 0
index_row index-too-large 0
index_row index-largest 0

# Detached signatures over the SHA-256 digest of "index", and the variations of each argument.
printf 'index' | openssl dgst -sha256 -binary >digest
edit digest digest-other 'b[31] ^= 0x01'
edit digest digest-20 'del b[20:]'
edit digest digest-64 'b.extend(bytes(32))'
: >empty
"$sign" sign --key "$keys/key0.pem" --digest-file digest --out sig-key0
"$sign" sign --key "$keys/key1.pem" --digest-file digest --out sig-key1
edit sig-key0 sig-255 'del b[255:]'
edit sig-key0 sig-257 'b.append(0)'
signature_row key0 sig-key0 digest 0 1
signature_row key1 sig-key1 digest 1 1
signature_row key1-signature-checked-with-key0 sig-key1 digest 0 0
signature_row key0-signature-checked-with-key1 sig-key0 digest 1 0
signature_row digest-differs-in-one-byte sig-key0 digest-other 0 0
signature_row key-index-2 sig-key0 digest 2 0
signature_row key-index-minus-1 sig-key0 digest -1 0
signature_row signature-255 sig-255 digest 0 0
signature_row signature-257 sig-257 digest 0 0
signature_row digest-20 sig-key0 digest-20 0 0
signature_row digest-64 sig-key0 digest-64 0 0
signature_row no-signature empty digest 0 0
signature_row no-digest sig-key0 empty 0 0

# Only the 8-byte salt verifies (OpenSSL's command line signs).
head -c 100 /dev/zero | tr '\0' 'x' | openssl dgst -sha256 -binary >digest-x
for salt in 8 0 7 9 20 32 max; do
    pss_sign key0 digest-x "$salt" "sig-salt-$salt"
    signature_row "salt-$salt" "sig-salt-$salt" digest-x 0 "$([[ $salt == 8 ]] && echo 1 || echo 0)"
done

# The signer over a whole file and over a digest file.
head -c 5000 /dev/zero | tr '\0' 'q' >data
openssl dgst -sha256 -binary data >digest-data
"$sign" sign --key "$keys/key0.pem" --file data --out sig-signer-file
"$sign" sign --key "$keys/key1.pem" --digest-file digest-data --out sig-signer-digest
signature_row signer-file sig-signer-file digest-data 0 1
signature_row signer-digest-file sig-signer-digest digest-data 1 1
