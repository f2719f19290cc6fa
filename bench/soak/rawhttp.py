"""HTTP/1.1 over a raw socket, as the soak's clients speak it: requests written byte for
byte (malformed ones too), replies read with a deadline and classified, and the reply
envelope checked."""

import errno
import json
import re
import socket
import threading
import time

HOST = "127.0.0.1"
UA = "Mozilla/5.0 (X11; Linux x86_64) soak"

# What the soak's own requests carry.
TAG_WAVE = "soak-wave"
ISCOLLED = "/katn/base/isColled"
OK_BODY = b'{"bids":"DEMO1000"}'

class Reply:
    """outcome: reply | closed (no byte of a reply) | reset | timeout | partial | garbage."""

    def __init__(self, outcome, status=0, headers=None, body=b"", after=0.0):
        self.outcome = outcome
        self.status = status
        self.headers = headers or {}
        self.body = body
        self.after = after  # seconds from the connection to the end of the reply

    def text(self):
        return str(self.status) if self.outcome == "reply" else self.outcome

    def routed(self):
        """Whether the reply comes from inside the request-log middleware: the handler's
        own replies and the time limit's (whose inner task goes on and must still record
        the request)."""
        if self.outcome != "reply":
            return False
        if self.status == 200:
            return True
        if self.status == 400 and self.headers.get("x-content-type-options") == "nosniff":
            return True
        return self.status == 503 and self.body == b"Request Timeout"


def envelope_ok(body):
    """The reply envelope: a JSON object of exactly error_code (integer), error_msg (text)
    and data, in this order, in valid UTF-8."""
    if not body.startswith(b"{"):
        return False
    try:
        pairs = json.loads(body.decode("utf-8"), object_pairs_hook=lambda p: p)
    except (UnicodeDecodeError, ValueError):
        return False
    if not isinstance(pairs, list) or [k for k, _ in pairs] != ["error_code", "error_msg", "data"]:
        return False
    code, msg = pairs[0][1], pairs[1][1]
    return isinstance(code, int) and not isinstance(code, bool) and isinstance(msg, str)


def envelope_code(body):
    try:
        return json.loads(body.decode("utf-8"))["error_code"]
    except (UnicodeDecodeError, ValueError, KeyError, TypeError):
        return None


def read_reply(sock, deadline, started):
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            sock.settimeout(max(0.01, deadline - time.time()))
            chunk = sock.recv(65536)
            if not chunk:
                return Reply("partial" if buf else "closed", after=time.time() - started)
            buf += chunk
            if not buf.startswith(b"HTTP/"[: len(buf)]):
                return Reply("garbage", after=time.time() - started)
        head, body = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
        if not m:
            return Reply("garbage", after=time.time() - started)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = headers.get("content-length")
        if length is not None:
            want = int(length)
            while len(body) < want:
                sock.settimeout(max(0.01, deadline - time.time()))
                chunk = sock.recv(65536)
                if not chunk:
                    return Reply("partial", after=time.time() - started)
                body += chunk
            body = body[:want]
        elif "chunked" not in headers.get("transfer-encoding", ""):
            while True:
                sock.settimeout(max(0.01, deadline - time.time()))
                chunk = sock.recv(65536)
                if not chunk:
                    break
                body += chunk
        return Reply("reply", int(m.group(1)), headers, body, time.time() - started)
    except socket.timeout:
        return Reply("partial" if buf else "timeout", after=time.time() - started)
    except (ConnectionResetError, BrokenPipeError):
        return Reply("partial" if buf else "reset", after=time.time() - started)


def connect_error(e):
    """'refused' when nothing listens, else the error's name."""
    if isinstance(e, ConnectionRefusedError):
        return "refused"
    return "connect-" + (errno.errorcode.get(e.errno, "error") if e.errno else type(e).__name__)


def exchange(port, parts, timeout=10.0, stop_sending_on_reply=True):
    """Sends `parts` (bytes, or floats: pauses in seconds) from a thread of its own while
    reading the reply, so that a reply sent before the whole request is read still comes
    through. Returns a Reply."""
    started = time.time()
    try:
        sock = socket.create_connection((HOST, port), timeout=5)
    except OSError as e:
        return Reply(connect_error(e))
    done = threading.Event()

    def send():
        try:
            for p in parts:
                if done.is_set():
                    return
                if isinstance(p, float):
                    done.wait(p)
                else:
                    sock.sendall(p)
        except OSError:
            pass

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    reply = read_reply(sock, started + timeout, started)
    if stop_sending_on_reply:
        done.set()
    try:
        sock.close()
    except OSError:
        pass
    sender.join(1)
    return reply


def request(method, path, headers=(), body=b"", extra=b""):
    lines = [f"{method} {path} HTTP/1.1".encode(), b"Host: 127.0.0.1"]
    for name, value in headers:
        name = name.encode() if isinstance(name, str) else name
        if value is None:  # a raw line
            lines.append(name)
        else:
            lines.append(name + b": " + (value.encode() if isinstance(value, str) else value))
    return b"\r\n".join(lines) + b"\r\n" + extra + b"\r\n" + body


def api_headers(tag, body=b"", **more):
    h = [("userId", tag), ("appId", "10000"), ("Content-Type", "application/json"),
         ("User-Agent", UA)]
    if body:
        h.append(("Content-Length", str(len(body))))
    h.extend(more.items())
    return h


def chunked(data, size=65536):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"
