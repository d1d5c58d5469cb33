#!/usr/bin/env bash
# Refreshes src/transfer/roots.pem from the Mozilla root list that Debian's
# ca-certificates package installs. Only the certificate blocks are kept, in
# file-name order, so the result is reproducible; locally added roots on this
# machine are never picked up.
set -euo pipefail
src=/usr/share/ca-certificates/mozilla
out="$(cd "$(dirname "$0")/.." && pwd)/src/transfer/roots.pem"
if [ ! -d "$src" ]; then
  echo "update-roots: $src is missing; install the ca-certificates package" >&2
  exit 1
fi
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
find "$src" -name '*.crt' -print0 | LC_ALL=C sort -z | while IFS= read -r -d '' f; do
  # Re-encode through openssl so every block has the same armour and line length.
  openssl x509 -in "$f" -outform PEM
done > "$tmp"
count=$(grep -c -- '-----BEGIN CERTIFICATE-----' "$tmp")
[ "$count" -gt 100 ] || { echo "update-roots: only $count certificates found" >&2; exit 1; }
mv "$tmp" "$out"
trap - EXIT
echo "update-roots: wrote $count certificates to $out"
