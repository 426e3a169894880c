#!/usr/bin/python3
"""Writes tests/crypto_vectors.json: the cloud formats computed by an independent implementation
(Debian's python3-cryptography), so the C++ tests compare against something other than
themselves. Run by hand after a format change, never in CI:

    /usr/bin/python3 app/cloud/tools/gen_crypto_vectors.py

Every input is fixed, so a second run writes the same file. Labels are fixed test values, not
the build's: the tests show separately that the public forms use the build's values.
"""
import base64
import hashlib
import hmac
import json
import pathlib

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "crypto_vectors.json"

LABELS = {
    "dedup": "Vector test dedup label1",                        # 24
    "sessionAad": "Vector test session file AAD label, fixed 1",  # 43
    "vaultText": "Vector test vault text 1",                    # 24
    "vaultPurpose": "vault-test1",                              # 11
}
assert [len(LABELS[k]) for k in ("dedup", "sessionAad", "vaultText", "vaultPurpose")] == [24, 43, 24, 11]

SESSION_MAGIC = b"QNMACS01"


def seq(length, start):
    return bytes((start + 7 * i) % 256 for i in range(length))


def pattern(seed, length):
    """Deterministic binary bytes: SHA-256 of the seed and a 4-byte big-endian block counter."""
    out = bytearray()
    block = 0
    while len(out) < length:
        out += hashlib.sha256(seed.encode() + block.to_bytes(4, "big")).digest()
        block += 1
    return bytes(out[:length])


def b64(data):
    return base64.b64encode(data).decode()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


PAIRING_LABELS = {
    "request": "TEST-REQUEST-LABEL-26CHARS",
    "rpcKey": "TEST-RPCKEY-LABEL-26-CHARS",
    "environment": "test-project-00000000000000:br-test-000000:v1",
}
assert [len(PAIRING_LABELS[k]) for k in ("request", "rpcKey")] == [26, 26]
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def pairing_vectors():
    """Signed requests: the P-256 point of a signing secret, its request key, canonical texts and MACs."""
    def public_point(d):
        key = ec.derive_private_key(d, ec.SECP256R1())
        return b64url(key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint))

    def request_key(secret):
        return hashlib.sha256(PAIRING_LABELS["rpcKey"].encode() + b"\0" + secret).digest()

    def canonical(path, time, nonce, raw):
        return compact([PAIRING_LABELS["request"], PAIRING_LABELS["environment"], path, time, nonce,
                        hashlib.sha256(raw.encode()).hexdigest()])

    secret = base64.urlsafe_b64decode("HjK3bisuYieeOcjLsmcPeC-MpgFEngbNFk1RUm3GRR8=")
    key = request_key(secret)
    requests = []
    for path, time, nonce_bytes, raw in (
            ("/pair/state", 1700000000000, bytes(range(32)), '{"id":"AAAA","side":"desktop"}'),
            ("/grant/data", 1800000000123, seq(32, 9),
             '{"action":"head","channel":"sync","data":{},"id":"AAAA","token":"BBBB"}'),
            ("/pair/create", -5, seq(32, 200), '{"text":"剪贴板 \\"x\\"\\n"}'),
            ("/pair/key", 1700000000000, seq(32, 1), "{}")):
        nonce = b64url(nonce_bytes)
        text = canonical(path, time, nonce, raw)
        requests.append({"path": path, "time": time, "nonce": nonce, "raw": raw, "canonical": text,
                         "mac": b64url(hmac.new(key, text.encode(), hashlib.sha256).digest())})
    scalars = []
    for name, d in (("one", 1), ("orderMinusOne", P256_ORDER - 1), ("vector", int.from_bytes(secret, "big"))):
        scalars.append({"name": name, "secret": b64url(d.to_bytes(32, "big")), "point": public_point(d)})
    return {"labels": PAIRING_LABELS, "secret": b64url(secret), "point": public_point(int.from_bytes(secret, "big")),
            "requestKey": b64url(key), "requests": requests, "scalars": scalars,
            "invalidScalars": [b64url(v.to_bytes(32, "big")) for v in (0, P256_ORDER, 2 ** 256 - 1)]}


def content_token(label, key, first, second, third):
    message = label.encode() + b"\0" + first.encode() + b"\0" + second.encode() + b"\0" + third.encode()
    return hmac.new(key, message, hashlib.sha256).hexdigest()


def envelope(key, nonce, plaintext, aad):
    sealed = AESGCM(key).encrypt(nonce, plaintext, aad.encode())
    return compact({"v": 1, "nonce": b64(nonce), "ciphertext": b64(sealed)})


def aad_text(environment, owner, purpose):
    return environment + ":" + owner + ":" + purpose


def main():
    key_a = seq(32, 1)
    key_b = seq(32, 200)
    token_cases = [
        (key_a, "env:v1", "owner-1", "a" * 64),
        (key_a, "xy", "z", ""),
        (key_a, "x", "yz", ""),
        (key_b, "xy", "z", ""),
        (key_a, "", "", ""),
        (b"", "", "", ""),
        (key_a, "环境", "所有者", "内容"),
    ]
    content_tokens = [
        {"keyHex": k.hex(), "first": f, "second": s, "third": t,
         "token": content_token(LABELS["dedup"], k, f, s, t)}
        for k, f, s, t in token_cases
    ]

    recovery = seq(32, 9)
    recovery_text = b64url(recovery)
    other_text = b64url(seq(32, 77))
    environment = "vector-project-00000000001:br-vector-00001:v1"
    assert len(environment) == 45
    owner = "owner-0001"

    envelope_cases = [
        ("text", "6f7d1a2b3c4d5e6f70819203", "upload-1", "剪贴板内容 text".encode()),
        ("empty", "000102030405060708090a0b", "device:dev-1", b""),
        ("oneByte", "ffffffffffffffffffffffff", "origin:f", b"\x00"),
        ("binary", "0a0b0c0d0e0f101112131415", "meta:a:b", seq(300, 3)),
    ]
    envelopes = []
    for name, nonce_hex, purpose, plaintext in envelope_cases:
        aad = aad_text(environment, owner, purpose)
        envelopes.append({"name": name, "key": recovery_text, "nonceHex": nonce_hex, "aad": aad,
                          "plaintextHex": plaintext.hex(),
                          "envelope": envelope(recovery, bytes.fromhex(nonce_hex), plaintext, aad)})

    large_nonce = "1112131415161718191a1b1c"
    large_aad = aad_text(environment, owner, "upload-large")
    large_plain = pattern("large plaintext", 1048576)
    large_text = envelope(recovery, bytes.fromhex(large_nonce), large_plain, large_aad)
    large = {"key": recovery_text, "nonceHex": large_nonce, "aad": large_aad,
             "plaintextSeed": "large plaintext", "plaintextLength": len(large_plain),
             "envelopeLength": len(large_text),
             "envelopeSha256": hashlib.sha256(large_text.encode()).hexdigest()}

    vault_nonce = "a1a2a3a4a5a6a7a8a9aaabac"
    vault_aad = aad_text(environment, owner, LABELS["vaultPurpose"])
    vault = {"key": recovery_text, "environment": environment, "owner": owner, "nonceHex": vault_nonce,
             "envelope": envelope(recovery, bytes.fromhex(vault_nonce), LABELS["vaultText"].encode(), vault_aad)}

    wrapping = seq(32, 55)
    plain = {"cookie": "qn.session_token=abc.DEF-123", "owner": "9b2f0c5e-owner", "email": "user@example.com",
             "key": recovery_text, "enabled": True, "device": "3f0c7a2e-1b4d-4e5f-8a6b-7c8d9e0f1a2b",
             "environment": environment, "temporary": None}
    granted = {"cookie": "", "owner": "9b2f0c5e-owner", "email": "临时授权连接", "key": other_text,
               "enabled": True, "device": "3f0c7a2e-1b4d-4e5f-8a6b-7c8d9e0f1a2b", "environment": environment,
               "temporary": {"id": b64url(seq(32, 5)), "token": b64url(seq(32, 6)),
                             "signingSecret": b64url(seq(32, 8)), "expiresAt": 1767225600000,
                             "transportVersion": 2}}
    logged_out = {"cookie": "", "owner": "", "email": "", "key": None, "enabled": False,
                  "device": "3f0c7a2e-1b4d-4e5f-8a6b-7c8d9e0f1a2b", "environment": environment,
                  "temporary": None}
    session_files = []
    for name, nonce_hex, secrets in (("signedIn", "202122232425262728292a2b", plain),
                                     ("grant", "303132333435363738393a3b", granted),
                                     ("loggedOut", "404142434445464748494a4b", logged_out)):
        text = compact(secrets)
        sealed = AESGCM(wrapping).encrypt(bytes.fromhex(nonce_hex), text.encode(), LABELS["sessionAad"].encode())
        session_files.append({"name": name, "keyHex": wrapping.hex(), "nonceHex": nonce_hex,
                              "label": LABELS["sessionAad"], "secrets": secrets, "plaintext": text,
                              "fileHex": (SESSION_MAGIC + bytes.fromhex(nonce_hex) + sealed).hex()})

    vectors = {
        "generator": "app/cloud/tools/gen_crypto_vectors.py (python3-cryptography)",
        "labels": LABELS,
        "contentTokens": content_tokens,
        "recoveryKey": {"text": recovery_text, "bytesHex": recovery.hex(), "other": other_text},
        "envelopes": envelopes,
        "largeEnvelope": large,
        "vaultCheck": vault,
        "sessionFiles": session_files,
        "pairing": pairing_vectors(),
    }
    OUT.write_text(json.dumps(vectors, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    print("wrote", OUT)


if __name__ == "__main__":
    main()
