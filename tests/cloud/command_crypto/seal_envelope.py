#!/usr/bin/python3
"""Independent sealer of station command envelopes, for the station's tests.

Reads one JSON request from the file named by the first argument and writes
one JSON answer to standard output.

  {"mode": "seal", "public_key": <base64url SEC1 point>,
   "items": [{"fields": {company_id, station_id, branch_id, operation,
                         adapter_id, nonce, expires_at},
              "payload": <plaintext text>,
              "salt_len": 16, "compressed": false,
              "ephemeral_private": <hex scalar, optional>,
              "salt": <base64url, optional>, "iv": <base64url, optional>}]}
  -> {"envelopes": [{version, ephemeral_public_key, salt, iv, ciphertext}],
      "aad": [<authenticated data text>]}

  {"mode": "check_public", "public_key": <base64url>, "private_key": <base64url>}
  -> {"loads": true, "matches": <bool>}
"""

import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = b"zelmorant-station-command-v1"
FIELD_ORDER = ("company_id", "station_id", "branch_id", "operation",
               "adapter_id", "nonce", "expires_at")


def b64u_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64u_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def authenticated_data(fields):
    ordered = {key: fields[key] for key in FIELD_ORDER}
    return json.dumps(ordered, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def seal(station_public, item):
    if "ephemeral_private" in item:
        ephemeral = ec.derive_private_key(int(item["ephemeral_private"], 16), ec.SECP256R1())
    else:
        ephemeral = ec.generate_private_key(ec.SECP256R1())
    shared = ephemeral.exchange(ec.ECDH(), station_public)
    salt = b64u_decode(item["salt"]) if "salt" in item else os.urandom(item.get("salt_len", 16))
    iv = b64u_decode(item["iv"]) if "iv" in item else os.urandom(12)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=LABEL).derive(shared)
    aad = authenticated_data(item["fields"])
    ciphertext = AESGCM(key).encrypt(iv, item["payload"].encode("utf-8"), aad)
    point_format = (serialization.PublicFormat.CompressedPoint if item.get("compressed")
                    else serialization.PublicFormat.UncompressedPoint)
    ephemeral_public = ephemeral.public_key().public_bytes(serialization.Encoding.X962, point_format)
    envelope = {
        "version": 1,
        "ephemeral_public_key": b64u_encode(ephemeral_public),
        "salt": b64u_encode(salt),
        "iv": b64u_encode(iv),
        "ciphertext": b64u_encode(ciphertext),
    }
    return envelope, aad.decode("utf-8")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    station_public = ec.EllipticCurvePublicKey.from_encoded_point(
        ec.SECP256R1(), b64u_decode(request["public_key"]))
    if request["mode"] == "seal":
        sealed = [seal(station_public, item) for item in request["items"]]
        answer = {"envelopes": [s[0] for s in sealed], "aad": [s[1] for s in sealed]}
    elif request["mode"] == "check_public":
        scalar = int.from_bytes(b64u_decode(request["private_key"]), "big")
        derived = ec.derive_private_key(scalar, ec.SECP256R1()).public_key()
        raw = serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint
        answer = {"loads": True,
                  "matches": derived.public_bytes(*raw) == station_public.public_bytes(*raw)}
    else:
        raise SystemExit("unknown mode")
    json.dump(answer, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
