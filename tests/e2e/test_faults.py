"""Faults around the agent and extkeeper: a server that goes away or answers
badly, a locked store, a full log disk, signals and kills at awkward moments.
Each test checks that nothing is lost or torn and that the program carries on."""

import json
import os
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import (ACCESS_KEY, SECRET_KEY, AssistServer, Running, base_env, wait_for)
from test_agent_plugins import COLUMNS, install, plugin_entries, start_worker
from test_extkeeper import ek, env, plugins, stored  # noqa: F401 (fixtures)
from test_register import register_args
from test_worker import log_lines, write_config

# How long the server stays away in the outage test. A minute by default;
# shorten it while iterating (at least 10 s, or nothing finishes while it is away).
DOWN_SECONDS = float(os.environ.get("VORNIK_E2E_DOWN_SECONDS", "60"))

# Growth of the peak resident size allowed to an agent fed a hostile answer,
# over its peak before that answer (about 12 MiB in a release build, 100 MiB
# with sanitizers). An answer body is kept up to 16 MiB.
MEMORY_GROWTH_BOUND_KB = 40 * 1024

# Sanitizer builds keep freed memory in a quarantine; keep it small so the
# peak still says something (ignored by other builds).
SANITIZER_ENV = {"ASAN_OPTIONS": "quarantine_size_mb=8"}


# --------------------------------------------------------------------------
# helpers


def bash_task(id, script, timeout=60):
    return {"id": id, "name": id, "type": "BASH", "script": script, "timeout": timeout}


def task_entries(record, status=None):
    return [t for t in ((record.get("json") or {}).get("tasks") or [])
            if status is None or t["status"] == status]


def accepted_polls(server):
    """Polls that got the server's own answer (code 0): these deliver results."""
    return [r for r in server.records("/poll")
            if "scripted" not in r and r.get("status") == 200 and r["signature_ok"]
            and r["decrypt_ok"]]


def deliveries(polls, task_id):
    """How often each accepted poll carried the task's result."""
    return [n for n in (sum(t["id"] == task_id for t in task_entries(r, "DONE")) for r in polls)
            if n]


def peak_rss_kb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def errors_logged(stderr):
    return [l for l in log_lines(stderr) if l.get("level") == "error"]


def integrity(db_path):
    with sqlite3.connect(db_path) as db:
        return db.execute("PRAGMA integrity_check").fetchall()


def start_server_on(certs, tmp_path, port, name):
    """A reference server on a given port (the port a stopped one had); the
    port may be taken for a moment, so binding is retried."""
    args = ["--cert", certs.server_cert, "--key", certs.server_key, "--client-ca",
            certs.ca_cert, "--port", str(port), "--keys", json.dumps({ACCESS_KEY: SECRET_KEY})]
    deadline = time.monotonic() + 30
    while True:
        try:
            return AssistServer(args, tmp_path / ("records-%s.jsonl" % name))
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


# --------------------------------------------------------------------------
# the server away and answering badly


def test_results_finished_while_the_server_is_away_arrive_once(install_tree, start_assist_server,
                                                              certs, tmp_path):
    first = start_assist_server()
    config = write_config(tmp_path, first)
    first.push_tasks([bash_task("a1", "sleep 15; echo a1"), bash_task("a2", "sleep 15; exit 3")])
    w = install_tree.start("agent", ["worker", "--config", config])
    first.wait_for_record("/poll", lambda r: r.get("handed_out"), timeout=60)
    # Waits in the agent's queue until the first answer's tasks have ended.
    first.push_tasks([bash_task("b1", "sleep 1; echo b1")])
    first.wait_for_record("/poll", lambda r: any(t["id"] == "b1" for t in r.get("handed_out") or []),
                          timeout=60)
    before = first.records("/poll")
    first.stop()
    down_at = time.monotonic()

    # Every result is ready while nothing answers.
    wait_for(lambda: all('"task id":"%s"' % i in w.output()[1] for i in ("a1", "a2", "b1")),
             timeout=max(DOWN_SECONDS, 60), message="the results to reach the fetching loop")
    time.sleep(max(0.0, DOWN_SECONDS - (time.monotonic() - down_at)))
    assert w.proc.poll() is None
    second = start_server_on(certs, tmp_path, first.port, "second")
    try:
        second.push_tasks([bash_task("c1", "echo c1")])
        wait_for(lambda: deliveries(accepted_polls(second), "c1"), timeout=60,
                 message="the task handed out after the outage to be reported")
        assert w.stop() == 0
        _, stderr = w.output()
        polls = accepted_polls(second)
    finally:
        second.stop()

    assert not any(task_entries(r, "DONE") for r in before)
    for task_id in ("a1", "a2", "b1", "c1"):
        assert deliveries(polls, task_id) == [1], task_id
    carrying = [r for r in polls if task_entries(r, "DONE")]
    done = {t["id"]: t for t in task_entries(carrying[0], "DONE")}
    assert set(done) == {"a1", "a2", "b1"}
    assert (done["a1"]["result"], done["a1"]["log"]) == ("SUCCESS", "a1\n")
    assert (done["a2"]["result"], done["a2"]["log"]) == ("ExitCodeNonzero", "exit status 3")
    assert "connection refused" in stderr.lower()
    assert SECRET_KEY not in stderr


BAD_ANSWERS = {
    # Answers past the agent's 10-second limit on a request.
    "slow": dict(delay=40, json={"code": 0, "data": {"tasks": []}}, error="timeout"),
    "reset mid-answer": dict(reset=True, json={"code": 0, "message": "m" * 4096}, error=None),
    "HTML page": dict(status=502, body="<html><body><h1>502 Bad Gateway</h1></body></html>",
                      error=None),
    # Valid JSON, code 0, if it were read whole.
    "100 MB body": dict(stream={"size": 100 << 20, "prefix": '{"code":0,"message":"',
                                "suffix": '"}'}, error="limit"),
    "endless body": dict(stream={"size": -1, "fill": " "}, error="limit"),
    "nested 100000 deep": dict(body="[" * 100000 + "]" * 100000, error="depth"),
    "nested deep inside a task": dict(
        body='{"code":0,"data":{"tasks":[{"id":"x","type":"BASH","script":"touch nested",'
             '"scripts":{"a":' + "[" * 100000 + "]" * 100000 + '}}]}}', error="depth"),
}


@pytest.mark.parametrize("case", list(BAD_ANSWERS))
def test_bad_answer_is_survived_and_results_are_not_lost(case, install_tree, assist_server,
                                                         tmp_path):
    answer = dict(BAD_ANSWERS[case])
    error = answer.pop("error")
    server = assist_server
    config = write_config(tmp_path, server)
    # The first poll hands out t1; the poll that reports it gets the bad answer.
    server.script("/poll", json={"code": 0, "data": {"tasks": [bash_task("t1", "echo one")]}})
    server.script("/poll", case=case, **answer)
    w = install_tree.start("agent", ["worker", "--config", config], env=SANITIZER_ENV)
    server.wait_for_record("/poll", timeout=60)
    before = peak_rss_kb(w.proc.pid)
    bad = server.wait_for_record("/poll", lambda r: r.get("scripted", {}).get("case") == case,
                                 timeout=60)
    server.push_tasks([bash_task("t2", "echo two")])
    wait_for(lambda: deliveries(accepted_polls(server), "t2"), timeout=90,
             message="a later answer's task to run and be reported")
    peak = peak_rss_kb(w.proc.pid)
    print("%s: peak RSS %d kB, %d kB before the bad answer" % (case, peak, before))
    assert w.stop() == 0
    _, stderr = w.output()

    assert [t["id"] for t in task_entries(bad, "DONE")] == ["t1"]
    polls = accepted_polls(server)
    assert deliveries(polls, "t1") == [1] and deliveries(polls, "t2") == [1]
    after = [r for r in server.records("/poll") if r["seq"] > bad["seq"]]
    # The agent gave up on the bad answer rather than waiting for the server.
    assert after[0]["time"] < bad["time"] + 30
    assert peak - before < MEMORY_GROWTH_BOUND_KB, "peak RSS %d kB, before %d kB" % (peak, before)
    failures = [l["msg"] for l in errors_logged(stderr)]
    assert failures, stderr[-2000:]
    if error:
        assert any(error in m for m in failures), failures
    assert not (install_tree.root / "nested").exists()


# --------------------------------------------------------------------------
# the plugin store held by a writer


def insert_row(db, id, name, version, crontab="", run=""):
    row = dict.fromkeys(COLUMNS, "")
    row.update(id=id, name=name, version=version, timeout=0, log_size=0, log_age=0,
               config="null", crontab=crontab, run=run, preinstall="false")
    db.execute("INSERT OR REPLACE INTO plugin (%s) VALUES (%s)"
               % (",".join(COLUMNS), ",".join("?" * len(COLUMNS))), [row[c] for c in COLUMNS])


def checked_names(server):
    return [sorted(p["name"] for p in r["json"]["plugins"])
            for r in server.records("/poll")
            if any("check" in p for p in ((r.get("json") or {}).get("plugins") or []))]


# test_agent_plugins covers jobs firing while the store is locked; these cover
# what the loops pick up once the writer is done.
@pytest.mark.parametrize("mode, readers_blocked", [("EXCLUSIVE", True), ("IMMEDIATE", False)])
def test_loops_recover_when_the_store_writer_finishes(mode, readers_blocked, install_tree,
                                                      assist_server, tmp_path):
    tree, server = install_tree, assist_server
    config, agent_env = start_worker(tree, server, tmp_path)
    install(tree, "a", "alpha", "1.0", {"run.sh": "echo alpha", "check.sh": "echo a-ok"},
            crontab="@every 1s", run="run.sh")
    install(tree, "b", "beta", "1.0", {"run.sh": "echo beta", "check.sh": "echo b-ok"})
    with sqlite3.connect(tree.plugin / "installed.db") as db:
        db.execute("DELETE FROM plugin WHERE id = 'b'")
    w = tree.start("agent", ["worker", "--config", config], env=agent_env)
    wait_for(lambda: ["alpha"] in checked_names(server), timeout=60, message="a check of alpha")

    db = sqlite3.connect(tree.plugin / "installed.db", isolation_level=None)
    try:
        db.execute("BEGIN " + mode)
        # Visible to the agent only once committed.
        insert_row(db, "b", "beta", "1.0", crontab="@every 1s", run="run.sh")
        if readers_blocked:
            wait_for(lambda: w.output()[1].count("database is locked") >= 4, timeout=60,
                     message="passes of both loops meeting the lock")
        else:
            seen = len(checked_names(server))
            wait_for(lambda: len(checked_names(server)) >= seen + 3, timeout=60,
                     message="checks while the writer holds its reservation")
            assert all(names == ["alpha"] for names in checked_names(server))
        db.execute("COMMIT")
    finally:
        db.close()
    mark = len(server.records())

    wait_for(lambda: ["alpha", "beta"] in checked_names(server), timeout=60,
             message="a check of both plugins")
    wait_for(lambda: any(p["name"] == "beta" and p["run"]["data"] == "beta\n"
                         for r, p in plugin_entries(server, "run") if r["seq"] >= mark),
             timeout=60, message="a run of the committed plugin's job")
    assert w.stop() == 0
    _, stderr = w.output()
    assert ("database is locked" in stderr) == readers_blocked


# --------------------------------------------------------------------------
# a full log disk


def mount_namespace_problem():
    if os.geteuid() != 0:
        return "mounting a tmpfs needs root"
    probe = subprocess.run(["unshare", "--mount", "sh", "-c",
                            "mount -t tmpfs -o size=64k tmpfs /mnt"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "cannot mount a tmpfs in a mount namespace: " + probe.stderr.strip()
    return None


def test_full_log_disk_is_reported_and_work_goes_on(install_tree, assist_server, tmp_path):
    problem = mount_namespace_problem()
    if problem:
        pytest.skip(problem)
    agent = install_tree.require("agent")
    config = write_config(tmp_path, assist_server)
    disk = tmp_path / "disk"
    disk.mkdir()
    # A private tmpfs, filled to the last block before the agent starts: the
    # log file and its link can be created (no blocks), no entry can be written.
    shell = ('mount -t tmpfs -o size=256k tmpfs "$0" && mkdir "$0/log" && '
             '{ dd if=/dev/zero of="$0/fill" bs=4k 2>/dev/null; true; } && exec "$@"')
    argv = ["unshare", "--mount", "sh", "-c", shell, str(disk), str(agent), "worker",
            "--config", str(config)]
    w = Running(argv, base_env({"ASSIST_CLIENT_LOG_DIR": str(disk / "log"),
                                "ASSIST_CLIENT_LOG_LEVEL": "5"}), install_tree.root)
    try:
        assist_server.push_tasks([bash_task("f1", "echo still working")])
        poll = wait_for(lambda: next((r for r in accepted_polls(assist_server)
                                      if task_entries(r, "DONE")), None),
                        timeout=90, message="the task's result")
        assert w.stop() == 0
        _, stderr = w.output()
    finally:
        w.close()
    [done] = task_entries(poll, "DONE")
    assert (done["id"], done["result"], done["log"]) == ("f1", "SUCCESS", "still working\n")
    assert "Failed to fire hook: " in stderr
    hooks = [l for l in stderr.splitlines() if l.startswith("Failed to fire hook: ")]
    assert all("no space left on device" in l for l in hooks), hooks[:3]
    assert SECRET_KEY not in stderr


# --------------------------------------------------------------------------
# stopping with everything busy


def test_sigterm_with_full_queues_and_running_tasks(install_tree, assist_server, tmp_path):
    tree, server = install_tree, assist_server
    config, agent_env = start_worker(tree, server, tmp_path)
    agent_env["ASSIST_CLIENT_LOG_LEVEL"] = "5"
    for n in range(3):
        install(tree, "p%d" % n, "plug%d" % n, "1.0", {"run.sh": "echo r", "check.sh": "echo c"},
                crontab="@every 1s", run="run.sh")
    # Cron results make the agent poll at once; the first answers hand out
    # more tasks than the scheduler's queue holds, the rest are slow, so the
    # plugin queues fill up behind them.
    answers = 24
    for n in range(answers):
        server.script("/poll", json={"code": 0, "data": {"tasks": [
            bash_task("q%d" % n, "sleep 4; echo q%d" % n)]}})
    server.script("/poll", json={"code": 0}, delay=2, times=1000)
    w = tree.start("agent", ["worker", "--config", config], env=agent_env)

    def queues_full():
        lengths = [l for l in log_lines(w.output()[1]) if l.get("msg") == "show channel length"]
        started = w.output()[1].count('"msg":"running"')
        handed = sum(1 for r in server.records("/poll")
                     if (r.get("scripted") or {}).get("json", {}).get("data"))
        return (lengths and lengths[-1]["cronManager"] == 10 and lengths[-1]["cPlugin"] == 10
                and handed == answers and handed - started > 10)

    wait_for(queues_full, timeout=120, message="full queues behind a running task")
    assert '"msg":"running"' in w.output()[1]
    started = time.monotonic()
    assert w.stop(signal.SIGTERM, timeout=60) == 0
    elapsed = time.monotonic() - started
    # The running task's rest, the poll in progress and a little slack.
    assert elapsed < 25, elapsed
    messages = [l.get("msg") for l in log_lines(w.output()[1])]
    # Cron firings still waiting for room in the full queue give up last.
    last = messages.index("stop poll")
    assert set(messages[last + 1:]) <= {"drop plugin run result: agent stopping"}
    assert "stop scheduling" in messages[:last]


# --------------------------------------------------------------------------
# kill -9 at awkward moments


OLD_CONFIG = "assist_client_log_level: 5\nextra_key: kept\n"


def test_killed_register_leaves_old_or_new_config(install_tree, assist_server, certs, tmp_path):
    server = assist_server
    answer = {"code": 0, "data": {"id": "A", "instanceId": "I"}}
    delay = 0.3
    reference = tmp_path / "reference.yaml"
    reference.write_text(OLD_CONFIG)
    server.script("/register", json=answer)
    assert install_tree.run("agent", register_args(server, certs, reference)).returncode == 0
    new_text = reference.read_text()

    outcomes = []
    # Kill moments around the arrival of the answer, when the file is written.
    for i, offset in enumerate([-0.02, -0.005] + [0.002 * k for k in range(30)]):
        folder = tmp_path / ("kill-%d" % i)
        folder.mkdir()
        config = folder / "config.yaml"
        config.write_text(OLD_CONFIG)
        since = len(server.records())
        server.script("/register", json=answer, delay=delay)
        r = install_tree.start("agent", register_args(server, certs, config))
        record = wait_for(lambda: next(iter(server.records("/register", since=since)), None),
                          interval=0.002, timeout=30, message="the registration request")
        time.sleep(max(0.0, record["time"] + delay + offset - time.time()))
        r.proc.kill()
        r.proc.wait()
        text = config.read_text()
        assert text in (OLD_CONFIG, new_text), "torn configuration at +%.3fs:\n%s" % (offset, text)
        outcomes.append(text == new_text)
        others = [p.name for p in folder.iterdir() if p.name != "config.yaml"]
        assert all(name.startswith(".config.yaml.tmp-") for name in others), others
    print("register killed %d times: %d old, %d new configuration"
          % (len(outcomes), outcomes.count(False), outcomes.count(True)))


CATALOGUE = "/plugin/v1/subscriptions/default/resourceGroups/default/zones/default/list"


def kill_during_catalogue(server, tree, name):
    server.script(CATALOGUE, default=True, delay=5)
    return lambda since: server.records(CATALOGUE, since=since), 0.5


def kill_during_download(server, tree, name):
    # About eight seconds for the whole archive.
    server.script("/archives/%s-1.0.zip" % name, default=True, rate=50000)
    return (lambda since: [r for r in server.records(since=since)
                           if r["path"].startswith("/archives/")]), 1.5


def kill_during_install_script(server, tree, name):
    return lambda since: (tree.plugin / name / "1.0" / "started").exists(), 0


KILL_POINTS = {
    "catalogue request": kill_during_catalogue,
    "download": kill_during_download,
    "install script": kill_during_install_script,
}

# Waits while the file "hold" in the plugin directory exists.
INSTALL_SH = ('#!/bin/sh\nd="$(dirname "$0")"\ntouch "$d/started"\n'
              'while [ -e "$d/../../hold" ]; do sleep 0.1; done\ntouch "$d/installed"\n')


def plugin_files():
    # An incompressible member makes the archive big enough to download slowly.
    return {"install.sh": INSTALL_SH, "run.sh": "#!/bin/sh\necho run\n",
            "blob.bin": os.urandom(400000)}


def assert_store_intact_and_install_works(tree, env, name):
    assert integrity(tree.plugin / "installed.db") == [("ok",)]
    r = ek(tree, env, "install", "--plugin", name)
    assert (r.returncode, r.stdout) == (0, ""), r.stderr
    assert [(row[1], row[2]) for row in stored(tree) if row[1] == name] == [(name, "1.0")]
    assert (tree.plugin / name / "1.0" / "installed").exists()
    assert integrity(tree.plugin / "installed.db") == [("ok",)]
    r = ek(tree, env, "list", "--local")
    assert r.returncode == 0 and name in r.stdout


@pytest.mark.parametrize("point", list(KILL_POINTS))
def test_killed_install_leaves_a_usable_store(point, install_tree, env, plugins):
    tree, server, name = install_tree, env.server, "p"
    server.set_catalogue({"code": 0, "data": [plugins.record(name, "1.0", files=plugin_files())]})
    hold = tree.plugin / "hold"
    hold.touch()
    reached, extra = KILL_POINTS[point](server, tree, name)
    since = len(server.records())
    run = tree.start("extkeeper", ["--config", "", "install", "--plugin", name], env=env)
    wait_for(lambda: reached(since), timeout=60, interval=0.01,
             message="the install to reach the " + point)
    time.sleep(extra)
    assert run.proc.poll() is None
    run.proc.kill()
    run.proc.wait()
    hold.unlink()
    server.reset()
    assert_store_intact_and_install_works(tree, env, name)
    leftovers = [p.name for p in tree.plugin.iterdir() if p.name.endswith(".zip")]
    assert leftovers == [], leftovers


def test_install_killed_around_the_store_write(install_tree, env, plugins):
    tree, server = install_tree, env.server
    for i, offset in enumerate([0.0, 0.002, 0.005, 0.01, 0.02, 0.04]):
        name = "w%d" % i
        server.set_catalogue({"code": 0, "data": [plugins.record(name, "1.0")]})
        run = tree.start("extkeeper", ["--config", "", "install", "--plugin", name], env=env)
        installed = tree.plugin / name / "1.0" / "installed"
        wait_for(installed.exists, interval=0.001, timeout=60, message="the install script")
        time.sleep(offset)
        run.proc.kill()
        run.proc.wait()
        assert integrity(tree.plugin / "installed.db") == [("ok",)]
    for i in range(6):
        name = "w%d" % i
        server.set_catalogue({"code": 0, "data": [plugins.record(name, "1.0")]})
        assert_store_intact_and_install_works(tree, env, name)


def test_concurrent_installs_while_the_agent_reads(install_tree, env, plugins, tmp_path):
    tree, server = install_tree, env.server
    config = write_config(tmp_path, server)
    assert tree.run("agent", ["version"]).returncode == 0  # creates the store
    w = tree.start("agent", ["worker", "--config", config],
                   env={"ASSIST_CLIENT_PLUGIN_CHECK_INTERVAL": "1s",
                        "ASSIST_CLIENT_CRONTAB_UPDATE_INTERVAL": "1s"})
    names = []
    retried = []
    for round in range(3):
        pair = ["p%d" % round, "q%d" % round]
        names += pair
        # Both install scripts end together, so both write the store at once.
        barrier = ('#!/bin/sh\nd="$(dirname "$0")"\ntouch "$d/../../ready-$(basename '
                   '"$(dirname "$d")")"\nn=0\nwhile [ "$(ls %s | grep -c ^ready-)" -lt 2 ] && '
                   '[ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done\ntouch "$d/installed"\n'
                   % tree.plugin)
        server.set_catalogue({"code": 0, "data": [
            plugins.record(n, "1.0", files={"install.sh": barrier, "run.sh": "#!/bin/sh\n",
                                            "check.sh": "#!/bin/sh\necho ok\n"})
            for n in pair]})
        runs = [tree.start("extkeeper", ["--config", "", "install", "--plugin", n], env=env)
                for n in pair]
        for n, run in zip(pair, runs):
            status = run.proc.wait(timeout=120)
            out, err = run.output()
            if (status, out) != (0, ""):
                # The store has no busy time-out: a process that meets another's
                # write lock reports SQLite's error (on opening the store: on
                # standard error, status 2), and a retry succeeds.
                assert (status, out, err) in [(0, "database is locked\n", ""),
                                              (2, "", "database is locked\n")], (status, out, err)
                retried.append(n)
                r = ek(tree, env, "install", "--plugin", n)
                assert (r.returncode, r.stdout) == (0, ""), r.stderr
        for ready in tree.plugin.glob("ready-*"):
            ready.unlink()
    assert integrity(tree.plugin / "installed.db") == [("ok",)]
    assert sorted(row[1] for row in stored(tree)) == sorted(names)
    wait_for(lambda: sorted(names) in checked_names(server), timeout=60,
             message="a check batch of every installed plugin")
    assert w.proc.poll() is None
    assert w.stop() == 0
    print("installs retried after a locked store: %s" % retried)
