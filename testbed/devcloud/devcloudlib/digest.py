"""The connector's digest and text encodings, reproduced bit for bit.

The change hashes ("capsHash", the "__cp__tagshash" tag) and the e-mail print register key are made with
the connector's own MD5 routines, which run the classic MD5 steps on 64-bit words. The values differ from
standard MD5, so hashlib cannot stand in for it.
"""

import base64

_MASK = (1 << 64) - 1

_INIT = (0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476)

# Per round, in the order of RFC 1321: the message word of each step, the constants, the four shifts.
_ROUND_TABLE = (
    ([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
     [0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821],
     [7, 12, 17, 22]),
    ([1, 6, 11, 0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12],
     [0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a],
     [5, 9, 14, 20]),
    ([5, 8, 11, 14, 1, 4, 7, 10, 13, 0, 3, 6, 9, 12, 15, 2],
     [0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665],
     [4, 11, 16, 23]),
    ([0, 7, 14, 5, 12, 3, 10, 1, 8, 15, 6, 13, 4, 11, 2, 9],
     [0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391],
     [6, 10, 15, 21]),
)

# (function, message word, constant, shift) for the 64 steps.
_ROUNDS = [(fn, k, c, s)
           for fn, (order, consts, shifts) in enumerate(_ROUND_TABLE)
           for k, c, s in zip(order, consts, shifts * 4)]


def _f(x, y, z):
    return z ^ (x & (y ^ z))


def _g(x, y, z):
    return _f(z, x, y)


def _h(x, y, z):
    return x ^ y ^ z


def _i(x, y, z):
    return y ^ (x | (~z & _MASK))


_FUNCS = (_f, _g, _h, _i)


class _Md5Context:
    def __init__(self):
        self.buf = list(_INIT)
        self.bits = [0, 0]
        self.area = bytearray(128)

    def _transform(self):
        x = [int.from_bytes(self.area[8 * k:8 * k + 8], "little") for k in range(16)]
        w = list(self.buf)  # a, b, c, d
        for step, (fn, k, const, shift) in enumerate(_ROUNDS):
            # The working word rotates through (a, b, c, d), (d, a, b, c), (c, d, a, b), (b, c, d, a).
            ia = (-step) % 4
            ib, ic, id_ = (ia + 1) % 4, (ia + 2) % 4, (ia + 3) % 4
            v = (w[ia] + _FUNCS[fn](w[ib], w[ic], w[id_]) + x[k] + const) & _MASK
            v = ((v << shift) & _MASK) | (v >> (32 - shift))
            w[ia] = (v + w[ib]) & _MASK
        for n in range(4):
            self.buf[n] = (self.buf[n] + w[n]) & _MASK

    def update(self, data):
        length = len(data)
        t = self.bits[0]
        self.bits[0] = (t + 8 * length) & _MASK
        if self.bits[0] < t:
            self.bits[1] = (self.bits[1] + 1) & _MASK
        self.bits[1] = (self.bits[1] + (length >> 29)) & _MASK
        k = (t // 8) % 64
        pos = 0
        if k:
            room = 64 - k
            if length < room:
                self.area[k:k + length] = data
                return
            self.area[k:64] = data[:room]
            self._transform()
            pos = room
        while length - pos >= 64:
            self.area[0:64] = data[pos:pos + 64]
            self._transform()
            pos += 64
        rest = length - pos
        self.area[0:rest] = data[pos:]

    def final(self):
        k = (self.bits[0] // 8) % 64
        self.area[k] = 0x80
        n = 63 - k
        if n > 7:
            self.area[k + 1:56] = bytes(55 - k)
        else:
            self.area[k + 1:64] = bytes(63 - k)
            self._transform()
            self.area[0:56] = bytes(56)
        self.area[112:120] = self.bits[0].to_bytes(8, "little")
        self.area[120:128] = self.bits[1].to_bytes(8, "little")
        self._transform()
        return self.buf[0].to_bytes(8, "little") + self.buf[1].to_bytes(8, "little")


def md5_variant(text):
    """32 lower-case hex digits of the connector's MD5 variant of text (str as UTF-8, or bytes)."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    ctx = _Md5Context()
    ctx.update(bytes(text))
    return ctx.final().hex()


def base64_encode(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return base64.b64encode(data).decode("ascii")


def ascii85_encode(data):
    """Ascii85 with the "<~" and "~>" marks and lines of at most 75 characters."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    if not data:
        return ""
    out = []
    column = [0]

    def append_char(ch):
        out.append(ch)
        column[0] += 1
        if column[0] > 74:
            column[0] = 0
            out.append("\n")

    def append_string(mark):
        if column[0] + len(mark) > 75:
            out.append("\n")
            column[0] = len(mark)
        else:
            column[0] += len(mark)
        out.append(mark)

    def encode_block(count, value):
        digits = []
        for _ in range(5):
            digits.append(chr(value % 85 + 33))
            value //= 85
        for ch in digits[::-1][:count]:
            append_char(ch)

    append_string("<~")
    full = len(data) - len(data) % 4
    for pos in range(0, full, 4):
        value = int.from_bytes(data[pos:pos + 4], "big")
        if value == 0:
            append_char("z")
        else:
            encode_block(5, value)
    rest = len(data) - full
    if rest:
        value = int.from_bytes(data[full:] + bytes(4 - rest), "big")
        encode_block(rest + 1, value)
    append_string("~>")
    return "".join(out)


def retrieve_key(register_key):
    """The e-mail print retrieve key that belongs to a register key."""
    return base64_encode(register_key)


def delete_key(register_key):
    """The e-mail print delete key that belongs to a register key."""
    return ascii85_encode(register_key)


def tags_hash(tags):
    """The tags hash over a mapping of tag name to value, names in byte order."""
    items = sorted(((k.encode("utf-8"), v.encode("utf-8")) for k, v in tags.items()))
    return md5_variant(b"".join(k + v for k, v in items))
