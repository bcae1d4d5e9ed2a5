"""The WSJT-X UDP message protocol: the messages this engine reads and the two it sends.

Every datagram: quint32 magic 0xADBCCBDA, quint32 schema, quint32 type, utf8 id, then the
fields, all big-endian as Qt's QDataStream writes them. A utf8 is a quint32 byte count (0xFFFFFFFF
for a null string) and the bytes.
"""

import datetime
import struct

MAGIC = 0xADBCCBDA

HEARTBEAT, STATUS, DECODE, CLEAR, REPLY, QSO_LOGGED, CLOSE, REPLAY, HALT_TX = range(9)


class ProtocolError(ValueError):
    pass


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def _take(self, fmt):
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            raise ProtocolError("datagram ends inside a field")
        (value,) = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return value

    def u8(self):
        return self._take(">B")

    def boolean(self):
        return self._take(">B") != 0

    def u32(self):
        return self._take(">I")

    def i32(self):
        return self._take(">i")

    def u64(self):
        return self._take(">Q")

    def i64(self):
        return self._take(">q")

    def f64(self):
        return self._take(">d")

    def utf8(self):
        n = self.u32()
        if n == 0xFFFFFFFF:
            return None
        if self.pos + n > len(self.data):
            raise ProtocolError("datagram ends inside a text")
        raw = self.data[self.pos:self.pos + n]
        self.pos += n
        return raw.decode("utf-8", errors="replace")

    def datetime(self):
        day = self.i64()
        msecs = self.u32()
        spec = self.u8()
        if spec == 2:
            self.i32()
        try:
            date = datetime.date.fromordinal(day - 1721425)
            return datetime.datetime(date.year, date.month, date.day) + datetime.timedelta(milliseconds=msecs)
        except (ValueError, OverflowError):
            return None


def parse_header(data):
    """(schema, type, id, reader positioned at the fields); raises ProtocolError."""
    r = _Reader(data)
    if r.u32() != MAGIC:
        raise ProtocolError("not a WSJT-X datagram")
    schema = r.u32()
    kind = r.u32()
    client_id = r.utf8() or ""
    return schema, kind, client_id, r


def parse(data):
    """Returns (schema, type, id, fields) for a datagram, or raises ProtocolError. `fields` is a
    dict for the message types read here and empty for the others."""
    schema, kind, client_id, r = parse_header(data)
    return schema, kind, client_id, parse_fields(kind, r)


def parse_fields(kind, r):
    fields = {}
    if kind == STATUS:
        fields["dial_frequency"] = r.u64()
        fields["mode"] = r.utf8() or ""
        fields["dx_call"] = r.utf8() or ""
        fields["report"] = r.utf8() or ""
        fields["tx_mode"] = r.utf8() or ""
        fields["tx_enabled"] = r.boolean()
        fields["transmitting"] = r.boolean()
        fields["decoding"] = r.boolean()
        fields["rx_df"] = r.u32()
        fields["tx_df"] = r.u32()
        fields["de_call"] = r.utf8() or ""
        fields["de_grid"] = r.utf8() or ""
    elif kind == DECODE:
        fields["new"] = r.boolean()
        fields["time"] = r.u32()
        fields["snr"] = r.i32()
        fields["delta_time"] = r.f64()
        fields["delta_frequency"] = r.u32()
        fields["mode"] = r.utf8() or ""
        fields["message"] = r.utf8() or ""
        fields["low_confidence"] = r.boolean()
        fields["off_air"] = r.boolean()
    elif kind == QSO_LOGGED:
        fields["date_time_off"] = r.datetime()
        fields["dx_call"] = r.utf8() or ""
        fields["dx_grid"] = r.utf8() or ""
        fields["tx_frequency"] = r.u64()
        fields["mode"] = r.utf8() or ""
        fields["report_sent"] = r.utf8() or ""
        fields["report_received"] = r.utf8() or ""
        fields["tx_power"] = r.utf8() or ""
        fields["comments"] = r.utf8() or ""
        fields["name"] = r.utf8() or ""
        fields["date_time_on"] = r.datetime()
    return fields


def _utf8(text):
    raw = text.encode("utf-8")
    return struct.pack(">I", len(raw)) + raw


def _header(schema, kind, client_id):
    return struct.pack(">III", MAGIC, schema, kind) + _utf8(client_id)


def reply(schema, client_id, decode, modifiers=0):
    """Reply (type 4): asks the engine to answer the station of a Decode, as a double-click on
    the decoded line does."""
    return (_header(schema, REPLY, client_id)
            + struct.pack(">Iid", decode["time"], decode["snr"], decode["delta_time"])
            + struct.pack(">I", decode["delta_frequency"])
            + _utf8(decode["mode"]) + _utf8(decode["message"])
            + struct.pack(">BB", 1 if decode["low_confidence"] else 0, modifiers))


def halt_tx(schema, client_id, auto_only=False):
    """Halt Tx (type 8)."""
    return _header(schema, HALT_TX, client_id) + struct.pack(">B", 1 if auto_only else 0)
