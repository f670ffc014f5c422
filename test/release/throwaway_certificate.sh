#!/usr/bin/env bash
# A self-signed certificate and its key, made on the spot and valid for 30 days, for the checks that
# sign a release or timestamp its signatures: never one to ship a release with.
#   throwaway_certificate.sh signing|timestamping SUBJECT KEY CERT
# signing: extended key usage codeSigning, what osslsigncode signs with; timestamping: extended key
# usage timeStamping and key usage digitalSignature, both critical, as an RFC 3161 authority's must be.
set -u
[ $# -eq 4 ] || { echo "usage: $0 signing|timestamping SUBJECT KEY CERT" >&2; exit 2; }
purpose=$1 subject=$2 key=$3 cert=$4
case $purpose in
  signing) extensions=(-addext extendedKeyUsage=codeSigning) ;;
  timestamping) extensions=(-addext "extendedKeyUsage=critical,timeStamping" -addext "keyUsage=critical,digitalSignature") ;;
  *) echo "$0: '$purpose' is no purpose of a throwaway certificate: signing or timestamping" >&2; exit 2 ;;
esac
if ! made=$(openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "$subject" "${extensions[@]}" \
              -keyout "$key" -out "$cert" 2>&1); then
  echo "cannot make a throwaway $purpose certificate ($cert): $made" >&2
  exit 1
fi
