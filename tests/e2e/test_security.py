"""Secrets stay out of logs and argument lists; hostile task input and planted
links change nothing on the host.

The agent runs under strace (execve, and openat where file flags matter). Tasks
that could reach the host's accounts run in a private mount namespace whose
/etc, /home and /var/log are throw-away copies.
"""

import hashlib
import os
import re
import shlex
import shutil
import signal
import sqlite3
import subprocess
from pathlib import Path

import pytest

from conftest import Running, base_env, log_files, run_binary, wait_for
from test_extkeeper import make_zip
from test_worker import write_config

STRACE = shutil.which("strace")


def strace_works():
    if STRACE is None:
        return False
    r = subprocess.run([STRACE, "-f", "-qq", "-e", "trace=execve", "-o", "/dev/null", "true"],
                       capture_output=True)
    return r.returncode == 0


needs_strace = pytest.mark.skipif(not strace_works(), reason="needs a working strace")


def traced(trace, argv, calls="execve"):
    # LeakSanitizer cannot work under ptrace: in sanitizer builds it would end
    # every traced program with an error of its own.
    return [STRACE, "-f", "-qq", "-e", "trace=" + calls, "-s", "65535", "-o", str(trace),
            "-E", "ASAN_OPTIONS=detect_leaks=0", *map(str, argv)]


def run_traced(trace, argv, env, calls="execve", timeout=120):
    argv = traced(trace, argv, calls)
    return run_binary(argv[0], argv[1:], env=env, timeout=timeout)


# --------------------------------------------------------------------------
# reading strace output

STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|[0-7]{1,3}|.)")
NAMED = {b"n": b"\n", b"t": b"\t", b"r": b"\r", b"v": b"\v", b"f": b"\f"}


def unescape(text):
    def one(m):
        e = m.group(1)
        if e[:1] == b"x":
            return bytes([int(e[1:], 16)])
        if e[:1].isdigit():
            return bytes([int(e, 8)])
        return NAMED.get(e, e)
    return ESCAPE.sub(one, text.encode()).decode("utf-8", "replace")


def strings_at(text, pos):
    """The quoted strings of a strace array starting at text[pos] == "["."""
    out = []
    pos += 1
    while pos < len(text) and text[pos] != "]":
        m = STRING.match(text, pos)
        if not m:
            break  # "..." of an abbreviated array
        out.append(unescape(m.group(1)))
        pos = m.end()
        if text.startswith(", ", pos):
            pos += 2
    return out


def execs(*traces):
    """Argument lists of every execve in the traces (failed attempts included)."""
    out = []
    for trace in traces:
        for line in Path(trace).read_text().splitlines():
            m = re.match(r'\d+ +execve\(' + STRING.pattern + r', \[', line)
            if m:
                out.append(strings_at(line, m.end() - 1))
    return out


OPENAT = re.compile(r'\d+ +openat\(AT_FDCWD, ' + STRING.pattern + r', ([A-Z_|]+)')


def opens(trace):
    """(path, set of flags) of every openat in a trace."""
    out = []
    for line in Path(trace).read_text().splitlines():
        m = OPENAT.match(line)
        if m:
            out.append((unescape(m.group(1)), set(m.group(2).split("|"))))
    return out


def writes(trace):
    return [(path, flags) for path, flags in opens(trace)
            if flags & {"O_WRONLY", "O_RDWR", "O_CREAT"}]


# --------------------------------------------------------------------------
# a private copy of the host's account files


@pytest.fixture
def private_host(tmp_path):
    """A folder with copies of /etc and empty /home and /var/log; namespaced()
    runs a program with them mounted over the real ones."""
    if os.geteuid() != 0:
        pytest.skip("needs root")
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("needs unshare --mount")
    if not (shutil.which("useradd") and shutil.which("chpasswd")):
        pytest.skip("needs useradd and chpasswd")
    host = tmp_path / "host"
    host.mkdir()
    subprocess.run(["cp", "-a", "/etc", str(host / "etc")], check=True)
    (host / "etc" / "sudoers.d").mkdir(exist_ok=True)
    (host / "home").mkdir()
    (host / "log").mkdir()
    return host


def namespaced(host, argv):
    mounts = " && ".join("mount --bind %s %s" % (shlex.quote(str(host / name)), target)
                         for name, target in (("etc", "/etc"), ("home", "/home"),
                                              ("log", "/var/log")))
    return ["unshare", "--mount", "sh", "-c", mounts + ' && exec "$@"', "sh", *map(str, argv)]


class Started:
    """Programs started here; killed after the test if still running."""

    def __init__(self):
        self.running = []

    def __call__(self, argv, env, cwd):
        r = Running([str(a) for a in argv], base_env(env), cwd)
        self.running.append(r)
        return r


@pytest.fixture
def started():
    s = Started()
    yield s
    for r in s.running:
        r.close()


def stop_worker(tree, running):
    """SIGTERM to the worker itself (strace and unshare pass its status on)."""
    pid = int((tree.bin / "lock").read_text())
    os.kill(pid, signal.SIGTERM)
    return running.stop(signal.SIGTERM, timeout=60) if running.proc.poll() is None \
        else running.proc.returncode


def task_results(server):
    done = {}
    for r in server.records("/poll"):
        for t in ((r.get("json") or {}).get("tasks") or []):
            if t["status"] == "DONE":
                done[t["id"]] = t
    return done


def plugin_results(server, key):
    return [p for r in server.records("/poll")
            for p in ((r.get("json") or {}).get("plugins") or []) if key in p]


# --------------------------------------------------------------------------
# secrets


REGISTER_ACCESS, REGISTER_SECRET = "scan-register-ak", "scan-register-secret-5b8e1f07"
CLIENT_ACCESS, CLIENT_SECRET = "scan-client-ak", "scan-client-secret-9d04c2aa"
PASSWORD = "Clear-Scan-Pass-31x7"
USER = "vornik-scan"


def catalogue_record(zips, name):
    data = make_zip({"install.sh": "#!/bin/sh\necho installed\n",
                     "run.sh": "#!/bin/sh\necho ran\n",
                     "check.sh": "#!/bin/sh\necho healthy\n"})
    (zips / (name + ".zip")).write_bytes(data)
    return {"id": name + "-id", "name": name, "version": "1.0", "os": "linux", "arch": "amd64",
            "type": "agent", "description": "scan", "md5": hashlib.md5(data).hexdigest(),
            "url": "{base}/archives/%s.zip" % name, "crontab": "@every 1s", "run": "run.sh",
            "timeout": 30}


@needs_strace
def test_secrets_reach_no_log_and_no_argument_list(install_tree, start_assist_server, certs,
                                                    private_host, started, tmp_path):
    agent, extkeeper = install_tree.require("agent"), install_tree.require("extkeeper")
    assert USER not in Path("/etc/passwd").read_text()
    zips = tmp_path / "zips"
    zips.mkdir()
    server = start_assist_server(
        keys={REGISTER_ACCESS: REGISTER_SECRET, CLIENT_ACCESS: CLIENT_SECRET},
        catalogue={"code": 0, "data": [catalogue_record(zips, "scan")]}, archives=zips)
    config = tmp_path / "config.yaml"
    traces = {name: tmp_path / ("trace-" + name) for name in ("register", "install", "worker")}
    outputs = []

    # Secrets come from the environment and the file, never from our own command lines.
    register = run_traced(traces["register"], [
        agent, "register", "--config", config, "--server-address", server.url, "--uuid", "u-1",
        "--server-cacert", certs.ca_cert, "--server-cert", certs.client_cert,
        "--server-key", certs.client_key],
        env={"ASSIST_REGISTER_ACCESSKEY": REGISTER_ACCESS,
             "ASSIST_REGISTER_SECRETKEY": REGISTER_SECRET})
    outputs.append(register)
    assert register.returncode == 0, register.stderr

    install = run_traced(traces["install"], [
        extkeeper, "--config", config, "install", "--plugin", "scan"],
        env={"SSL_CERT_FILE": certs.ca_cert})
    outputs.append(install)
    assert (install.returncode, install.stdout) == (0, ""), install.stderr

    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    server.push_tasks([
        {"id": "echo", "name": "echo", "type": "BASH", "script": "echo visible-marker",
         "timeout": 30},
        {"id": "fail", "name": "fail", "type": "BASH", "script": "exit 3", "timeout": 30},
        {"id": "acct", "name": "acct", "type": "RESET_PASSWORD",
         "scripts": {"username": USER, "password": PASSWORD}, "timeout": 60}])
    worker = started(namespaced(private_host, traced(traces["worker"], [
        agent, "worker", "--config", config])), env={
        "ASSIST_CLIENT_ACCESSKEY": CLIENT_ACCESS, "ASSIST_CLIENT_SECRETKEY": CLIENT_SECRET,
        "ASSIST_CLIENT_LOG_DIR": install_tree.root / "log", "ASSIST_CLIENT_LOG_LEVEL": "6",
        "ASSIST_CLIENT_PLUGIN_CHECK_INTERVAL": "1s",
        "ASSIST_CLIENT_CRONTAB_UPDATE_INTERVAL": "1s", "TMPDIR": tmpdir},
        cwd=install_tree.root)
    wait_for(lambda: len(task_results(server)) == 3, timeout=90, message="three task results")
    wait_for(lambda: plugin_results(server, "run"), timeout=60, message="a plugin run")
    wait_for(lambda: plugin_results(server, "check"), timeout=60, message="a plugin check")
    assert stop_worker(install_tree, worker) == 0

    done = task_results(server)
    assert done["echo"]["log"] == "visible-marker\n"
    assert done["acct"]["result"] == "SUCCESS", done["acct"]
    assert done["acct"]["log"].endswith("useradd %s ok\nchpasswd %s ok\n" % (USER, USER))
    assert plugin_results(server, "run")[0]["run"]["data"] == "ran\n"
    assert plugin_results(server, "check")[0]["check"]["data"] == "healthy\n"
    # The account went into the private copy only.
    shadow = (private_host / "etc" / "shadow").read_text()
    [hashed] = [line.split(":")[1] for line in shadow.splitlines()
                if line.startswith(USER + ":")]
    assert hashed.startswith("$6$")
    assert USER not in Path("/etc/passwd").read_text()

    secrets = {"register secret key": REGISTER_SECRET, "client secret key": CLIENT_SECRET,
               "password": PASSWORD}
    # Logs: every log file and captured output of the tree, and the outputs of the runs.
    texts = {str(p): p.read_text(errors="replace") for p in log_files(install_tree.root)}
    for i, r in enumerate(outputs):
        texts["run %d" % i] = r.stdout + r.stderr
    lines = [(where, line) for where, text in texts.items() for line in text.splitlines()]
    leaks = [(where, what) for where, line in lines for what, s in secrets.items() if s in line]
    assert leaks == []
    # The scan read what the programs logged: the worker's task and plugin records
    # (the script runs log their environment, secrets masked) and extkeeper's.
    logged = "\n".join(line for _, line in lines)
    for seen in ('"msg":"running"', '"task id":"acct"', "ASSIST_CLIENT_SECRETKEY=",
                 "download ok", "visible-marker"):
        assert seen in logged, seen

    # Argument lists of everything the three programs started, and their own.
    argvs = execs(*traces.values())
    leaks = [(argv, what) for argv in argvs for what, s in secrets.items()
             if any(s in arg for arg in argv)]
    assert leaks == []
    assert not [argv for argv in argvs if any(hashed in arg for arg in argv)]
    # The trace saw the runs it should have seen.
    names = [Path(argv[0]).name for argv in argvs if argv]
    assert [argv[1:2] for argv in argvs if argv and argv[0] == str(agent)] == [["register"],
                                                                              ["worker"]]
    assert ["install", "--plugin", "scan"] in [argv[-3:] for argv in argvs
                                               if argv and argv[0] == str(extkeeper)]
    bash_scripts = [argv for argv in argvs if argv[:1] == ["/bin/bash"]]
    assert len(bash_scripts) == 3
    assert all(len(a) == 2 and a[1].startswith(str(tmpdir / "temp-")) for a in bash_scripts)
    for name in ("install.sh", "run.sh", "check.sh", "useradd", "chpasswd"):
        assert name in names, name
    chpasswd = [argv for argv in argvs if argv and Path(argv[0]).name == "chpasswd"]
    assert chpasswd and all(argv[1:] == ["-e"] for argv in chpasswd)
    assert any(USER in argv for argv in argvs if argv and Path(argv[0]).name == "useradd")
    assert list(tmpdir.iterdir()) == []


# --------------------------------------------------------------------------
# user names that are not account names


@needs_strace
def test_hostile_user_names_are_refused_before_any_script(install_tree, assist_server,
                                                         private_host, started, tmp_path):
    agent = install_tree.require("agent")
    sentinel = tmp_path / "sentinel"
    names = {
        "semicolon": "a;touch %s" % sentinel,
        "command substitution": "$(touch %s)" % sentinel,
        "backquotes": "`touch %s`" % sentinel,
        "newline": "a\ntouch %s" % sentinel,
        "quote": "a'b",
        "space": "a b",
        "leading hyphen": "-oroot",
        "too long": "a" * 33,
        "empty": "",
    }
    tasks = [{"id": case, "name": "acct", "type": "RESET_PASSWORD",
              "scripts": {"username": name, "password": PASSWORD}, "timeout": 30}
             for case, name in names.items()]
    # One task that runs shows that the trace sees the scripts started.
    tasks.append({"id": "control", "name": "control", "type": "BASH", "script": "true",
                  "timeout": 30})
    assist_server.push_tasks(tasks)
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    trace = tmp_path / "trace"
    config = write_config(tmp_path, assist_server)
    worker = started(namespaced(private_host, traced(trace, [
        agent, "worker", "--config", config], calls="execve,openat")),
        env={"TMPDIR": tmpdir}, cwd=install_tree.root)
    wait_for(lambda: len(task_results(assist_server)) == len(tasks), timeout=90,
             message="every result")
    assert stop_worker(install_tree, worker) == 0

    done = task_results(assist_server)
    assert done.pop("control")["result"] == "SUCCESS"
    for case, task in done.items():
        assert (task["status"], task["result"], task["code"]) == \
            ("DONE", "InternalServerErr", 1), case
        if case == "empty":
            assert task["log"] == "script args missing: username"
        else:
            assert task["log"].startswith("invalid username"), (case, task["log"])

    assert not sentinel.exists()
    argvs = execs(trace)
    assert [argv[0] for argv in argvs if argv and argv[0] != str(agent)] == ["/bin/bash"]
    # Refused before a script file was made: one temporary file, the control's.
    temps = {path for path, _ in opens(trace) if path.startswith(str(tmpdir))}
    assert len(temps) == 1
    assert list(tmpdir.iterdir()) == []
    shadow = (private_host / "etc" / "shadow").read_text()
    assert shadow == Path("/etc/shadow").read_text()


# --------------------------------------------------------------------------
# links planted where the programs write files of their own


PLANTED = "planted-target-content\n"


def plant(link, tmp_path, dangling):
    target = tmp_path / ("target-" + link.name)
    if not dangling:
        target.write_text(PLANTED)
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(target)
    return target


def extkeeper_install(tree, server, certs, zips, name):
    server.set_catalogue({"code": 0, "data": [catalogue_record(zips, name)]})
    return tree.run("extkeeper", ["--config", "", "install", "--plugin", name],
                    env={"ASSIST_CLIENT_SERVER_ADDRESS": server.url,
                         "SSL_CERT_FILE": certs.ca_cert}, timeout=120)


def installed_names(tree):
    with sqlite3.connect(tree.plugin / "installed.db") as db:
        return [row[0] for row in db.execute("select name from plugin")]


@pytest.mark.parametrize("dangling", [False, True], ids=["target exists", "dangling"])
@pytest.mark.parametrize("place", ["agent lock", "plugin lock", "download archive"])
def test_planted_link_is_not_written_through(place, dangling, install_tree, start_assist_server,
                                             certs, tmp_path):
    zips = tmp_path / "zips"
    zips.mkdir()
    server = start_assist_server(archives=zips)
    if place == "agent lock":
        install_tree.require("agent")
        link = install_tree.bin / "lock"
        target = plant(link, tmp_path, dangling)
        worker = install_tree.start("agent", ["worker", "--config",
                                              write_config(tmp_path, server)])
        # Either it refuses the lock file and ends, or it runs and polls.
        wait_for(lambda: worker.proc.poll() is not None or server.records("/poll"),
                 timeout=60, message="the worker to end or poll")
        worker.stop()
        _, stderr = worker.output()
        assert worker.proc.returncode == 1
        assert stderr.startswith("Error: open %s: " % link), stderr
    else:
        install_tree.require("extkeeper")
        # The lock beside the plugin's directory; the archive name a downloader
        # could be expected to use beside it.
        link = install_tree.plugin / ("p.lock" if place == "plugin lock" else "p.zip")
        target = plant(link, tmp_path, dangling)
        r = extkeeper_install(install_tree, server, certs, zips, "p")
        if place == "download archive":
            assert (r.returncode, r.stdout) == (0, ""), r.stderr
            assert installed_names(install_tree) == ["p"]
        else:
            assert installed_names(install_tree) == []
    assert link.is_symlink()
    if dangling:
        assert not target.exists()
    else:
        assert target.read_text() == PLANTED


@needs_strace
def test_files_of_our_own_are_created_exclusively_or_without_following_links(
        install_tree, assist_server, start_assist_server, certs, started, tmp_path):
    """Names the programs choose themselves (task scripts, downloads) are made
    with O_EXCL, so a link planted at a guessed name fails the open; files
    found at fixed names (locks) are opened with O_NOFOLLOW."""
    agent = install_tree.require("agent")
    install_tree.require("extkeeper")
    zips = tmp_path / "zips"
    zips.mkdir()
    archives = start_assist_server(archives=zips)
    archives.set_catalogue({"code": 0, "data": [catalogue_record(zips, "p")]})
    trace_install = tmp_path / "trace-install"
    r = run_traced(trace_install, [
        install_tree.extkeeper, "--config", "", "install", "--plugin", "p"],
        env={"ASSIST_CLIENT_SERVER_ADDRESS": archives.url, "SSL_CERT_FILE": certs.ca_cert},
        calls="openat")
    assert (r.returncode, r.stdout) == (0, ""), r.stderr

    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    trace_worker = tmp_path / "trace-worker"
    assist_server.push_tasks([{"id": "t", "name": "t", "type": "BASH", "script": "true",
                               "timeout": 30}])
    worker = started(traced(trace_worker, [agent, "worker", "--config",
                                           write_config(tmp_path, assist_server)],
                            calls="openat"), env={"TMPDIR": tmpdir}, cwd=install_tree.root)
    wait_for(lambda: task_results(assist_server), timeout=90, message="the task result")
    assert stop_worker(install_tree, worker) == 0

    # Opens that may create or write; the scripts' own reads do not matter here.
    worker_opens, install_opens = writes(trace_worker), writes(trace_install)
    scripts = [flags for path, flags in worker_opens if path.startswith(str(tmpdir) + "/")]
    assert scripts and all({"O_CREAT", "O_EXCL"} <= flags for flags in scripts), scripts
    downloads = [(path, flags) for path, flags in install_opens
                 if path.startswith(str(install_tree.plugin)) and path.endswith(".zip")]
    assert downloads and all("O_EXCL" in f or "O_NOFOLLOW" in f for _, f in downloads), downloads
    locks = [flags for path, flags in worker_opens + install_opens
             if path in (str(install_tree.bin / "lock"), str(install_tree.plugin / "p.lock"))]
    assert len(locks) == 2 and all("O_NOFOLLOW" in flags for flags in locks), locks
