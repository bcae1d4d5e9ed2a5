#!/usr/bin/python3
"""Writes the fuzzers' seed corpus: valid WSJT-X protocol datagrams of the kinds the engine link
sees, plus a few edge shapes, encoded here independently of the C++ builder (Qt QDataStream,
big-endian); and configuration files of the shapes operators write. Run from anywhere; writes
fuzz/corpus/<target>/."""
import os
import struct

MAGIC = 0xADBCCBDA


def utf8(s):
    if s is None:
        return struct.pack(">I", 0xFFFFFFFF)
    b = s.encode("utf-8")
    return struct.pack(">I", len(b)) + b


def header(mtype, ident, schema=3):
    return struct.pack(">III", MAGIC, schema, mtype) + utf8(ident)


def datetime(jday, ms, timespec=1, offset=0):
    out = struct.pack(">qIB", jday, ms, timespec)
    if timespec == 2:
        out += struct.pack(">i", offset)
    return out


def heartbeat(ident):
    return header(0, ident) + struct.pack(">I", 3) + utf8("2.6.1") + utf8("")


def status(ident, de_call="K1ABC", de_grid="FN42"):
    return (header(1, ident) + struct.pack(">Q", 14074000) + utf8("FT8") + utf8("") + utf8("") + utf8("FT8")
            + struct.pack(">BBBII", 0, 0, 1, 1500, 1500) + utf8(de_call) + utf8(de_grid) + utf8("")
            + struct.pack(">B", 0) + utf8("") + struct.pack(">BBII", 0, 0, 0xFFFFFFFF, 15) + utf8("Default"))


def decode(ident, message="CQ DL1XYZ JO62"):
    return (header(2, ident) + struct.pack(">BIidI", 1, 43215000, -12, 0.2, 1234)
            + utf8("~") + utf8(message) + struct.pack(">BB", 0, 0))


def reply(ident):
    return (header(4, ident) + struct.pack(">Iid", 43215000, -12, 0.2) + struct.pack(">I", 1234) + utf8("~")
            + utf8("CQ DL1XYZ JO62") + struct.pack(">BB", 0, 0))


def logged(ident, timespec=1, my_call="K1ABC", operator=""):
    jd = 2461042  # 2026-01-01
    return (header(5, ident) + datetime(jd, 43260000, timespec, 3600) + utf8("DL1XYZ") + utf8("JO62")
            + struct.pack(">Q", 14074000) + utf8("FT8") + utf8("-10") + utf8("-12") + utf8("50") + utf8("")
            + utf8(None) + datetime(jd, 43200000, timespec, 3600) + utf8(operator) + utf8(my_call) + utf8("FN42")
            + utf8("") + utf8(""))


def configure(ident):
    return (header(15, ident) + utf8("FT8") + struct.pack(">I", 0xFFFFFFFF) + utf8("") + struct.pack(">BII", 0, 15, 1500)
            + utf8("") + utf8("") + struct.pack(">B", 0))


SEEDS = {
    "heartbeat_wsjtx": heartbeat("WSJT-X"),
    "heartbeat_jtdx": heartbeat("JTDX"),
    "status_wsjtx": status("WSJT-X"),
    "status_mshv_blank_call": status("MSHV", de_call="  K1ABC "),
    "status_null_id": status(None),
    "status_header_only": header(1, "WSJT-X")[:12],
    "decode_jtdx": decode("JTDX"),
    "reply_wsjtx": reply("WSJT-X"),
    "logged_utc": logged("WSJT-X"),
    "logged_offset": logged("JTDX", timespec=2),
    "logged_operator": logged("WSJT-X - K1ABC", my_call="", operator="K1OP"),
    "configure": configure("WSJT-X"),
    "clear_null_id": header(3, None),
    "empty_id": header(2, ""),
    "short_magic": struct.pack(">IH", MAGIC, 0),
    "unknown_type": header(99, "MSHV") + b"\x01\x02",
    "utf8_id": heartbeat("JTDX Zürich ✓"),
}


YAML_SEEDS = {
    "config": r"""# FT8Commander settings
ft8ctrl:
  my_call: K1ABC
  my_grid: FN42
  wsjt_ip: 127.0.0.1
  wsjt_port: 2238
  min_db: -20
  max_tries: 3
  follow_frequency: false
  tx_power: 50.5
  cqcalls:
  - CQ
  - CQ DX
  BlackList: []
  comment: ~
""",
    "anchors_merge": r"""base: &b {a: 1, b: [x, y], c: null}
child:
  <<: *b
  b: 'quoted ''text'''
  d: "esc\t\u00e9\N"
list: [*b, *b]
""",
    "scalars": r"""ints: [0, -17, 0x1F, 0o17, 1_000, 12345678901234567890123]
floats: [1.5, -.inf, .NaN, 6.02e+23, 1_0.5]
bools: [yes, No, on, OFF, true]
dates: [2026-01-01, 2026-01-01 12:00:00Z]
empty: ''
tilde: ~
""",
    "block_scalars": r"""literal: |
  line one
    indented
folded: >-
  folded
  text

keep: |+
  kept

""",
    "nested": r"""- a:
  - b:
      c: [1, {d: e}]
- ? complex key
  : value
- !!str 123
""",
}


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for target in ("fuzz_message_codec", "fuzz_client_id"):
        folder = os.path.join(top, "fuzz", "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in SEEDS.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    folder = os.path.join(top, "fuzz", "corpus", "fuzz_yaml")
    os.makedirs(folder, exist_ok=True)
    for name, text in YAML_SEEDS.items():
        with open(os.path.join(folder, name + ".yaml"), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
