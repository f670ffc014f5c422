#!/usr/bin/env bash
# Runs a command with a timestamp authority of its own on 127.0.0.1, as a release is signed against
# a public one: makes the authority's certificate and key in DIR (self-signed, extended key usage
# timeStamping, critical), starts test/release/timestamp_authority.py (openssl ts behind a small
# HTTP server) on a free port, runs COMMAND with SIGN_TIMESTAMP_URL set to the authority's address
# and SIGN_TIMESTAMP_CA to its certificate, then stops the server, whatever COMMAND answered.
# Usage: with_timestamp_authority.sh DIR COMMAND [ARG...]
set -u
[ $# -ge 2 ] || { echo "usage: $0 DIR COMMAND [ARG...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
shift
mkdir -p "$dir" && dir=$(cd "$dir" && pwd) || exit 1

"$here/throwaway_certificate.sh" timestamping "/CN=QELALTF throwaway timestamp authority" \
  "$dir/tsa-key.pem" "$dir/tsa-cert.pem" || exit 1
echo 01 >"$dir/serial"
cat >"$dir/tsa.cnf" <<CONFIG
[ tsa ]
default_tsa = local_tsa
[ local_tsa ]
serial = $dir/serial
crypto_device = builtin
signer_cert = $dir/tsa-cert.pem
signer_key = $dir/tsa-key.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CONFIG

rm -f "$dir/port"
python3 "$here/timestamp_authority.py" "$dir/tsa.cnf" "$dir/port" 2>"$dir/server.log" &
server=$!
stop() { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; }
trap stop EXIT
for _ in $(seq 1 100); do
  [ -s "$dir/port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[ -s "$dir/port" ] || { echo "timestamp authority: the server did not start: $(cat "$dir/server.log")" >&2; exit 1; }

export SIGN_TIMESTAMP_URL=http://127.0.0.1:$(cat "$dir/port")/ SIGN_TIMESTAMP_CA=$dir/tsa-cert.pem
echo "timestamp authority: $SIGN_TIMESTAMP_URL (certificate $SIGN_TIMESTAMP_CA)"
"$@"
