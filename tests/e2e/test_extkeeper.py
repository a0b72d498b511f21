"""extkeeper end to end: the built plugin manager in a throw-away install tree
against the reference server's catalogue and archives."""

import hashlib
import io
import os
import re
import sqlite3
import zipfile

import pytest

CATALOGUE = "/plugin/v1/subscriptions/default/resourceGroups/default/zones/default/list"

RUN_SH = '#!/bin/sh\necho ran >> "$(dirname "$0")/ran"\necho "run output"\n'
UPDATE_SH = '#!/bin/sh\necho "$GREETING" > "$(dirname "$0")/updated"\n'
CHECK_SH = '#!/bin/sh\necho healthy\n'


def make_zip(files):
    """files: name -> text (scripts end in .sh and are made executable)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            info = zipfile.ZipInfo(name)
            info.external_attr = (0o755 if name.endswith(".sh") else 0o644) << 16
            z.writestr(info, text)
    return buf.getvalue()


class Plugins:
    """The archives folder and the catalogue records that point into it."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir(exist_ok=True)

    def record(self, name, version, files=None, **fields):
        files = files if files is not None else {
            "install.sh": '#!/bin/sh\ntouch "$(dirname "$0")/installed"\n',
            "run.sh": RUN_SH, "update.sh": UPDATE_SH, "check.sh": CHECK_SH}
        data = make_zip(files)
        archive = "%s-%s.zip" % (name, version)
        (self.folder / archive).write_bytes(data)
        record = {"id": name + "-id", "name": name, "version": version, "os": "linux",
                  "arch": "amd64", "type": "agent", "description": name + " plugin",
                  "md5": hashlib.md5(data).hexdigest(), "url": "{base}/archives/" + archive,
                  "config": {"GREETING": "hello"}}
        record.update(fields)
        return record


@pytest.fixture
def plugins(tmp_path):
    return Plugins(tmp_path / "zips")


class Env(dict):
    """The environment of every extkeeper run, and the server it points at."""
    server = None


@pytest.fixture
def env(plugins, certs, start_assist_server):
    e = Env(ASSIST_CLIENT_SERVER_ADDRESS=None,
            # Archives are fetched with the system trust store.
            SSL_CERT_FILE=certs.ca_cert)
    e.server = start_assist_server(archives=plugins.folder)
    e["ASSIST_CLIENT_SERVER_ADDRESS"] = e.server.url
    return e


def ek(tree, env, *args, timeout=120):
    # No configuration file: the address comes from the environment only.
    return tree.run("extkeeper", ["--config", "", *args], env=env, timeout=timeout)


def stored(tree):
    with sqlite3.connect(tree.plugin / "installed.db") as db:
        return db.execute("select id, name, version, description, config from plugin").fetchall()


def archive_requests(server):
    return [r for r in server.records() if r["path"].startswith("/archives/")]


def test_list_online_local_and_errors(install_tree, env, plugins):
    server = env.server
    server.set_catalogue({"code": 0, "data": [
        plugins.record("monitor", "1.2.0", description="监控\n第二行"),
        plugins.record("b", "v2", os="windows")]})
    r = ek(install_tree, env, "list", "--os-arch", "arm64")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (
        "Name     Version  Arch   OS       Type   Description  \n"
        "monitor  1.2.0    amd64  linux    agent  监控           \n"
        "                                         第二行          \n"
        "b        v2       amd64  windows  agent  b plugin     \n")
    query = server.records(CATALOGUE)[-1]["raw_query"]
    assert re.fullmatch(r"arch=arm64&assistID=&name=&os=linux&version=[^&]*", query), query

    r = ek(install_tree, env, "list", "--local", "--plugin", "monitor")
    assert (r.returncode, r.stdout) == (0, "Name  Version  Arch  OS  Type  Description  \n")

    server.set_catalogue({"code": 1001, "message": "zone closed"})
    r = ek(install_tree, env, "list")
    assert (r.returncode, r.stdout) == (0, "recieve 1001, err: zone closed\n")


def test_install_refresh_update_remove(install_tree, env, plugins):
    server, tree = env.server, install_tree
    server.set_catalogue({"code": 0, "data": [plugins.record("p", "1.0")]})
    r = ek(tree, env, "install", "--plugin", "p", "ignored-positional")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    version_dir = tree.plugin / "p" / "1.0"
    assert (version_dir / "installed").exists()
    assert stored(tree) == [("p-id", "p", "1.0", "p plugin", '{"GREETING":"hello"}')]
    # The lock file keeps the pid of the process that held it; no archive is left.
    assert re.fullmatch(r"[0-9]+", (tree.plugin / "p.lock").read_text())
    assert sorted(os.listdir(tree.plugin)) == ["installed.db", "log", "p", "p.lock"]
    assert len(archive_requests(server)) == 1

    # Equal version (leading v): the record is refreshed without a download.
    server.set_catalogue({"code": 0, "data": [
        plugins.record("p", "v1.0", description="refreshed")]})
    r = ek(tree, env, "install", "--plugin", "p")
    assert (r.returncode, r.stdout) == (0, "")
    assert len(archive_requests(server)) == 1
    assert stored(tree)[0][2:4] == ("v1.0", "refreshed")
    list_local = ek(tree, env, "list", "--local").stdout
    assert "p     v1.0     amd64  linux  agent  refreshed    \n" in list_local

    # Update to a newer version runs its update script with the plugin's config.
    server.set_catalogue({"code": 0, "data": [plugins.record("p", "1.1")]})
    r = ek(tree, env, "update", "--plugin", "p")
    assert (r.returncode, r.stdout) == (0, "")
    assert (tree.plugin / "p" / "1.1" / "updated").read_text() == "hello\n"
    assert stored(tree)[0][2] == "1.1"

    r = ek(tree, env, "remove", "--plugin", "p")
    assert (r.returncode, r.stdout) == (0, "")
    assert not (tree.plugin / "p").exists()
    assert stored(tree) == []
    assert (tree.plugin / "p.lock").exists()

    r = ek(tree, env, "remove", "--plugin", "p")
    assert (r.returncode, r.stdout) == (0, "plugin p not installed\n")


def test_bad_md5_cleans_up(install_tree, env, plugins):
    record = plugins.record("p", "1.0")
    expected = record["md5"]
    record["md5"] = expected.upper()
    env.server.set_catalogue({"code": 0, "data": [record]})
    r = ek(install_tree, env, "install", "--plugin", "p")
    assert r.returncode == 0
    assert r.stdout == "download md5 %s mismatch, expect md5 %s\n" % (expected, expected.upper())
    assert os.listdir(install_tree.plugin / "p" / "1.0") == []
    assert sorted(os.listdir(install_tree.plugin)) == ["installed.db", "log", "p", "p.lock"]
    assert stored(install_tree) == []


def test_failing_install_script_leaves_no_version(install_tree, env, plugins):
    env.server.set_catalogue({"code": 0, "data": [
        plugins.record("p", "1.0", files={"install.sh": "#!/bin/sh\necho nope\nexit 2\n"})]})
    r = ek(install_tree, env, "install", "--plugin", "p")
    assert (r.returncode, r.stdout) == (0, "exit status 2\n")
    assert not (install_tree.plugin / "p" / "1.0").exists()
    assert stored(install_tree) == []


def test_check_and_exec(install_tree, env, plugins):
    tree = install_tree
    r = ek(tree, env, "check")
    assert (r.returncode, r.stdout) == (0, "Name  Installed  Check Result  Check Error  \n")

    env.server.set_catalogue({"code": 0, "data": [plugins.record("p", "1.0")]})
    # exec installs a missing plugin first and prints nothing of the script's output.
    r = ek(tree, env, "exec", "--plugin", "p")
    assert (r.returncode, r.stdout) == (0, "")
    assert (tree.plugin / "p" / "1.0" / "ran").read_text() == "ran\n"

    r = ek(tree, env, "check")
    assert r.stdout == ("Name  Installed  Check Result  Check Error  \n"
                        "p     true       healthy                    \n"
                        "                                            \n")
    r = ek(tree, env, "check", "--plugin", "nope")
    assert (r.returncode, r.stdout) == (0, "Name  Installed  Check Result  Check Error  \n")

    env.server.set_catalogue({"code": 0, "data": []})
    r = ek(tree, env, "exec", "--plugin", "q")
    assert (r.returncode, r.stdout) == (0, "online plugin q not found\n")


def test_preinstall_exit_status(install_tree, env, plugins):
    tree = install_tree
    a = plugins.record("a", "1.0", preinstall="true")
    b = plugins.record("b", "1.0", preinstall="True")
    env.server.set_catalogue({"code": 0, "data": [a, b]})
    r = ek(tree, env, "preinstall")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert (tree.plugin / "a" / "1.0" / "ran").exists()
    assert [row[1] for row in stored(tree)] == ["a"]

    # A marked plugin without a crontab must have a run script.
    c = plugins.record("c", "1.0", files={"install.sh": "#!/bin/sh\n"}, preinstall="true")
    env.server.set_catalogue({"code": 0, "data": [a, c]})
    r = ek(tree, env, "preinstall")
    assert r.returncode == 1
    assert "run.sh" in r.stdout
    assert r.stderr.startswith("Error: " + r.stdout.rstrip("\n") + "\n")
    assert [row[1] for row in stored(tree)] == ["a", "c"]


def test_concurrent_install_is_refused(install_tree, env, plugins, tmp_path, wait_for):
    tree = install_tree
    started, release = tmp_path / "started", tmp_path / "release"
    slow = {"install.sh": '#!/bin/sh\ntouch %s\nn=0\nwhile [ ! -e %s ] && [ $n -lt 600 ]; do '
                          'sleep 0.1; n=$((n+1)); done\n' % (started, release)}
    env.server.set_catalogue({"code": 0, "data": [
        plugins.record("p", "1.0", files=slow), plugins.record("q", "1.0")]})
    first = tree.start("extkeeper", ["--config", "", "install", "--plugin", "p"], env=env)
    wait_for(started.exists, timeout=60, message="the first install's script")

    for args in (["install"], ["remove"], ["update"], ["exec"]):
        r = ek(tree, env, *args, "--plugin", "p")
        assert r.returncode == 1, args
        assert r.stderr.startswith("Error: resource temporarily unavailable\n"), r.stderr
    r = ek(tree, env, "install", "--plugin", "q")
    assert (r.returncode, r.stdout) == (0, "")

    release.touch()
    assert first.proc.wait(timeout=120) == 0
    assert first.output()[0] == ""
    assert sorted(row[1] for row in stored(tree)) == ["p", "q"]
    assert (tree.plugin / "p.lock").read_text() == str(first.proc.pid)


@pytest.mark.parametrize("args, error", [
    (["install"], "需要指定plugin参数"),
    (["install", "--plugin", "../x"], 'invalid path element "../x"'),
    (["remove", "--plugin", ".."], 'invalid path element ".."'),
])
def test_plugin_option_checked_before_any_file(install_tree, env, args, error):
    r = ek(install_tree, env, *args)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: %s\nUsage:\n" % error)
    assert not list(install_tree.root.rglob("*.lock"))
    assert sorted(os.listdir(install_tree.plugin)) == ["installed.db", "log"]
