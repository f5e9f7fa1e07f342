"""A real Home Assistant Core as a test peer, and the few clients the tests
need to talk to it: plain HTTP, a small WebSocket client and the steps that
make a user and a long-lived token without a browser.

Home Assistant runs in the Debian 13 build root of scripts/ha-root, on
127.0.0.1 and a free port, with a configuration of its own (no
default_config, no discovery) and --skip-pip: everything its start-up would
fetch is in the venv already. Only the standard library is used here, so the
tests run with the machine's own Python.

    ha = HomeAssistant(scratch / "config")
    ha.write_configuration()
    ha.start()
    token = ha.onboard()            # the owner and a long-lived token
    ha.stop()
"""

import base64
import datetime as dt
import gzip
import http.client
import json
import os
import signal
import socket
import sqlite3
import struct
import subprocess
import time
import urllib.parse
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
HA_ROOT = REPO / "scripts" / "ha-root"

# Home Assistant's own zone, on purpose not Kelvara's: the REST and WebSocket
# replies are in UTC whatever it is, and naive times would read in it.
HA_TIME_ZONE = "Pacific/Auckland"
PURGE_KEEP_DAYS = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout, interval=0.2):
    """Polls check() until it returns something true; fails after timeout s."""
    end = time.monotonic() + timeout
    while True:
        try:
            result = check()
        except OSError:
            result = None
        if result:
            return result
        if time.monotonic() > end:
            raise TimeoutError(f"{what}: not within {timeout} s")
        time.sleep(interval)


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body

    @property
    def content_type(self):
        return self.headers.get("content-type", "")

    def decoded(self):
        """The body with its Content-Encoding undone."""
        coding = self.headers.get("content-encoding", "")
        if coding == "gzip":
            return gzip.decompress(self.body)
        if coding == "deflate":
            try:
                return zlib.decompress(self.body)
            except zlib.error:
                return zlib.decompress(self.body, -15)
        return self.body

    def json(self):
        body = self.decoded()
        return json.loads(body) if body else None


def request(port, method, target, token=None, body=None, headers=None, timeout=120):
    """One HTTP exchange with 127.0.0.1:port; the target is sent as given."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        h = dict(headers or {})
        if token is not None:
            h["Authorization"] = "Bearer " + token
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        conn.request(method, target, body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        return Reply(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
    finally:
        conn.close()


class WebSocketClosed(Exception):
    pass


class WebSocket:
    """Just enough RFC 6455 for Home Assistant's API: text frames of JSON,
    masked as a client must, ping frames answered."""

    def __init__(self, port, path="/api/websocket", timeout=120):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout)
        self.buf = b""
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (
                f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
            ).encode()
        )
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.status_line = head.split(b"\r\n", 1)[0].decode()
        if " 101 " not in self.status_line + " ":
            self.sock.close()
            raise WebSocketClosed(f"no upgrade: {self.status_line}")
        self.next_id = 1

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise WebSocketClosed("connection closed")
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send_frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send(self, message):
        self._send_frame(1, json.dumps(message).encode())

    def recv(self):
        """The next JSON message (a text frame, reassembled)."""
        text = b""
        while True:
            b0, b1 = self._take(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                (n,) = struct.unpack("!H", self._take(2))
            elif n == 127:
                (n,) = struct.unpack("!Q", self._take(8))
            payload = self._take(n)
            if opcode == 8:
                raise WebSocketClosed("close frame")
            if opcode == 9:
                self._send_frame(10, payload)
                continue
            if opcode in (1, 0):
                text += payload
                if b0 & 0x80:
                    return json.loads(text)

    def authenticate(self, token):
        """The auth phase; the server's two messages (auth_required, then
        auth_ok or auth_invalid)."""
        first = self.recv()
        self.send({"type": "auth", "access_token": token})
        return first, self.recv()

    def command(self, message):
        """Sends a command with the next id; its result message."""
        message = dict(message, id=self.next_id)
        self.next_id += 1
        self.send(message)
        while True:
            reply = self.recv()
            if reply.get("id") == message["id"]:
                return reply

    def close(self):
        try:
            self._send_frame(8, struct.pack("!H", 1000))
        except OSError:
            pass
        self.sock.close()


def fnv1a_32(data):
    """The hash the recorder keys shared attributes with."""
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def ulid_bytes(ts):
    """A context id as the recorder stores it: a ULID of that moment."""
    return int(ts * 1000).to_bytes(6, "big") + os.urandom(10)


class HomeAssistant:
    """One Home Assistant process and its configuration folder."""

    def __init__(self, config_dir, log=None):
        self.config_dir = Path(config_dir)
        self.port = None
        self.process = None
        self.log = Path(log) if log else self.config_dir.parent / "home-assistant.log"

    @property
    def database(self):
        return self.config_dir / "home-assistant_v2.db"

    def write_configuration(self):
        """A minimal configuration: the HTTP server on loopback, the REST
        and WebSocket APIs, the recorder on SQLite and the history."""
        self.port = free_port()
        self.config_dir.mkdir(parents=True, exist_ok=True)
        (self.config_dir / "configuration.yaml").write_text(
            f"""homeassistant:
  name: Kelvara test peer
  time_zone: {HA_TIME_ZONE}
  latitude: -41.29
  longitude: 174.78
  elevation: 0
  unit_system: metric
  currency: NZD
  country: NZ
  language: en
http:
  server_host: 127.0.0.1
  server_port: {self.port}
api:
websocket_api:
recorder:
  purge_keep_days: {PURGE_KEEP_DAYS}
  commit_interval: 1
history:
logger:
  default: warning
"""
        )

    def start(self, timeout=180):
        out = open(self.log, "ab")
        self.process = subprocess.Popen(
            [str(HA_ROOT), "hass", "--skip-pip", "-c", str(self.config_dir)],
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
        )
        out.close()

        def up():
            if self.process.poll() is not None:
                raise RuntimeError(f"Home Assistant ended with status {self.process.returncode}; see {self.log}")
            return request(self.port, "GET", "/api/onboarding", timeout=5).status in (200, 401)

        wait_until("Home Assistant's HTTP server", up, timeout)

    def wait_running(self, token, timeout=120):
        """Until Home Assistant reports its start-up done."""

        def running():
            r = request(self.port, "GET", "/api/config", token, timeout=5)
            return r.status == 200 and r.json().get("state") == "RUNNING"

        wait_until("Home Assistant running", running, timeout)

    def pid(self):
        return self.process.pid

    def stop(self, timeout=90):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def onboard(self, username="owner", password="owner-password-1"):
        """The owner made through the onboarding REST flow, then a long-lived
        token through the WebSocket API: no browser. Returns the token."""
        client_id = f"http://127.0.0.1:{self.port}/"
        r = request(
            self.port,
            "POST",
            "/api/onboarding/users",
            body={"client_id": client_id, "name": "Owner", "username": username, "password": password, "language": "en"},
        )
        if r.status != 200:
            raise RuntimeError(f"onboarding: {r.status} {r.body[:200]!r}")
        code = r.json()["auth_code"]
        r = request(
            self.port,
            "POST",
            "/auth/token",
            body=urllib.parse.urlencode({"grant_type": "authorization_code", "code": code, "client_id": client_id}),
            headers={"Content-Type": "application/x-www-form-urlencoded"},
        )
        if r.status != 200:
            raise RuntimeError(f"auth/token: {r.status} {r.body[:200]!r}")
        access = r.json()["access_token"]
        ws = WebSocket(self.port)
        try:
            _, ok = ws.authenticate(access)
            if ok.get("type") != "auth_ok":
                raise RuntimeError(f"websocket auth: {ok}")
            reply = ws.command({"type": "auth/long_lived_access_token", "client_name": "Kelvara tests", "lifespan": 3650})
            if not reply.get("success"):
                raise RuntimeError(f"long-lived token: {reply}")
            return reply["result"]
        finally:
            ws.close()


# What the recorder never keeps of a state's attributes.
UNRECORDED_ATTRIBUTES = {"attribution", "restored", "supported_features"}


def write_states(database, entity_id, attributes, samples):
    """Writes past states of one entity into the recorder's own tables, as
    the recorder itself stores them (Home Assistant stopped): one
    states_meta row, one shared attributes row, one states row per sample
    (last_changed_ts and last_reported_ts left NULL, which means "equal to
    last_updated_ts"), each linked to the one before it. The attributes are
    stored without those the recorder leaves out. `samples` are
    (Unix seconds, state text) in ascending order, each state differing from
    the one before it."""
    recorded = {k: v for k, v in attributes.items() if k not in UNRECORDED_ATTRIBUTES}
    shared = json.dumps(recorded, separators=(",", ":"), ensure_ascii=False)
    db = sqlite3.connect(database)
    try:
        cur = db.cursor()
        cur.execute("INSERT INTO states_meta(entity_id) VALUES (?)", (entity_id,))
        metadata_id = cur.lastrowid
        cur.execute(
            "INSERT INTO state_attributes(hash, shared_attrs) VALUES (?, ?)", (fnv1a_32(shared.encode()), shared)
        )
        attributes_id = cur.lastrowid
        old = None
        for ts, state in samples:
            cur.execute(
                "INSERT INTO states(state, last_updated_ts, old_state_id, attributes_id, origin_idx,"
                " context_id_bin, metadata_id) VALUES (?, ?, ?, ?, 0, ?, ?)",
                (state, ts, old, attributes_id, ulid_bytes(ts), metadata_id),
            )
            old = cur.lastrowid
        db.commit()
    finally:
        db.close()


def write_recorder_run(database, start, end):
    """A closed recorder run over [start, end] (Unix seconds), as the
    recorder leaves one when it stops."""

    def text(ts):
        return dt.datetime.fromtimestamp(ts, dt.timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f")

    db = sqlite3.connect(database)
    try:
        db.execute(
            'INSERT INTO recorder_runs(start, "end", closed_incorrect, created) VALUES (?, ?, 0, ?)',
            (text(start), text(end), text(start)),
        )
        db.commit()
    finally:
        db.close()


def iso(ts):
    """Unix seconds as Home Assistant writes a time (UTC, "+00:00")."""
    return dt.datetime.fromtimestamp(ts, dt.timezone.utc).isoformat()


def parse_time(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
