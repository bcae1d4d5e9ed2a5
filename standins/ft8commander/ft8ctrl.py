"""FT8Commander: a small auto-answer engine for WSJT-X.

Reads ft8ctrl.yaml from the working folder, listens for the WSJT-X UDP protocol on
ft8ctrl.wsjt_ip:wsjt_port, and answers CQ calls that pass the active call selector by sending the
engine a Reply, so the engine starts the contact. Contacts the engine logs are stored in the
SQLite table cqcalls of ft8ctrl.db_name with status 2.

Runs until terminated (SIGTERM or Ctrl-C).
"""

import logging
import os
import re
import signal
import socket
import sqlite3
import sys
import time

import yaml

import wsjtx
from DXEntity import DXCC

CONFIG_FILE = "ft8ctrl.yaml"
LOTW_USERS_FILE = "lotw_users.txt"
SELECTORS = ("Any", "CallSign", "Grid", "CQZone", "ITUZone", "Country", "Continent", "DXCC100", "Extra")
# Only these selectors have a "skip matching stations" form.
REVERSIBLE = ("CallSign", "Grid", "CQZone", "ITUZone", "Country", "Continent")
STATUS_CALLED = 1
STATUS_LOGGED = 2
# A batch of decodes ends when no datagram came for this long (or one of a new period arrived).
BATCH_IDLE = 0.3

GRID_RE = re.compile(r"^[A-R]{2}[0-9]{2}([a-x]{2})?$", re.IGNORECASE)
CALL_RE = re.compile(r"^(?=.*[0-9])(?=.*[A-Z])[A-Z0-9/]{3,}$", re.IGNORECASE)

log = logging.getLogger("ft8ctrl")


class LineFormatter(logging.Formatter):
    """"HH:MM:SS - ft8ctrl  <line>:<thread> - text"; warnings and errors carry their level name in
    the text so that a reader of the bare text still sees what it is."""

    def format(self, record):
        text = record.getMessage()
        if record.levelno >= logging.WARNING:
            text = "%s: %s" % (record.levelname, text)
        stamp = time.strftime("%H:%M:%S", time.gmtime(record.created))
        return "%s - %-8s %d:%s - %s" % (stamp, record.name, record.lineno, record.threadName, text)


class ConfigError(Exception):
    pass


def as_int(value, default):
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value)
    if isinstance(value, str):
        try:
            return int(value.strip())
        except ValueError:
            return default
    return default


def section(cfg, name):
    value = cfg.get(name)
    return value if isinstance(value, dict) else {}


def load_config(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            cfg = yaml.safe_load(f)
    except FileNotFoundError:
        raise ConfigError("Configuration file %s not found" % os.path.abspath(path))
    except (OSError, yaml.YAMLError, UnicodeDecodeError) as e:
        raise ConfigError("Cannot read %s: %s" % (path, str(e).replace("\n", " ")))
    if not isinstance(cfg, dict) or not isinstance(cfg.get("ft8ctrl"), dict):
        raise ConfigError("%s has no ft8ctrl section" % path)
    blacklist = cfg.get("BlackList")
    if not isinstance(blacklist, list) or len(blacklist) < 2:
        count = len(blacklist) if isinstance(blacklist, list) else 0
        raise ConfigError("The BlackList must hold at least two callsigns (it holds %d)" % count)
    selector = cfg["ft8ctrl"].get("call_selector")
    if isinstance(selector, list) and selector:
        selector = selector[0]
    if selector in (None, "", []):
        selector = "Any"
    if selector not in SELECTORS:
        raise ConfigError("Unknown selector %r in call_selector (known: %s)" % (selector, ", ".join(SELECTORS)))
    return cfg, str(selector)


def parse_cq(message):
    """(call, grid, tag) of a CQ message, or None. "CQ K1ABC FN42", "CQ POTA K1ABC FN42",
    "CQ DX K1ABC", "CQ K1ABC"."""
    tokens = message.split()
    if len(tokens) < 2 or tokens[0] != "CQ":
        return None
    rest = tokens[1:]
    grid = ""
    if len(rest) >= 2 and GRID_RE.match(rest[-1]) and rest[-1].upper() != "RR73":
        grid = rest[-1]
        rest = rest[:-1]
    tag = ""
    if len(rest) == 2:
        tag, rest = rest[0], rest[1:]
    if len(rest) != 1 or not CALL_RE.match(rest[0]):
        return None
    return rest[0], grid, tag


SQLITE_INTEGER_MIN, SQLITE_INTEGER_MAX = -(1 << 63), (1 << 63) - 1


def sqlite_integer(value):
    """A whole number as SQLite stores it: an INTEGER where one holds it, else its digits as text
    (a frequency of 2**64 - 1 Hz is a value the protocol can carry)."""
    n = int(value)
    return n if SQLITE_INTEGER_MIN <= n <= SQLITE_INTEGER_MAX else str(n)


class Database:
    def __init__(self, path):
        folder = os.path.dirname(os.path.abspath(path))
        os.makedirs(folder, exist_ok=True)
        self.conn = sqlite3.connect(path)
        self.conn.execute(
            "CREATE TABLE IF NOT EXISTS cqcalls (call TEXT, grid TEXT, frequency INTEGER, snr INTEGER, "
            "time TEXT, country TEXT, status INTEGER)")
        self.conn.execute("CREATE INDEX IF NOT EXISTS cqcalls_call ON cqcalls (call)")
        self.conn.commit()

    def insert(self, call, grid, frequency, snr, when, country, status):
        self.conn.execute(
            "INSERT INTO cqcalls (call, grid, frequency, snr, time, country, status) VALUES (?, ?, ?, ?, ?, ?, ?)",
            (call, grid, sqlite_integer(frequency), sqlite_integer(snr), when, country, status))
        self.conn.commit()

    def worked_count(self, country):
        row = self.conn.execute(
            "SELECT COUNT(*) FROM cqcalls WHERE country = ? AND status = ?", (country, STATUS_LOGGED)).fetchone()
        return row[0] if row else 0

    def close(self):
        self.conn.close()


class Commander:
    def __init__(self, cfg, selector, db, dxcc, sock, clock=time.monotonic):
        main = cfg["ft8ctrl"]
        self.cfg = cfg
        self.selector = selector
        self.db = db
        self.dxcc = dxcc
        self.sock = sock
        self.clock = clock
        self.my_call = str(main.get("my_call") or "").upper()
        self.retry_seconds = max(0, as_int(main.get("retry_time"), 6)) * 60
        self.tx_retries = max(1, as_int(main.get("tx_retries"), 5))
        self.blacklist = {str(c).upper() for c in cfg.get("BlackList") or []}
        self.tx_enabled = False
        self.dial_frequency = 0
        self.batch = []          # (decode fields, cq tuple, sender address, schema, id)
        self.batch_time = None
        self.target = None       # callsign being called
        self.attempts = {}       # callsign -> [replies sent, time of the last one]
        self.last_snr = {}
        self.ignored_ids = set()
        self.bad_patterns = set()
        self.lotw_users = self._read_lotw_users()

    @staticmethod
    def _read_lotw_users():
        try:
            with open(LOTW_USERS_FILE, "r", encoding="utf-8") as f:
                return {line.strip().upper() for line in f if line.strip()}
        except OSError:
            return set()

    # ---- datagrams -------------------------------------------------------------------------

    def handle(self, data, addr):
        try:
            schema, kind, client_id, reader = wsjtx.parse_header(data)
        except wsjtx.ProtocolError:
            return
        if not client_id.upper().startswith("WSJT"):
            if client_id not in self.ignored_ids:
                self.ignored_ids.add(client_id)
                log.warning("Ignoring datagrams from client id %r: only WSJT-X is supported", client_id)
            return
        try:
            fields = wsjtx.parse_fields(kind, reader)
        except wsjtx.ProtocolError:
            return
        if kind == wsjtx.STATUS:
            self.tx_enabled = fields["tx_enabled"]
            if self.tx_enabled:
                self.batch, self.batch_time = [], None  # transmitting: nobody is picked
            self.dial_frequency = fields["dial_frequency"]
            if not self.my_call and fields["de_call"]:
                self.my_call = fields["de_call"].upper()
        elif kind == wsjtx.DECODE:
            self.on_decode(fields, addr, schema, client_id)
        elif kind == wsjtx.QSO_LOGGED:
            self.on_logged(fields)
        elif kind == wsjtx.CLEAR:
            self.flush()

    def on_decode(self, d, addr, schema, client_id):
        if self.batch_time is not None and d["time"] != self.batch_time:
            self.flush()
        self.batch_time = d["time"]
        tokens = d["message"].split()
        if self.target and len(tokens) >= 2 and tokens[1].upper() == self.target \
                and tokens[0].upper() not in ("CQ", "QRZ", self.my_call):
            # The station we call answers someone else: stop calling it.
            log.info("Stop Transmit: %s Replying to %s", self.target, tokens[0].upper())
            self.sock.sendto(wsjtx.halt_tx(schema, client_id), addr)
            self.give_up(self.target)
            return
        cq = parse_cq(d["message"])
        # Replayed decodes (new == false) are history, not stations calling now.
        if cq and d["new"] and not self.tx_enabled:
            self.last_snr[cq[0].upper()] = d["snr"]
            self.batch.append((d, cq, addr, schema, client_id))

    def on_logged(self, q):
        call = q["dx_call"].upper()
        if not call:
            return
        when = q["date_time_on"] or q["date_time_off"]
        when_text = when.strftime("%Y-%m-%d %H:%M:%S") if when else time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
        snr = as_int(q["report_sent"], None)
        if snr is None:
            snr = self.last_snr.get(call, 0)
        entity = self.dxcc.lookup(call)
        try:
            self.db.insert(call, q["dx_grid"], q["tx_frequency"], snr, when_text, entity.name if entity else "",
                           STATUS_LOGGED)
        except sqlite3.Error as e:
            # The contact still counts: the line below carries what the application needs.
            log.error("Cannot store the logged contact with %s: %s", call, e)
        log.info("** Logged call: %s, Grid: %s, Mode: %s", call, q["dx_grid"], q["mode"] or "FT8")
        if self.target == call:
            self.target = None
        self.attempts.pop(call, None)

    # ---- choosing whom to call -------------------------------------------------------------

    def flush(self):
        batch, self.batch, self.batch_time = self.batch, [], None
        if not batch or self.tx_enabled:
            return  # the engine is transmitting (or about to): pick nobody
        now = self.clock()
        by_call = {}
        for item in batch:
            by_call.setdefault(item[1][0].upper(), item)
        if self.target in by_call:
            tries = self.attempts.get(self.target, [0, now])[0]
            if tries < self.tx_retries:
                self.call(by_call[self.target], now)
                return
            log.info("No answer from %s after %d calls", self.target, tries)
            self.give_up(self.target)
        candidates = [item for call, item in by_call.items() if self.eligible(call, now) and self.passes(item)]
        if not candidates:
            return
        best = max(candidates, key=lambda item: item[0]["snr"])
        self.call(best, now)

    def give_up(self, call):
        entry = self.attempts.setdefault(call, [0, self.clock()])
        entry[0] = self.tx_retries  # done with it until retry_time has passed
        if self.target == call:
            self.target = None

    def eligible(self, call, now):
        if call == self.my_call:
            return False
        entry = self.attempts.get(call)
        if entry is None:
            return True
        if now - entry[1] >= self.retry_seconds:
            del self.attempts[call]
            return True
        return False

    def call(self, item, now):
        d, (call, grid, _tag), addr, schema, client_id = item
        call = call.upper()
        entry = self.attempts.setdefault(call, [0, now])
        entry[0] += 1
        entry[1] = now
        self.target = call
        entity = self.dxcc.lookup(call)
        origin = entity.name if entity else "Unknown"
        self.sock.sendto(wsjtx.reply(schema, client_id, d), addr)
        frequency = self.dial_frequency + d["delta_frequency"] if self.dial_frequency else 0
        self.db.insert(call, grid, frequency, d["snr"], time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime()), origin,
                       STATUS_CALLED)
        log.info("Calling: %s (%s), From: %s, SNR: %+d", call, grid or "no grid", origin.replace(",", " "), d["snr"])

    def passes(self, item):
        d, (call, grid, tag), _addr, _schema, _id = item
        call = call.upper()
        if call in self.blacklist or call == self.my_call:
            return False
        sec = section(self.cfg, self.selector)
        if not as_int(sec.get("min_snr"), -21) <= d["snr"] <= as_int(sec.get("max_snr"), 3):
            return False
        if sec.get("lotw_users_only") and call not in self.lotw_users:
            return False
        match = self.matches(sec, call, grid, tag)
        if self.selector in REVERSIBLE and sec.get("reverse"):
            match = not match
        return match

    def matches(self, sec, call, grid, tag):
        s = self.selector
        if s == "Any":
            return True
        if s in ("CallSign", "Grid"):
            pattern = str(sec.get("regexp") or "")
            try:
                return re.search(pattern, call if s == "CallSign" else grid, re.IGNORECASE) is not None
            except re.error as e:
                if pattern not in self.bad_patterns:
                    self.bad_patterns.add(pattern)
                    log.error("The %s regexp %r is not a valid regular expression: %s", s, pattern, e)
                return False
        items = sec.get("list")
        items = items if isinstance(items, list) else []
        if s == "Extra":
            return bool(tag) and tag in [str(x) for x in items]
        entity = self.dxcc.lookup(call)
        if entity is None:
            return False
        if s == "Country":
            return entity.name in [str(x) for x in items]
        if s == "Continent":
            return entity.continent in [str(x).upper() for x in items]
        if s in ("CQZone", "ITUZone"):
            zone = entity.cq_zone if s == "CQZone" else entity.itu_zone
            return zone is not None and zone in [as_int(x, None) for x in items]
        if s == "DXCC100":
            return self.db.worked_count(entity.name) < max(1, as_int(sec.get("worked_count"), 1))
        return False


# Set by SIGTERM. The loop looks at it between datagrams (at least every BATCH_IDLE seconds), so
# a stop never cuts a database write or a reply in half.
_stop_requested = False


def _terminate(_signum, _frame):
    global _stop_requested
    _stop_requested = True


def main():
    handler = logging.StreamHandler(sys.stdout)  # flushes after every line
    handler.setFormatter(LineFormatter())
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False
    signal.signal(signal.SIGTERM, _terminate)

    db = None
    sock = None
    try:
        try:
            cfg, selector = load_config(CONFIG_FILE)
        except ConfigError as e:
            log.error("%s", e)
            return 1
        main_cfg = cfg["ft8ctrl"]
        log.info("BlackList: %s", ", ".join(str(c) for c in cfg["BlackList"]))
        log.info("Blacklist: %d callsigns blacklisted.", len(cfg["BlackList"]))
        log.info("Call selector: %s", selector)
        db_name = str(main_cfg.get("db_name") or "ft8ctl.sql")
        try:
            db = Database(db_name)
        except (OSError, sqlite3.Error) as e:
            log.error("Cannot open the contact database %s: %s", db_name, e)
            return 1
        log.info("Database: %s", db_name)
        log.info("Database Insert thread started")
        dxcc = DXCC()
        log.info("Using DXCC cache with %d entities", len(dxcc.entities))

        ip = str(main_cfg.get("wsjt_ip") or "127.0.0.1")
        port = as_int(main_cfg.get("wsjt_port"), 2238)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((ip, port))
        except OSError as e:
            log.error("Cannot listen on %s:%d: %s", ip, port, e.strerror or e)
            return 1
        sock.settimeout(BATCH_IDLE)
        commander = Commander(cfg, selector, db, dxcc, sock)
        bound_ip, bound_port = sock.getsockname()
        log.info("ft8ctl running, listening on %s:%d", bound_ip, bound_port)
        while not _stop_requested:
            try:
                data, addr = sock.recvfrom(65535)
            except socket.timeout:
                commander.flush()
                continue
            except InterruptedError:
                continue
            except OSError as e:
                log.warning("Receive failed: %s", e)
                time.sleep(BATCH_IDLE)
                continue
            try:
                commander.handle(data, addr)
            except (OSError, sqlite3.Error, ValueError, OverflowError) as e:
                # One odd datagram never ends the run.
                log.error("Handling a datagram failed: %s", e)
        log.info("ft8ctl stopped")
        return 0
    except KeyboardInterrupt:
        log.info("ft8ctl stopped")
        return 0
    finally:
        if sock is not None:
            sock.close()
        if db is not None:
            db.close()


if __name__ == "__main__":
    sys.exit(main())
