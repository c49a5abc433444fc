#!/usr/bin/python3
# Compares our stream cipher with the openssl program for many random keys and key positions:
# the key stream must equal AES-128-ECB without padding over the counter blocks (the IV as a
# little-endian 128-bit number plus the block number), and our 4-byte GMAC must be the start of
# the AES-128-GCM GMAC with the IV plus key position / 16.
# Usage: gkcrypt_openssl_check.py <path to gkcrypt_tool> [rounds]
import os
import random
import subprocess
import sys
import tempfile


def le_add(iv: bytes, n: int) -> bytes:
    return ((int.from_bytes(iv, "little") + n) % (1 << 128)).to_bytes(16, "little")


def run(args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=True, timeout=30).stdout


def openssl_key_stream(key: bytes, iv: bytes, pos: int, size: int) -> bytes:
    first, last = pos // 16, (pos + size - 1) // 16
    blocks = b"".join(le_add(iv, b) for b in range(first, last + 1))
    out = run(["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key.hex()], blocks)
    off = pos % 16
    return out[off:off + size]


def openssl_gmac(key: bytes, iv: bytes, data: bytes) -> bytes:
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = run(["openssl", "mac", "-cipher", "AES-128-GCM", "-macopt", "hexkey:" + key.hex(),
                   "-macopt", "hexiv:" + iv.hex(), "-in", f.name, "GMAC"])
    return bytes.fromhex(out.decode().strip())


def main():
    tool = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    rng = random.Random(int.from_bytes(os.urandom(8), "little"))
    failures = 0
    for r in range(rounds):
        key = rng.randbytes(16)
        # Every few rounds an IV that carries across its 64-bit halves and the 128-bit end.
        iv = [rng.randbytes(16), b"\xff" * 16, b"\xff" * 8 + rng.randbytes(8)][r % 3 if r < 6 else 0]
        pos = rng.choice([0, 1, 15, 16, rng.randrange(1 << 20), rng.randrange(1 << 48)])
        size = rng.choice([1, 16, 17, 1400, rng.randrange(1, 5000)])
        ours = bytes.fromhex(run([tool, "keystream", key.hex(), iv.hex(), str(pos), str(size)])
                             .decode().strip())
        theirs = openssl_key_stream(key, iv, pos, size)
        if ours != theirs:
            failures += 1
            print(f"key stream differs: key {key.hex()} iv {iv.hex()} pos {pos} size {size}")

        data = rng.randbytes(rng.choice([0, 1, 16, 29, 1400]))
        gmac_key_hex, gmac_hex = run([tool, "gmac", key.hex(), iv.hex(), str(pos), data.hex()]) \
            .decode().split()
        want = openssl_gmac(bytes.fromhex(gmac_key_hex), le_add(iv, pos // 16), data)[:4]
        if bytes.fromhex(gmac_hex) != want:
            failures += 1
            print(f"GMAC differs: key {key.hex()} iv {iv.hex()} pos {pos} data {data.hex()}")
    print(f"{rounds} rounds, {failures} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
