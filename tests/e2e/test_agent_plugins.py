"""The agent's plugin loops: cron jobs from installed rows and periodic checks."""

import json
import os
import signal
import sqlite3
import threading
import time

from conftest import ACCESS_KEY, SECRET_KEY, wait_for
from test_worker import log_lines, write_config

COLUMNS = ("id", "name", "version", "os", "arch", "type", "description", "md5", "url",
           "timeout", "config", "crontab", "run", "preinstall", "auto_update_crontab",
           "log_dir", "log_level", "log_size", "log_age")


def install(tree, id, name, version, scripts, timeout=0, crontab="", run="",
            auto_update="", env=None):
    vdir = tree.plugin / name / version
    vdir.mkdir(parents=True, exist_ok=True)
    for file, body in scripts.items():
        path = vdir / file
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
    row = dict.fromkeys(COLUMNS, "")
    row.update(id=id, name=name, version=version, timeout=timeout, log_size=0, log_age=0,
               config=json.dumps(env, sort_keys=True, separators=(",", ":")) if env is not None
               else "null", crontab=crontab, run=run, auto_update_crontab=auto_update,
               preinstall="false")
    with sqlite3.connect(tree.plugin / "installed.db") as db:
        db.execute("INSERT OR REPLACE INTO plugin (%s) VALUES (%s)"
                   % (",".join(COLUMNS), ",".join("?" * len(COLUMNS))),
                   [row[c] for c in COLUMNS])


def plugin_entries(server, key):
    out = []
    for r in server.records("/poll"):
        for p in ((r.get("json") or {}).get("plugins") or []):
            if key in p:
                out.append((r, p))
    return out


def start_worker(tree, server, tmp_path, check="1s", crontab="1s"):
    assert tree.run("agent", ["version"]).returncode == 0  # creates the store
    config = write_config(tmp_path, server)
    return config, {"ASSIST_CLIENT_PLUGIN_CHECK_INTERVAL": check,
                    "ASSIST_CLIENT_CRONTAB_UPDATE_INTERVAL": crontab}


def test_cron_runs_and_checks_reach_the_server(install_tree, assist_server, tmp_path):
    config, env = start_worker(install_tree, assist_server, tmp_path)
    install(install_tree, "p1", "nocheck", "1.0", {})
    install(install_tree, "p2", "good", "2.0", {"check.sh": "echo ok"})
    install(install_tree, "p3", "bad", "3.0",
            {"check.sh": "exit 1", "run.sh": 'printf "run $DEMO_VAR $ASSIST_CLIENT_ASSIST_ID"'},
            crontab="@every 1s", run="run.sh", env={"DEMO_VAR": "from-table"})
    w = install_tree.start("agent", ["worker", "--config", config], env=env)
    wait_for(lambda: plugin_entries(assist_server, "run"), timeout=60, message="a run result")
    checks = wait_for(lambda: plugin_entries(assist_server, "check"), timeout=60,
                      message="a check batch")
    assert w.stop() == 0
    _, stderr = w.output()

    _, run = plugin_entries(assist_server, "run")[0]
    assert run == {"id": "p3", "name": "bad", "version": "3.0",
                   "run": {"code": 0, "data": "run from-table assist-1", "message": ""}}
    record, _ = checks[0]
    batch = record["json"]["plugins"]
    assert [(p["name"], p["check"]["code"], p["check"]["data"], p["check"]["message"])
            for p in batch] == [("nocheck", 0, "", ""), ("good", 0, "ok\n", ""),
                                ("bad", 1, "", "exit status 1")]
    assert all("run" not in p for p in batch)
    assert SECRET_KEY not in stderr
    cron = [l for l in log_lines(stderr) if l.get("stage") == "cron"]
    assert any(l["msg"] == "added" and l.get("tag") == "bad-run" for l in cron)
    assert any(l["msg"].startswith("run, now=") for l in cron)


def test_jobs_follow_the_rows(install_tree, assist_server, tmp_path):
    config, env = start_worker(install_tree, assist_server, tmp_path)
    install(install_tree, "p1", "demo", "1.0", {"run.sh": "echo run", "update.sh": "echo update"},
            crontab="@every 1s", run="run.sh", auto_update="@every 1s")
    w = install_tree.start("agent", ["worker", "--config", config], env=env)
    wait_for(lambda: any(p["run"]["data"] == "run\n"
                         for _, p in plugin_entries(assist_server, "run")), timeout=60,
             message="runs of run.sh")
    # Clearing the run rule swaps the job to the update script in one pass.
    install(install_tree, "p1", "demo", "1.0", {}, auto_update="@every 1s")
    wait_for(lambda: any(p["run"]["data"] == "update\n"
                         for _, p in plugin_entries(assist_server, "run")), timeout=60,
             message="runs of update.sh")
    with sqlite3.connect(install_tree.plugin / "installed.db") as db:
        db.execute("DELETE FROM plugin")
    wait_for(lambda: '"msg":"removed"' in w.output()[1], timeout=60, message="job removal")
    assert w.stop() == 0
    lines = log_lines(w.output()[1])
    added = [l["tag"] for l in lines if l.get("msg") == "added"]
    assert added[:2] == ["demo-run", "demo-update"]


def test_slow_check_is_cut_at_three_seconds(install_tree, assist_server, tmp_path):
    config, env = start_worker(install_tree, assist_server, tmp_path, check="1h")
    install(install_tree, "p1", "slow", "1.0", {"check.sh": "sleep 10"}, timeout=600)
    started = time.monotonic()
    w = install_tree.start("agent", ["worker", "--config", config], env=env)
    [(record, entry)] = wait_for(lambda: plugin_entries(assist_server, "check"), timeout=60,
                                 message="the check batch")
    elapsed = time.monotonic() - started
    assert w.stop() == 0
    assert entry["check"] == {"code": 1, "data": "", "message": "context deadline exceeded"}
    assert elapsed < 9, elapsed


def test_locked_store_skips_a_pass_and_jobs_keep_firing(install_tree, assist_server, tmp_path):
    config, env = start_worker(install_tree, assist_server, tmp_path)
    install(install_tree, "p1", "demo", "1.0", {"run.sh": "echo run"}, crontab="@every 1s",
            run="run.sh")
    w = install_tree.start("agent", ["worker", "--config", config], env=env)
    wait_for(lambda: plugin_entries(assist_server, "run"), timeout=60, message="a run")
    db = sqlite3.connect(install_tree.plugin / "installed.db", isolation_level=None)
    db.execute("BEGIN EXCLUSIVE")
    try:
        wait_for(lambda: "database is locked" in w.output()[1], timeout=60,
                 message="a pass meeting the lock")
        before = len(plugin_entries(assist_server, "run"))
        wait_for(lambda: len(plugin_entries(assist_server, "run")) > before + 1, timeout=60,
                 message="runs while the store is locked")
    finally:
        db.execute("ROLLBACK")
        db.close()
    assert w.stop() == 0
    warnings = [l for l in log_lines(w.output()[1]) if l.get("level") == "warning"]
    assert any("locked" in l["msg"] for l in warnings)
