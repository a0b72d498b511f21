"""The agent's `worker` command against the reference server."""

import json
import os
import signal
import time

import pytest

from conftest import ACCESS_KEY, SECRET_KEY, wait_for

PASSWORD = "Very-Secret-Pass-42"


def write_config(tmp_path, server, **extra):
    lines = {
        "assist_client_server_address": server.url,
        "assist_client_instance_id": "inst-1",
        "assist_client_assist_id": "assist-1",
        "assist_client_accesskey": ACCESS_KEY,
        "assist_client_secretkey": SECRET_KEY,
    }
    lines.update(extra)
    path = tmp_path / "config.yaml"
    path.write_text("".join("%s: %s\n" % kv for kv in lines.items()))
    return path


def log_lines(text):
    out = []
    for line in text.splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def test_tasks_go_out_running_then_done(install_tree, assist_server, tmp_path):
    config = write_config(tmp_path, assist_server)
    assist_server.push_tasks([
        {"id": "t1", "name": "echo", "type": "BASH", "script": "echo hello; echo err >&2",
         "timeout": 30, "create_time": "2026-01-01T00:00:00Z"},
        {"id": "t2", "name": "fail", "type": "BASH", "script": "exit 3", "timeout": 30},
        {"id": "t3", "name": "acct", "type": "RESET_PASSWORD",
         "scripts": {"username": "bad;name", "password": PASSWORD}, "timeout": 30},
    ])
    worker = install_tree.start("agent", ["worker", "--config", config])

    def done_poll():
        for r in assist_server.records("/poll"):
            tasks = (r.get("json") or {}).get("tasks") or []
            if sum(t["status"] == "DONE" for t in tasks) == 3:
                return r
        return None

    poll = wait_for(done_poll, timeout=60, message="a poll with three results")
    assert worker.stop(signal.SIGTERM) == 0
    _, stderr = worker.output()

    polls = [r for r in assist_server.records("/poll")]
    assert all(r["signature_ok"] and r["decrypt_ok"] for r in polls)
    first = polls[0]["json"]
    assert first["tasks"] == [] and first["plugins"] is None
    assert first["instance"]["id"] == "inst-1" and first["instance"]["assistId"] == "assist-1"
    assert list(first) == ["instance", "helper", "tasks", "plugins"]
    headers = dict(polls[0]["headers"])
    assert headers["User-Agent"].startswith("linux_amd64/")
    assert headers["X-Bms-Assist-Accesskey"] == ACCESS_KEY

    by_id = {}
    for t in poll["json"]["tasks"]:
        by_id.setdefault(t["id"], []).append(t)
    done = {i: [t for t in ts if t["status"] == "DONE"][0] for i, ts in by_id.items()}
    assert done["t1"]["result"] == "SUCCESS" and done["t1"]["log"] == "hello\n"
    assert done["t1"]["code"] == 0
    assert done["t2"]["result"] == "ExitCodeNonzero" and done["t2"]["log"] == "exit status 3"
    assert done["t3"]["result"] == "InternalServerErr" and done["t3"]["code"] == 1
    # Every task was reported RUNNING by some poll before or with its result.
    running = {t["id"] for r in polls for t in (r["json"] or {}).get("tasks", [])
               if t["status"] == "RUNNING"}
    assert running == {"t1", "t2", "t3"}
    # Results were delivered by exactly one accepted poll.
    carrying = [r for r in polls if any(t["status"] == "DONE" for t in r["json"]["tasks"])]
    assert len(carrying) == 1

    assert PASSWORD not in stderr
    assert SECRET_KEY not in stderr
    messages = [l.get("msg") for l in log_lines(stderr)]
    for m in ["start poll", "start fetching", "stop fetching", "stop scheduling",
              "stop crontab", "stop checking plugin"]:
        assert m in messages, m
    assert messages[-1] == "stop poll"


def test_missing_identity_is_fatal_without_the_secret(install_tree, assist_server, tmp_path):
    config = write_config(tmp_path, assist_server, assist_client_accesskey='""')
    res = install_tree.run("agent", ["worker", "--config", config], timeout=30)
    assert res.returncode == 1
    [fatal] = [l for l in log_lines(res.stderr) if l.get("level") == "fatal"]
    assert fatal["msg"] == "args illegal"
    assert fatal["access key"] == ""
    assert SECRET_KEY not in res.stderr
    assert fatal["secret key"] != ""
    assert assist_server.records() == []


def test_second_worker_is_refused_by_the_lock(install_tree, assist_server, tmp_path):
    config = write_config(tmp_path, assist_server)
    first = install_tree.start("agent", ["worker", "--config", config])
    lock = install_tree.bin / "lock"
    wait_for(lambda: lock.exists() and lock.read_text() == str(first.proc.pid), timeout=30,
             message="the first worker's lock")
    res = install_tree.run("agent", ["worker", "--config", config], timeout=30)
    assert res.returncode == 1
    assert res.stderr.startswith("Error: ")
    assert "resource temporarily unavailable" in res.stderr
    assert lock.read_text() == str(first.proc.pid)
    assert first.proc.poll() is None
    assert first.stop() == 0


def debug_logged(install_tree, config, args=(), env=None):
    """Whether a worker started so writes debug records."""
    w = install_tree.start("agent", ["worker", "--config", config, *args], env=env)
    try:
        wait_for(lambda: "start fetching" in w.output()[1], timeout=30, message="start")
        time.sleep(0.5)
    finally:
        assert w.stop() == 0
    return '"level":"debug"' in w.output()[1]


def test_log_level_precedence(install_tree, assist_server, tmp_path):
    config = write_config(tmp_path, assist_server, assist_client_log_level=4)
    assert not debug_logged(install_tree, config)
    assert debug_logged(install_tree, config, env={"ASSIST_CLIENT_LOG_LEVEL": "5"})
    assert not debug_logged(install_tree, config, ["--log-level", "4"],
                            env={"ASSIST_CLIENT_LOG_LEVEL": "5"})
    config5 = write_config(tmp_path, assist_server, ASSIST_CLIENT_LOG_LEVEL=5)
    assert debug_logged(install_tree, config5, env={"ASSIST_CLIENT_LOG_LEVEL": ""})
    # --config "" reads no file: no identity, so the worker refuses to start.
    res = install_tree.run("agent", ["worker", "--config", ""], timeout=30)
    assert res.returncode == 1 and "args illegal" in res.stderr


def test_second_signal_ends_at_once_with_status_1(install_tree, assist_server, tmp_path):
    config = write_config(tmp_path, assist_server)
    assist_server.push_tasks([{"id": "s", "name": "sleep", "type": "BASH", "script": "sleep 60",
                               "timeout": 120}])
    w = install_tree.start("agent", ["worker", "--config", config])
    wait_for(lambda: '"msg":"running"' in w.output()[1], timeout=60, message="the task to run")
    w.proc.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    assert w.proc.poll() is None  # waits for the running task
    assert w.stop(signal.SIGINT, timeout=30) == 1


def polls_with(server, predicate):
    return [r for r in server.records("/poll") if predicate(r)]


def task_entries(record, status=None):
    return [t for t in ((record.get("json") or {}).get("tasks") or [])
            if status is None or t["status"] == status]


def test_results_are_held_until_an_accepted_poll(install_tree, assist_server, tmp_path):
    config = write_config(tmp_path, assist_server)
    assist_server.push_tasks([{"id": "h1", "name": "held", "type": "BASH",
                               "script": "sleep 2; echo '100% done'", "timeout": 30}])
    w = install_tree.start("agent", ["worker", "--config", config])
    assist_server.wait_for_record("/poll", lambda r: r.get("handed_out"), timeout=60)
    # The next polls fail: two dropped connections, then a refusal.
    assist_server.script("/poll", close=True, times=2)
    assist_server.script("/poll", json={"code": 1, "message": "try later"})
    accepted = assist_server.wait_for_record(
        "/poll", lambda r: "scripted" not in r and task_entries(r, "DONE"), timeout=90)
    assert w.stop() == 0
    _, stderr = w.output()

    [done] = task_entries(accepted, "DONE")
    assert done["log"] == "100% done\n" and done["result"] == "SUCCESS"
    assert [t["status"] for t in task_entries(accepted)] == ["RUNNING", "DONE"]
    failed = polls_with(assist_server, lambda r: "scripted" in r and task_entries(r, "DONE"))
    assert len(failed) == 3
    later = [r for r in assist_server.records("/poll") if r["time"] > accepted["time"]]
    assert not any(task_entries(r, "DONE") for r in later)
    refusals = [l for l in log_lines(stderr) if l.get("msg") == "receive invalid resp code"]
    assert refusals and refusals[0]["code"] == 1 and refusals[0]["message"] == "try later"
    assert all(l.get("accesskey") == ACCESS_KEY for l in refusals)


def test_malformed_answers_run_nothing_and_limits_kill(install_tree, assist_server, tmp_path):
    config = write_config(tmp_path, assist_server)
    marker = tmp_path / "ran"
    assist_server.script("/poll", json={"code": 0, "data": {"tasks": [
        {"id": "m1", "type": "BASH", "script": "touch %s" % marker, "timeout": 30},
        {"id": "m2", "type": "BASH", "script": "touch %s" % marker, "timeout": 1.5}]}})
    assist_server.script("/poll", body="<html><body>502 Bad Gateway</body></html>", status=502)
    w = install_tree.start("agent", ["worker", "--config", config])
    assist_server.wait_for_record("/poll", lambda r: r.get("scripted", {}).get("status") == 502,
                                  timeout=60)
    assist_server.push_tasks([
        {"id": "k1", "name": "killed", "type": "BASH", "script": "sleep 30", "timeout": 1},
        {"id": "z1", "name": "zero", "type": "BASH", "script": "touch %s" % marker, "timeout": 0},
        {"id": "u1", "name": "unknown", "type": "POWERSHELL", "timeout": 5}])
    poll = assist_server.wait_for_record("/poll", lambda r: len(task_entries(r, "DONE")) == 3,
                                         timeout=90)
    assert w.stop() == 0
    done = {t["id"]: t for t in task_entries(poll, "DONE")}
    assert done["k1"]["result"] == "ExitCodeNonzero" and done["k1"]["log"] == "signal: killed"
    assert done["z1"]["result"] == "ExitCodeNonzero"
    assert done["z1"]["log"] == "context deadline exceeded"
    assert done["u1"]["result"] == "InternalServerErr"
    assert done["u1"]["log"] == "unknown module: POWERSHELL"
    assert not marker.exists()
    ids = {t["id"] for r in assist_server.records("/poll") for t in task_entries(r)}
    assert "m1" not in ids and "m2" not in ids
