#!/usr/bin/env python3
"""Writes a small GGUF version 3 file: a few metadata pairs and one F32 tensor.

Usage: make_gguf.py OUT [ARCHITECTURE]
"""
import struct
import sys

GGUF_TYPE_UINT32 = 4
GGUF_TYPE_STRING = 8
GGML_TYPE_F32 = 0
ALIGNMENT = 32


def gguf_string(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def kv(key, vtype, value):
    out = gguf_string(key) + struct.pack("<I", vtype)
    if vtype == GGUF_TYPE_STRING:
        return out + gguf_string(value)
    if vtype == GGUF_TYPE_UINT32:
        return out + struct.pack("<I", value)
    raise ValueError(vtype)


def main():
    out = sys.argv[1]
    arch = sys.argv[2] if len(sys.argv) > 2 else "llama"
    dims = (8, 4)
    metadata = [
        kv("general.architecture", GGUF_TYPE_STRING, arch),
        kv("general.name", GGUF_TYPE_STRING, "tiny test model"),
        kv("general.alignment", GGUF_TYPE_UINT32, ALIGNMENT),
        kv(arch + ".context_length", GGUF_TYPE_UINT32, 128),
        kv(arch + ".embedding_length", GGUF_TYPE_UINT32, dims[0]),
        kv(arch + ".block_count", GGUF_TYPE_UINT32, 1),
    ]
    tensor_info = gguf_string("token_embd.weight") + struct.pack("<I", len(dims))
    tensor_info += b"".join(struct.pack("<Q", d) for d in dims)
    tensor_info += struct.pack("<IQ", GGML_TYPE_F32, 0)  # type, offset within the data section

    data = bytearray(b"GGUF")
    data += struct.pack("<IQQ", 3, 1, len(metadata))
    for m in metadata:
        data += m
    data += tensor_info
    data += b"\0" * (-len(data) % ALIGNMENT)
    count = dims[0] * dims[1]
    data += struct.pack("<%df" % count, *[i / count for i in range(count)])
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
