#!/usr/bin/env bash
# Makes the certificates and keys the TLS tests use, in directory DIR (made if
# missing), with the openssl command. Nothing here is secret: the keys are
# made afresh for each run and thrown away with DIR.
#
#   make_pki.sh DIR
#
# ca.pem           the test CA (ca.key its key)
# server.pem/.key  from ca: DNS:localhost, IP:127.0.0.1, IP:::1
# chain.pem/.key   from an intermediate of ca, chain.pem holding the leaf and
#                  then the intermediate; same names as server
# client.pem/.key  from ca, for client authentication
# other-ca.pem     a second CA; other-server.pem/.key and other-client.pem/.key
#                  come from it
# expired.pem/.key from ca, expired a day before it was made
# wrongname.pem/.key  from ca, for DNS:wrong.example only
# encrypted.key    server.key encrypted with the password "secret"
# small.pem/.key   self-signed, with a 1024-bit RSA key
# bundle.p12       server.pem, server.key and ca.pem, password "secret"
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# ca NAME: a self-signed CA certificate NAME.pem with key NAME.key.
ca() {
  ec "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=segsift test $1" -days 2 \
    -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem" 2>/dev/null
}

# leaf NAME ISSUER DAYS EXT...: NAME.pem/.key signed by ISSUER.pem/.key.
leaf() {
  local name=$1 issuer=$2 days=$3
  shift 3
  ec "$name.key"
  openssl req -new -key "$name.key" -subj "/CN=segsift test $name" \
    -out "$name.csr" 2>/dev/null
  printf '%s\n' "$@" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" \
    -CAcreateserial -days "$days" -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

server_ext=(basicConstraints=CA:FALSE extendedKeyUsage=serverAuth
  "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1")
client_ext=(basicConstraints=CA:FALSE extendedKeyUsage=clientAuth
  "subjectAltName=DNS:client.test")

ca ca
ca other-ca
leaf server ca 2 "${server_ext[@]}"
leaf client ca 2 "${client_ext[@]}"
leaf other-server other-ca 2 "${server_ext[@]}"
leaf other-client other-ca 2 "${client_ext[@]}"
leaf expired ca -1 "${server_ext[@]}"
leaf wrongname ca 2 basicConstraints=CA:FALSE extendedKeyUsage=serverAuth \
  subjectAltName=DNS:wrong.example
leaf inter ca 2 basicConstraints=critical,CA:TRUE,pathlen:0 \
  keyUsage=critical,keyCertSign,cRLSign
leaf chain-leaf inter 2 "${server_ext[@]}"
cat chain-leaf.pem inter.pem >chain.pem
mv chain-leaf.key chain.key
rm -f chain-leaf.pem

openssl pkey -in server.key -aes256 -passout pass:secret -out encrypted.key
openssl req -x509 -newkey rsa:1024 -nodes -keyout small.key -subj /CN=small \
  -days 2 -addext subjectAltName=DNS:localhost -out small.pem 2>/dev/null
openssl pkcs12 -export -in server.pem -inkey server.key -certfile ca.pem \
  -passout pass:secret -out bundle.p12
