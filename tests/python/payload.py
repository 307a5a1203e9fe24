"""Writers of the binary payloads a peer server sends (EDN values and datom
lists), written from the byte format alone so that the scripted server's
answers do not come from the system's own codec. Values are given as small
tagged tuples so that every wire variant can be spelled out:

    ("nil",) ("bool", b) ("long", n) ("double", x) ("kw", "a/b") ("str", s)
    ("sym", s) ("list", [...]) ("vec", [...]) ("map", [(k, v), ...])
    ("set", [...]) ("tagged", tag, value)

Datom values use the value tags: ("bool", b) ("long", n) ("double", x)
("inst", ms) ("uuid", int) ("kw", text) ("str", s) ("bytes", b) ("ref", e)
("sealed", class_id, epoch, vtype, body).
"""

from __future__ import annotations

import struct


class Writer:
    def __init__(self) -> None:
        self.out = bytearray()
        self.texts: dict[str, int] = {}

    def u64(self, n: int) -> None:
        assert 0 <= n < 1 << 64
        while True:
            b = n & 0x7F
            n >>= 7
            if n:
                self.out.append(b | 0x80)
            else:
                self.out.append(b)
                return

    def i64(self, n: int) -> None:
        self.u64(((n << 1) ^ (n >> 63)) & ((1 << 64) - 1))

    def f64(self, x: float) -> None:
        (bits,) = struct.unpack(">Q", struct.pack(">d", x))
        bits = bits | (1 << 63) if not bits >> 63 else ~bits & ((1 << 64) - 1)
        self.out += struct.pack(">Q", bits)

    def text(self, s: str) -> None:
        if s in self.texts:
            self.u64(self.texts[s])
            return
        data = s.encode()
        self.texts[s] = len(self.texts) + 1
        self.u64(0)
        self.u64(len(data))
        self.out += data

    def edn(self, v: tuple) -> None:
        kind = v[0]
        if kind == "nil":
            self.out.append(0x00)
        elif kind == "bool":
            self.out += bytes([0x10, 1 if v[1] else 0])
        elif kind == "long":
            self.out.append(0x20)
            self.i64(v[1])
        elif kind == "double":
            self.out.append(0x30)
            self.f64(v[1])
        elif kind in ("kw", "str", "sym"):
            self.out.append({"kw": 0x61, "str": 0x71, "sym": 0xA5}[kind])
            self.text(v[1])
        elif kind in ("list", "vec", "set"):
            self.out.append({"list": 0xA0, "vec": 0xA1, "set": 0xA3}[kind])
            self.u64(len(v[1]))
            for item in v[1]:
                self.edn(item)
        elif kind == "map":
            self.out.append(0xA2)
            self.u64(len(v[1]))
            for key, value in v[1]:
                self.edn(key)
                self.edn(value)
        elif kind == "tagged":
            self.out.append(0xA4)
            self.text(v[1])
            self.edn(v[2])
        else:
            raise ValueError(kind)

    def value(self, v: tuple) -> None:
        kind = v[0]
        if kind == "bool":
            self.out += bytes([0x10, 1 if v[1] else 0])
        elif kind == "long":
            self.out.append(0x20)
            self.i64(v[1])
        elif kind == "double":
            self.out.append(0x30)
            self.f64(v[1])
        elif kind == "inst":
            self.out.append(0x40)
            self.i64(v[1])
        elif kind == "uuid":
            self.out.append(0x50)
            self.out += v[1].to_bytes(16, "big")
        elif kind == "kw":
            self.out.append(0x61)
            self.text(v[1])
        elif kind == "str":
            self.out.append(0x71)
            self.text(v[1])
        elif kind == "bytes":
            self.out.append(0x81)
            self.u64(len(v[1]))
            self.out += v[1]
        elif kind == "ref":
            self.out.append(0x90)
            self.u64(v[1])
        elif kind == "sealed":
            _, class_id, epoch, vtype, body = v
            self.out.append(0xA6)
            self.out += class_id.to_bytes(8, "big") + epoch.to_bytes(4, "big") + bytes([vtype])
            self.u64(len(body))
            self.out += body
        else:
            raise ValueError(kind)


def edn_hex(v: tuple) -> str:
    w = Writer()
    w.edn(v)
    return w.out.hex()


def datoms_hex(datoms: list[tuple[int, int, int, bool, tuple]]) -> str:
    """(e, a, tx, added, value) rows as a datoms payload."""
    w = Writer()
    w.u64(len(datoms))
    for e, a, tx, added, value in datoms:
        w.u64(e)
        w.u64(a)
        w.u64(tx)
        w.out.append(1 if added else 0)
        w.value(value)
    return w.out.hex()
