#!/usr/bin/env bash
# The Windows Python of the bundle (tools/build-python-windows.sh) under wine, by itself (no
# WINEPATH, so a DLL that is not in its folder shows here): every module FT8Commander and DXEntity
# import must import, and the ones that talk to the system must work: SQLite, UDP with a time-out,
# select, threads, a child process, asyncio, dbm, PyYAML, tabulate, ctypes, plistlib, and HTTPS
# that verifies (a certificate of a test authority is refused by the default context and accepted
# once that authority is trusted).
#   tools/windows-python-check.sh PYTHON_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tools/windows-env.sh"
py=${1:?usage: $0 PYTHON_DIR}
[ -f "$py/python.exe" ] || { echo "no python.exe in $py" >&2; exit 1; }
source "$top/tools/windows-wine.sh"
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
wine_prefix_ready "$CORVATH_CACHE/build/wine-prefix-python" null
export WINEPATH=

# A test authority and a certificate for 127.0.0.1 signed by it.
(cd "$work" &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvath-test-ca -keyout ca.key -out ca.pem &&
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout leaf.key -out leaf.csr &&
  printf 'subjectAltName=IP:127.0.0.1\n' >ext.cnf &&
  openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out leaf.pem) \
  >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; exit 1; }

cat >"$work/check.py" <<'PY'
import sys, os
failed = []
def check(name, fn):
    try:
        fn()
        print("ok  ", name)
    except Exception as e:  # every failure is reported, then the check fails
        print("FAIL", name, "-", type(e).__name__, e)
        failed.append(name)

mods = ("ssl _ssl _hashlib hashlib sqlite3 socket select yaml tabulate urllib.request dbm dbm.dumb json "
        "threading subprocess asyncio ctypes plistlib xml.parsers.expat queue logging.handlers argparse "
        "importlib.metadata dataclasses typing marshal struct gzip zlib datetime enum textwrap "
        "math operator warnings pathlib http.client email unicodedata encodings.idna multiprocessing "
        "concurrent.futures uuid zoneinfo csv").split()
for m in mods:
    check("import " + m, lambda m=m: __import__(m))

def sqlite():
    import sqlite3
    db = sqlite3.connect(os.path.join(sys.argv[1], "t.sql"))
    db.execute("create table cqcalls (call text, status int)")
    db.execute("insert into cqcalls values ('K1ABC', 2)")
    db.commit()
    assert db.execute("select count(*) from cqcalls where status = 2").fetchone()[0] == 1
check("sqlite3 file", sqlite)

def udp():
    import socket
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(("127.0.0.1", 0)); a.settimeout(5)
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); b.settimeout(5)
    b.sendto(b"ping", a.getsockname())
    data, addr = a.recvfrom(100)
    a.sendto(b"pong", addr)
    assert data == b"ping" and b.recvfrom(100)[0] == b"pong"
check("UDP on loopback with a time-out", udp)

def sel():
    import select, socket
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(("127.0.0.1", 0))
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", a.getsockname())
    r, _, _ = select.select([a], [], [], 5)
    assert r == [a]
check("select", sel)

def threads():
    import threading, queue
    q = queue.Queue()
    t = threading.Thread(target=lambda: q.put(42)); t.start(); t.join(5)
    assert q.get(timeout=5) == 42
check("threads", threads)

def child():
    import subprocess
    out = subprocess.run([sys.executable, "-c", "print(6*7)"], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "42", out
check("child process", child)

def aio():
    import asyncio
    async def main():
        await asyncio.sleep(0.01)
        return 7
    assert asyncio.run(main()) == 7
check("asyncio", aio)

def dbm_():
    import dbm
    path = os.path.join(sys.argv[1], "cty")
    with dbm.open(path, "c") as d:
        d[b"K"] = b"United States"
    with dbm.open(path, "r") as d:
        assert d[b"K"] == b"United States"
check("dbm", dbm_)

def yaml_():
    import yaml
    doc = yaml.safe_load("ft8ctrl:\n  my_call: K1ABC\n  call_selector:\n  - Any\n")
    assert doc["ft8ctrl"]["call_selector"] == ["Any"]
    assert "K1ABC" in yaml.safe_dump(doc)
check("PyYAML", yaml_)

def tab():
    import tabulate
    assert "K1ABC" in tabulate.tabulate([["K1ABC", -5]], headers=["call", "snr"])
check("tabulate", tab)

def ctypes_():
    import ctypes
    assert ctypes.sizeof(ctypes.c_uint32) == 4
    assert ctypes.windll.kernel32.GetCurrentProcessId() == os.getpid()
check("ctypes", ctypes_)

def plist():
    import plistlib
    assert plistlib.loads(plistlib.dumps({"K": {"Country": "United States"}}))["K"]["Country"] == "United States"
check("plistlib", plist)

def https():
    import ssl, threading, socket, urllib.request, urllib.error
    here = sys.argv[1]
    ctx = ssl.create_default_context()
    assert ctx.verify_mode == ssl.CERT_REQUIRED and ctx.check_hostname
    srv_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    srv_ctx.load_cert_chain(os.path.join(here, "leaf.pem"), os.path.join(here, "leaf.key"))
    lsock = socket.create_server(("127.0.0.1", 0))
    port = lsock.getsockname()[1]
    def serve():
        for _ in range(2):
            conn, _ = lsock.accept()
            try:
                with srv_ctx.wrap_socket(conn, server_side=True) as s:
                    s.recv(4096)
                    s.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
            except (ssl.SSLError, OSError):
                pass
    threading.Thread(target=serve, daemon=True).start()
    url = "https://127.0.0.1:%d/" % port
    try:
        urllib.request.urlopen(url, timeout=20, context=ctx)
        raise AssertionError("an unknown authority was trusted")
    except urllib.error.URLError as e:
        assert isinstance(e.reason, ssl.SSLCertVerificationError), e
    trusted = ssl.create_default_context(cafile=os.path.join(here, "ca.pem"))
    assert urllib.request.urlopen(url, timeout=20, context=trusted).read() == b"ok"
check("HTTPS verifies", https)

def store():
    import ssl
    n = len(ssl.enum_certificates("ROOT")) + len(ssl.enum_certificates("CA"))
    print("     Windows certificate store:", n, "certificates")
check("Windows certificate store readable", store)

print("Python", sys.version.split()[0], "on", sys.platform, "-", len(failed), "failure(s)")
sys.exit(1 if failed else 0)
PY
# Through a pipe, as the program reads FT8Commander. Wine 8 hands a program started from Unix with
# its output in a plain file a standard handle that GetFileInformationByHandle refuses
# (ERROR_INVALID_HANDLE, a plain mingw program shows it too), and any Python stops at start-up
# there with "init_sys_streams: ... [WinError 6] Invalid handle".
wine "$py/python.exe" "Z:${work//\//\\}\\check.py" "Z:${work//\//\\}" </dev/null 2>&1 | cat
