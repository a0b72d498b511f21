#!/usr/bin/python3
"""Reference assist server for the bare-metal assist agent and extkeeper.

Serves, over HTTPS (or plain HTTP with --plain):
  POST /register   signed, encrypted {"uuid": ...}; answers the assigned ids
  POST /poll       signed, encrypted PollRequest; answers queued tasks
  GET  /plugin/v1/subscriptions/default/resourceGroups/default/zones/default/list
                   the plugin catalogue (filtered by ?name= when given)
  GET  /archives/<file>
                   files of the --archives folder (404 page otherwise)

Every signed request is checked on its own: the secret key of the
X-BMS-Assist-AccessKey is looked up, HMAC-SHA-256 of X-BMS-Assist-Content is
recomputed and compared with X-BMS-Assist-Signature (Base64), and the body is
decrypted with AES-256-CBC (key = secret padded with "0" / cut to 32 bytes,
IV = first 16 key bytes, PKCS#7). Everything received is recorded (JSON lines
in --record, and GET /records on the control port).

The first line on standard output is a JSON object with the chosen ports:
  {"port": 41234, "control_port": 41235, "url": "https://127.0.0.1:41234"}

Control API (plain HTTP, loopback only, JSON bodies):
  POST /script     {"path": "/poll", "status": 500, "body": "text" | "json": {...},
                    "delay": 1.5, "raw": "bytes written instead of an answer",
                    "close": true, "times": 1}
                   queue a scripted answer for a path (used before the default)
                   Further answer modes, for fault tests:
                     "reset": true      headers with the full Content-Length and
                                        half the body, then a TCP reset (RST)
                     "stream": {"size": N, "fill": "x", "prefix": "",
                                "suffix": "", "chunk": 65536}
                                        prefix, N bytes of fill, suffix, written
                                        in chunks without holding them in memory;
                                        size -1: no length, fill is written until
                                        the peer goes away
                     "default": true    the answer the path would get unscripted
                                        (e.g. an archive), with delay and rate
                     "rate": 50000      body written at about this many bytes per
                                        second (with body, json or default)
  POST /tasks      [{"id": "t1", "name": "n", "type": "BASH", "script": "echo hi",
                     "timeout": 60}, ...]  tasks handed out by the next poll
  PUT  /catalogue  {"code": 0, "data": [PluginInfo...], "message": "..."};
                   "{base}" in any string is replaced by the server URL
  PUT  /keys       {"access key": "secret key", ...}  (added)
  GET  /records    [record, ...]   (?since=N: records with seq >= N)
  POST /reset      forget records, scripts and queued tasks
  GET  /health     {"ok": true}

Example, by hand:
  assist_server.py --cert server.pem --key server.key --client-ca ca.pem \\
      --keys '{"ak": "sk"}' --archives ./zips --catalogue catalogue.json
  curl -X POST localhost:<control_port>/tasks \\
      -d '[{"id":"1","name":"hello","type":"BASH","script":"echo hi","timeout":30}]'
"""

import argparse
import base64
import binascii
import hashlib
import hmac
import http.server
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CATALOGUE_PATH = "/plugin/v1/subscriptions/default/resourceGroups/default/zones/default/list"


def payload_key(secret):
    raw = secret.encode()
    return (raw + b"0" * 32)[:32]


def sign(secret, message):
    mac = hmac.new(secret.encode(), message.encode(), hashlib.sha256).digest()
    return base64.b64encode(mac).decode()


def decrypt(secret, data):
    """AES-256-CBC with the derived key and IV; raises ValueError on bad input."""
    if not data or len(data) % 16:
        raise ValueError("ciphertext length %d is not a positive multiple of 16" % len(data))
    key = payload_key(secret)
    dec = Cipher(algorithms.AES(key), modes.CBC(key[:16])).decryptor()
    plain = dec.update(data) + dec.finalize()
    pad = plain[-1]
    if pad < 1 or pad > 16 or plain[-pad:] != bytes([pad]) * pad:
        raise ValueError("bad PKCS#7 padding")
    return plain[:-pad]


def encrypt(secret, data):
    key = payload_key(secret)
    pad = 16 - len(data) % 16
    enc = Cipher(algorithms.AES(key), modes.CBC(key[:16])).encryptor()
    return enc.update(data + bytes([pad]) * pad) + enc.finalize()


class State:
    """Everything the handlers share; guarded by one lock."""

    def __init__(self, keys, catalogue, archives, record_path):
        self.lock = threading.Lock()
        self.keys = dict(keys)
        self.catalogue = catalogue
        self.archives = archives
        self.record_path = record_path
        self.records = []
        self.scripts = {}  # path -> list of scripted answers
        self.tasks = []  # handed out by the next poll
        self.base_url = ""
        self.assigned = 0

    def record(self, entry):
        with self.lock:
            entry["seq"] = len(self.records)
            self.records.append(entry)
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, sort_keys=True) + "\n")

    def take_script(self, path):
        with self.lock:
            queue = self.scripts.get(path) or []
            if not queue:
                return None
            entry = queue[0]
            entry["times"] = entry.get("times", 1) - 1
            if entry["times"] <= 0:
                queue.pop(0)
            return dict(entry)

    def take_tasks(self):
        with self.lock:
            tasks, self.tasks = self.tasks, []
            return tasks


def substitute(value, base):
    if isinstance(value, str):
        return value.replace("{base}", base)
    if isinstance(value, list):
        return [substitute(v, base) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, base) for k, v in value.items()}
    return value


class AssistHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "assist-server"
    state = None  # set on the class made per server

    def log_message(self, fmt, *args):  # quiet; everything is in the record
        pass

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()

    def client_cert_name(self):
        if not isinstance(self.connection, ssl.SSLSocket):
            return None
        cert = self.connection.getpeercert()
        if not cert:
            return None
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    return value
        return ""

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def handle_request(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        entry = {
            "time": time.time(),
            "method": self.command,
            "path": url.path,
            "query": dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True)),
            "raw_query": url.query,
            "request_line": self.requestline,
            "headers": [[k, v] for k, v in self.headers.items()],
            "client_cert": self.client_cert_name(),
            "body_length": len(body),
        }
        if self.command == "POST":
            self.verify(entry, body)
        script = self.state.take_script(url.path)
        if script is not None:
            entry["scripted"] = script
            self.state.record(entry)
            self.answer_scripted(script, url, entry)
            return
        status, payload = self.default_answer(url, entry)
        entry["status"] = status
        self.state.record(entry)
        self.send(status, payload)

    def verify(self, entry, body):
        access = self.headers.get("X-BMS-Assist-AccessKey")
        content = self.headers.get("X-BMS-Assist-Content")
        signature = self.headers.get("X-BMS-Assist-Signature")
        entry.update(access_key=access, timestamp=content, signature=signature,
                     signature_ok=False, decrypt_ok=False, json=None, error=None)
        with self.state.lock:
            secret = self.state.keys.get(access)
        if secret is None:
            entry["error"] = "unknown access key"
            return
        if content is None or signature is None:
            entry["error"] = "missing signature headers"
            return
        entry["signature_ok"] = hmac.compare_digest(sign(secret, content), signature)
        try:
            plain = decrypt(secret, body)
            entry["decrypt_ok"] = True
            entry["json"] = json.loads(plain)
        except (ValueError, UnicodeDecodeError) as err:
            entry["error"] = "body: %s" % err
            entry["body_hex"] = binascii.hexlify(body[:4096]).decode()
        if not entry["signature_ok"] and not entry["error"]:
            entry["error"] = "signature mismatch"

    def default_answer(self, url, entry):
        path = url.path
        if self.command == "POST" and path == "/register":
            if not (entry["signature_ok"] and entry["decrypt_ok"]):
                return 200, {"code": 1, "message": entry["error"] or "bad request"}
            uuid = (entry["json"] or {}).get("uuid", "")
            with self.state.lock:
                self.state.assigned += 1
                n = self.state.assigned
            return 200, {"code": 0, "message": "success",
                         "data": {"id": "assist-%d" % n, "instanceId": "instance-%s" % uuid}}
        if self.command == "POST" and path == "/poll":
            if not (entry["signature_ok"] and entry["decrypt_ok"]):
                return 200, {"code": 1, "message": entry["error"] or "bad request"}
            tasks = self.state.take_tasks()
            entry["handed_out"] = tasks
            return 200, {"code": 0, "message": "success", "data": {"tasks": tasks}}
        if self.command == "GET" and path == CATALOGUE_PATH:
            with self.state.lock:
                catalogue = substitute(self.state.catalogue, self.state.base_url)
            name = entry["query"].get("name", "")
            if name and isinstance(catalogue.get("data"), list):
                catalogue = dict(catalogue)
                catalogue["data"] = [p for p in catalogue["data"] if p.get("name") == name]
            return 200, catalogue
        if self.command == "GET" and path.startswith("/archives/") and self.state.archives:
            name = urllib.parse.unquote(path[len("/archives/"):])
            root = os.path.realpath(self.state.archives)
            full = os.path.realpath(os.path.join(root, name))
            if full.startswith(root + os.sep) and os.path.isfile(full):
                with open(full, "rb") as f:
                    return 200, f.read()
        return 404, b"404 page not found\n"

    def answer_scripted(self, script, url, entry):
        if script.get("delay"):
            time.sleep(float(script["delay"]))
        if script.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if "raw" in script:
            self.wfile.write(script["raw"].encode())
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        status = int(script.get("status", 200))
        if "stream" in script:
            self.send_stream(status, script["stream"])
            return
        if script.get("default"):
            status, payload = self.default_answer(url, entry)
        else:
            payload = script["json"] if "json" in script else script.get("body", "").encode()
        if script.get("reset"):
            self.send_reset(status, payload)
            return
        self.send(status, payload, rate=script.get("rate"))

    def send_stream(self, status, spec):
        """A generated body, written chunk by chunk; size -1 never ends."""
        prefix = spec.get("prefix", "").encode()
        suffix = spec.get("suffix", "").encode()
        size = int(spec.get("size", 0))
        unit = spec.get("fill", "x").encode() or b"x"
        length = int(spec.get("chunk", 65536))
        chunk = (unit * (length // len(unit) + 1))[:length]
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if size >= 0:
            self.send_header("Content-Length", str(len(prefix) + size + len(suffix)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        try:
            self.wfile.write(prefix)
            sent = 0
            while size < 0 or sent < size:
                n = len(chunk) if size < 0 else min(len(chunk), size - sent)
                self.wfile.write(chunk[:n])
                sent += n
            self.wfile.write(suffix)
            self.wfile.flush()
        except OSError:  # the peer gave up: that is what these answers test
            self.close_connection = True

    def send_reset(self, status, payload):
        """Announces the whole payload, writes half of it, then resets."""
        if not isinstance(payload, bytes):
            payload = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload[:len(payload) // 2])
        self.wfile.flush()
        self.close_connection = True
        # Linger 0: close() sends RST instead of FIN (and no TLS close_notify).
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()

    def send(self, status, payload, rate=None):
        if not isinstance(payload, bytes):
            payload = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if payload[:1] in (b"{", b"[")
                         else "application/octet-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if not rate:
            self.wfile.write(payload)
            return
        # About rate bytes per second, in tenths of a second.
        step = max(1, int(float(rate) / 10))
        try:
            for start in range(0, len(payload), step):
                self.wfile.write(payload[start:start + step])
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            self.close_connection = True


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"null")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/health":
            return self.reply(200, {"ok": True})
        if url.path == "/records":
            since = int(dict(urllib.parse.parse_qsl(url.query)).get("since", 0))
            with self.state.lock:
                return self.reply(200, self.state.records[since:])
        return self.reply(404, {"error": "unknown path"})

    def do_POST(self):
        try:
            value = self.body()
        except ValueError as err:
            return self.reply(400, {"error": str(err)})
        with self.state.lock:
            if self.path == "/script":
                self.state.scripts.setdefault(value["path"], []).append(value)
            elif self.path == "/tasks":
                self.state.tasks.extend(value)
            elif self.path == "/reset":
                self.state.records.clear()
                self.state.scripts.clear()
                self.state.tasks.clear()
            else:
                return self.reply(404, {"error": "unknown path"})
        return self.reply(200, {"ok": True})

    def do_PUT(self):
        try:
            value = self.body()
        except ValueError as err:
            return self.reply(400, {"error": str(err)})
        with self.state.lock:
            if self.path == "/catalogue":
                self.state.catalogue = value
            elif self.path == "/keys":
                self.state.keys.update(value)
            else:
                return self.reply(404, {"error": "unknown path"})
        return self.reply(200, {"ok": True})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # TLS handshakes that fail (wrong client certificate, client rejecting
        # ours) and peers that go away are part of the tests; keep stderr short.
        err = sys.exc_info()[1]
        print("assist_server: %s: %s" % (client_address[0], err), file=sys.stderr)


def make_parser():
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog=__doc__[__doc__.index("Serves"):],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port (default 0: any free port)")
    p.add_argument("--control-port", type=int, default=0, help="control API port on 127.0.0.1")
    p.add_argument("--plain", action="store_true", help="serve plain HTTP instead of HTTPS")
    p.add_argument("--cert", help="server certificate chain (PEM)")
    p.add_argument("--key", help="server private key (PEM)")
    p.add_argument("--client-ca", help="CA file that client certificates must chain to")
    p.add_argument("--client-cert", choices=["required", "optional", "none"], default="optional",
                   help="client certificate checking (default optional; needs --client-ca)")
    p.add_argument("--keys", default="{}",
                   help='access keys: JSON object {"access": "secret"} or @file.json')
    p.add_argument("--catalogue", help="JSON file with the catalogue answer")
    p.add_argument("--archives", help="folder served under /archives/")
    p.add_argument("--record", help="append every received request as a JSON line to this file")
    return p


def load_json_arg(text):
    if text.startswith("@"):
        with open(text[1:], encoding="utf-8") as f:
            return json.load(f)
    return json.loads(text)


def main(argv=None):
    args = make_parser().parse_args(argv)
    catalogue = {"code": 0, "data": [], "message": "success"}
    if args.catalogue:
        with open(args.catalogue, encoding="utf-8") as f:
            catalogue = json.load(f)
    state = State(load_json_arg(args.keys), catalogue, args.archives, args.record)

    handler = type("Handler", (AssistHandler,), {"state": state})
    server = Server((args.host, args.port), handler)
    scheme = "http"
    if not args.plain:
        if not (args.cert and args.key):
            sys.exit("assist_server: --cert and --key are needed unless --plain is given")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_cert != "none" and args.client_ca:
            ctx.load_verify_locations(args.client_ca)
            ctx.verify_mode = ssl.CERT_REQUIRED if args.client_cert == "required" \
                else ssl.CERT_OPTIONAL
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
        scheme = "https"
    port = server.server_address[1]
    host = args.host if ":" not in args.host else "[%s]" % args.host
    state.base_url = "%s://%s:%d" % (scheme, host, port)

    control = Server(("127.0.0.1", args.control_port),
                     type("Control", (ControlHandler,), {"state": state}))
    threading.Thread(target=control.serve_forever, daemon=True).start()

    print(json.dumps({"port": port, "control_port": control.server_address[1],
                      "url": state.base_url}), flush=True)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve_forever()
    control.shutdown()
    server.server_close()
    control.server_close()


if __name__ == "__main__":
    main()
