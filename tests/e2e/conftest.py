"""Fixtures for the end-to-end suite.

The binaries under test come from the build tree named by the environment
variable VORNIK_BIN_DIR (CTest sets it to the CMake binary directory):
the agent is $VORNIK_BIN_DIR/cmd/vornik-baremetal-assist-client, the plugin
manager $VORNIK_BIN_DIR/extkeeper/extkeeper. Tests that need a binary that is
not built skip with the reason.

Fixtures
--------
certs (session)
    Throw-away certificates made with the openssl command line. Attributes
    (paths): ca_cert, ca_key, server_cert, server_key (issued by ca_cert for
    IP 127.0.0.1 and DNS localhost), client_cert, client_key (issued by ca_cert,
    for mutual TLS), other_ca_cert, other_server_cert, other_server_key (an
    unrelated root and a server certificate issued by it, same names).

assist_server
    A running reference server (assist_server.py) with HTTPS, the server
    certificate above, client certificates optional but checked against
    ca_cert, and the access key ACCESS_KEY with secret SECRET_KEY. See
    AssistServer below for its methods (url, script, push_tasks, set_catalogue,
    add_keys, records, wait_for_record, reset). Stopped after the test.

start_assist_server
    Factory for servers with other options: start_assist_server(plain=False,
    client_cert="optional"|"required"|"none", keys={...}, catalogue={...},
    archives=path). All are stopped after the test.

install_tree
    A temporary installation laid out as the programs expect it:
    root/bin/ (copies of the built binaries that exist), root/bin/config/ca.pem
    (the test CA), root/plugin/. Attributes: root, bin, config, ca_pem, plugin,
    agent, extkeeper (paths inside bin/; None when not built). Methods:
    require("agent" | "extkeeper") returns the path or skips the test;
    run(name, args, env=..., timeout=...) runs a binary of the tree;
    start(name, args, env=...) starts a long-running one (see Running).

run_binary(path, args, env=None, timeout=60, cwd=None, input=None)
    Runs a program with exactly the given extra environment on top of a minimal
    one (PATH, HOME, TMPDIR, LANG=C) and returns a Result with returncode,
    stdout, stderr (text).

wait_for(predicate, timeout=30, interval=0.05, message="")
    Polls predicate until it returns a true value (returned) or fails the test
    after the timeout. Use generous timeouts: the suite runs on loaded machines.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SERVER_SCRIPT = HERE / "assist_server.py"
PYTHON = "/usr/bin/python3"

ACCESS_KEY = "e2e-access-key"
SECRET_KEY = "e2e-secret-key-0123456789"

AGENT_RELATIVE = "cmd/vornik-baremetal-assist-client"
EXTKEEPER_RELATIVE = "extkeeper/extkeeper"


# --------------------------------------------------------------------------
# helpers


@dataclass
class Result:
    returncode: int
    stdout: str
    stderr: str


def base_env(extra=None):
    env = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": os.environ.get("HOME", "/root"),
        "TMPDIR": os.environ.get("TMPDIR", "/tmp"),
        "LANG": "C",
    }
    env.update(extra or {})
    return env


def run_binary(path, args=(), env=None, timeout=60, cwd=None, input=None):
    proc = subprocess.run([str(path), *map(str, args)], env=base_env(env), cwd=cwd,
                          input=input, capture_output=True, text=True, timeout=timeout)
    return Result(proc.returncode, proc.stdout, proc.stderr)


def wait_for(predicate, timeout=30, interval=0.05, message=""):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail("timed out after %ss waiting for %s" % (timeout, message or predicate))
        time.sleep(interval)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


# --------------------------------------------------------------------------
# certificates


@dataclass
class Certs:
    dir: Path

    def __getattr__(self, name):
        files = {
            "ca_cert": "ca.pem", "ca_key": "ca.key",
            "server_cert": "server.pem", "server_key": "server.key",
            "client_cert": "client.pem", "client_key": "client.key",
            "other_ca_cert": "otherca.pem", "other_ca_key": "otherca.key",
            "other_server_cert": "otherserver.pem", "other_server_key": "otherserver.key",
        }
        if name not in files:
            raise AttributeError(name)
        return str(self.dir / files[name])


def make_certs(directory):
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)

    def key(name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-out", name + ".key", cwd=d)

    def ca(name, cn):
        key(name)
        openssl("req", "-x509", "-new", "-key", name + ".key", "-out", name + ".pem",
                "-days", "2", "-subj", "/CN=" + cn, cwd=d)

    def leaf(name, issuer, ext):
        key(name)
        openssl("req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj",
                "/CN=" + name, cwd=d)
        (d / (name + ".ext")).write_text(ext + "\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey",
                issuer + ".key", "-CAcreateserial", "-days", "2", "-extfile", name + ".ext",
                "-out", name + ".pem", cwd=d)

    ca("ca", "E2E Test CA")
    ca("otherca", "E2E Other CA")
    leaf("server", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost")
    leaf("client", "ca", "extendedKeyUsage=clientAuth")
    leaf("otherserver", "otherca", "subjectAltName=IP:127.0.0.1,DNS:localhost")
    return Certs(d)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


# --------------------------------------------------------------------------
# the reference server


class AssistServer:
    """A running assist_server.py process and its control API."""

    def __init__(self, args, record_path):
        self.record_path = record_path
        self.proc = subprocess.Popen([PYTHON, str(SERVER_SCRIPT), *args, "--record",
                                      str(record_path)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            err = self.proc.stderr.read()
            raise RuntimeError("assist_server.py did not start: " + err)
        info = json.loads(line)
        self.port = info["port"]
        self.control_port = info["control_port"]
        self.url = info["url"]  # scheme://127.0.0.1:port, no trailing slash

    def _control(self, method, path, value=None):
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path),
                                     data=data, method=method)
        with urllib.request.urlopen(req, timeout=30) as resp:
            return json.loads(resp.read())

    def script(self, path, **answer):
        """Queue a scripted answer for path: status, body or json, delay (s),
        raw (text written instead of an answer), close (drop the connection),
        times (how many requests it answers, default 1)."""
        self._control("POST", "/script", dict(answer, path=path))

    def push_tasks(self, tasks):
        """Tasks (PollRespTask dicts) handed out by the next accepted poll."""
        self._control("POST", "/tasks", list(tasks))

    def set_catalogue(self, catalogue):
        """The catalogue answer; "{base}" in strings becomes self.url."""
        self._control("PUT", "/catalogue", catalogue)

    def add_keys(self, keys):
        self._control("PUT", "/keys", keys)

    def reset(self):
        self._control("POST", "/reset", {})

    def records(self, path=None, since=0):
        """Requests received, oldest first. Each is a dict with method, path,
        query, raw_query, headers ([name, value] as sent), client_cert (CN or
        None), and for POSTs access_key, timestamp, signature, signature_ok,
        decrypt_ok, json (the decrypted body) and error."""
        got = self._control("GET", "/records?since=%d" % since)
        return [r for r in got if path is None or r["path"] == path]

    def wait_for_record(self, path, predicate=lambda r: True, timeout=30):
        return wait_for(lambda: next((r for r in self.records(path) if predicate(r)), None),
                        timeout=timeout, message="a request to " + path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def start_assist_server(certs, tmp_path):
    servers = []

    def start(plain=False, client_cert="optional", keys=None, catalogue=None, archives=None):
        args = []
        if plain:
            args.append("--plain")
        else:
            args += ["--cert", certs.server_cert, "--key", certs.server_key,
                     "--client-ca", certs.ca_cert, "--client-cert", client_cert]
        args += ["--keys", json.dumps(keys if keys is not None else {ACCESS_KEY: SECRET_KEY})]
        if catalogue is not None:
            path = tmp_path / ("catalogue-%d.json" % len(servers))
            path.write_text(json.dumps(catalogue))
            args += ["--catalogue", str(path)]
        if archives is not None:
            args += ["--archives", str(archives)]
        server = AssistServer(args, tmp_path / ("records-%d.jsonl" % len(servers)))
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def assist_server(start_assist_server):
    return start_assist_server()


# --------------------------------------------------------------------------
# install tree and binaries


def bin_dir():
    return os.environ.get("VORNIK_BIN_DIR", "")


def built_binary(relative):
    root = bin_dir()
    if not root:
        return None
    path = Path(root) / relative
    return path if path.is_file() and os.access(path, os.X_OK) else None


class Running:
    """A started binary: stop() sends SIGTERM and waits; output() after stop."""

    def __init__(self, argv, env, cwd):
        self.stdout_path = Path(cwd) / ("%s.%d.out" % (Path(argv[0]).name, time.monotonic_ns()))
        self.stderr_path = self.stdout_path.with_suffix(".err")
        self._out = open(self.stdout_path, "w")
        self._err = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail("%s did not stop within %ss" % (self.proc.args[0], timeout))
        return self.proc.returncode

    def output(self):
        self._out.flush()
        self._err.flush()
        return self.stdout_path.read_text(), self.stderr_path.read_text()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()
        self._err.close()


class InstallTree:
    def __init__(self, root, certs):
        self.root = Path(root)
        self.bin = self.root / "bin"
        self.config = self.bin / "config"
        self.plugin = self.root / "plugin"
        self.config.mkdir(parents=True)
        self.plugin.mkdir()
        self.ca_pem = self.config / "ca.pem"
        shutil.copyfile(certs.ca_cert, self.ca_pem)
        self.agent = self._copy(AGENT_RELATIVE)
        self.extkeeper = self._copy(EXTKEEPER_RELATIVE)
        self._running = []

    def _copy(self, relative):
        source = built_binary(relative)
        if source is None:
            return None
        target = self.bin / source.name
        # A hard link where the file system allows it: the sanitizer builds are hundreds of
        # megabytes, and every test gets its own tree.
        try:
            os.link(source, target)
        except OSError:
            shutil.copy2(source, target)
        return target

    def require(self, name):
        path = {"agent": self.agent, "extkeeper": self.extkeeper}[name]
        if path is None:
            relative = AGENT_RELATIVE if name == "agent" else EXTKEEPER_RELATIVE
            pytest.skip("%s is not built (looked for $VORNIK_BIN_DIR/%s, VORNIK_BIN_DIR=%r)"
                        % (name, relative, bin_dir()))
        return path

    def run(self, name, args=(), env=None, timeout=60, input=None):
        return run_binary(self.require(name), args, env=env, timeout=timeout, cwd=self.root,
                          input=input)

    def start(self, name, args=(), env=None):
        running = Running([str(self.require(name)), *map(str, args)], base_env(env), self.root)
        self._running.append(running)
        return running

    def close(self):
        for running in self._running:
            running.close()


@pytest.fixture
def install_tree(tmp_path, certs):
    tree = InstallTree(tmp_path / "install", certs)
    yield tree
    tree.close()


@pytest.fixture(name="run_binary")
def run_binary_fixture():
    return run_binary


@pytest.fixture(name="wait_for")
def wait_for_fixture():
    return wait_for


# --------------------------------------------------------------------------
# no secret in the log files of a test


def log_files(root):
    """Log files and captured program output under an install tree."""
    return sorted(p for p in Path(root).rglob("*")
                  if p.is_file() and not p.is_symlink()
                  and (".log" in p.name or p.suffix in (".out", ".err")))


def sent_passwords(directory):
    """Every "password" value in what the reference servers of a test recorded
    (tasks handed out or scripted), so every password a test sends."""
    found = set()

    def walk(value):
        if isinstance(value, dict):
            for k, v in value.items():
                if k == "password" and isinstance(v, str) and v:
                    found.add(v)
                else:
                    walk(v)
        elif isinstance(value, list):
            for v in value:
                walk(v)

    for path in Path(directory).glob("records-*.jsonl"):
        for line in path.read_text().splitlines():
            walk(json.loads(line))
    return found


@pytest.fixture(autouse=True)
def no_secret_in_logs(request):
    """After a test that used an install tree, fails it if the fixtures' secret
    key or a password its tests sent appears in a log file of the tree."""
    yield
    tree = request.node.funcargs.get("install_tree")
    if tree is None:
        return
    secrets = {SECRET_KEY}
    tmp = request.node.funcargs.get("tmp_path")
    if tmp is not None:
        secrets |= sent_passwords(tmp)
    leaks = [(str(p.relative_to(tree.root)), s) for p in log_files(tree.root)
             for s in secrets if s.encode() in p.read_bytes()]
    if leaks:
        pytest.fail("secrets in log files: %s" % leaks)
