#!/bin/sh
# The node program loads no OpenSSL: its libcrypto alone would add some 400 KB of relocated tables to
# every node's private memory, and the node has no use for it (AES-GCM is the messenger's).
# Usage: needs_no_openssl.sh PROGRAM
set -eu
program="$1"
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || { echo "no dynamic section read from $program"; exit 1; }
if echo "$needed" | grep -Eq '^lib(crypto|ssl)\.so'; then
  echo "$program needs OpenSSL:"
  echo "$needed"
  exit 1
fi
echo "$program: $(echo "$needed" | tr '\n' ' ')"
