#!/usr/bin/python3
"""Soak run of the agent's worker against the reference assist server.

    bench/soak.py BUILD_DIR [--minutes 30] [--sample 10] [--task-every 3] [--plugins 3]

Installs plugins with `extkeeper install` (run scripts on one-second cron rules, a
check script each), starts `worker` with short crontab and check intervals and a
log directory rotated every minute, pushes a batch of BASH tasks every few seconds
(one succeeds, one fails, every tenth batch one is killed at its time limit) and
samples the agent every SAMPLE seconds: resident memory (VmRSS), open descriptors
(/proc/PID/fd), threads and zombie children (PPid == agent, state Z). At the end
it prints first/last/min/max of each and whether the run was flat, and checks
that every task's DONE result reached the server.

Flat: after the warm-up, the samples are cut into quarters; a measure is flat
when the last quarter's maximum is no more than its margin above the first
quarter's maximum. Exit status 0 when flat and every result was delivered.
"""

import argparse
import hashlib
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import ACCESS_KEY, SECRET_KEY, AssistServer, make_certs  # noqa: E402

AGENT = "cmd/vornik-baremetal-assist-client"
EXTKEEPER = "extkeeper/extkeeper"

# name -> (absolute margin, relative margin): the allowance of the last
# quarter's maximum over the first quarter's.  Descriptors and threads move
# with the children running at the moment of a sample (pipes, pidfds, reader
# threads), memory with malloc's arenas.
MEASURES = {
    "rss_kib": (2048, 0.10),
    "fds": (8, 0.0),
    "threads": (6, 0.0),
    "zombies": (1, 0.0),
}


def make_zip(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            info = zipfile.ZipInfo(name)
            info.external_attr = 0o755 << 16
            z.writestr(info, text)
    return buf.getvalue()


def plugin_record(folder, name, crontab):
    data = make_zip({
        "install.sh": "#!/bin/sh\ntrue\n",
        "run.sh": '#!/bin/sh\necho "run $PLUGIN_NAME"\n',
        "check.sh": "#!/bin/sh\necho ok\n",
    })
    archive = name + "-1.0.zip"
    (folder / archive).write_bytes(data)
    return {"id": name + "-id", "name": name, "version": "1.0", "os": "linux",
            "arch": "amd64", "type": "agent", "description": "soak", "timeout": 30,
            "md5": hashlib.md5(data).hexdigest(), "url": "{base}/archives/" + archive,
            "config": {"PLUGIN_NAME": name}, "crontab": crontab, "run": "run.sh"}


def status_fields(pid):
    out = {}
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        key, _, value = line.partition(":")
        out[key] = value.split()
    return out


def zombie_children(pid):
    count = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            stat = Path(entry.path, "stat").read_text()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; fields follow the last ")".
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] == "Z" and int(fields[1]) == pid:
            count += 1
    return count


def sample(pid):
    status = status_fields(pid)
    return {
        "t": time.monotonic(),
        "rss_kib": int(status["VmRSS"][0]),
        "fds": len(os.listdir("/proc/%d/fd" % pid)),
        "threads": int(status["Threads"][0]),
        "zombies": zombie_children(pid),
    }


def done_ids(record):
    return {t["id"] for t in ((record.get("json") or {}).get("tasks") or [])
            if t.get("status") == "DONE"}


class Collector:
    """Reads the server's records incrementally and keeps only counts."""

    def __init__(self, server):
        self.server = server
        self.next = 0
        self.done = {}  # task id -> result word
        self.plugin_runs = {}
        self.check_batches = 0
        self.polls = 0
        self.bad = 0

    def update(self):
        records = self.server.records(since=self.next)
        for r in records:
            self.next = r["seq"] + 1
            if r["path"] != "/poll":
                continue
            self.polls += 1
            if not (r.get("signature_ok") and r.get("decrypt_ok")):
                self.bad += 1
                continue
            body = r.get("json") or {}
            for t in body.get("tasks") or []:
                if t.get("status") == "DONE":
                    self.done[t["id"]] = t.get("result")
            plugins = body.get("plugins") or []
            if any("check" in p for p in plugins):
                self.check_batches += 1
            for p in plugins:
                if "run" in p:
                    self.plugin_runs[p["name"]] = self.plugin_runs.get(p["name"], 0) + 1


def task_batch(n):
    tasks = [
        {"id": "ok-%d" % n, "name": "ok", "type": "BASH", "script": "echo soak %d" % n,
         "timeout": 30},
        {"id": "fail-%d" % n, "name": "fail", "type": "BASH", "script": "exit 2", "timeout": 30},
    ]
    if n % 10 == 0:
        tasks.append({"id": "kill-%d" % n, "name": "kill", "type": "BASH",
                      "script": "sleep 30", "timeout": 1})
    return tasks


def verdict(samples, warmup):
    start = samples[0]["t"] + warmup
    steady = [s for s in samples if s["t"] >= start]
    if len(steady) < 8:
        return None, "too few samples after the warm-up (%d)" % len(steady)
    q = len(steady) // 4
    first, last = steady[:q], steady[-q:]
    rows = {}
    for name, (absolute, relative) in MEASURES.items():
        first_max = max(s[name] for s in first)
        last_max = max(s[name] for s in last)
        margin = max(absolute, first_max * relative)
        rows[name] = (first_max, last_max, margin, last_max <= first_max + margin)
    return rows, ""


def print_report(samples, rows, collector, pushed, minutes):
    print()
    print("%-9s %10s %10s %10s %10s %12s %12s %8s" % (
        "measure", "first", "last", "min", "max", "q1 max", "q4 max", "flat"))
    for name in MEASURES:
        values = [s[name] for s in samples]
        q1, q4, margin, flat = rows[name] if rows else ("-", "-", 0, False)
        print("%-9s %10d %10d %10d %10d %12s %12s %8s" % (
            name, values[0], values[-1], min(values), max(values), q1, q4,
            ("yes" if flat else "NO") + (" (+%d)" % margin if rows else "")))
    results = {}
    for word in collector.done.values():
        results[word] = results.get(word, 0) + 1
    print()
    print("run: %.1f min, %d samples" % (minutes, len(samples)))
    print("tasks pushed %d, DONE delivered %d %s, missing %d" % (
        len(pushed), len(set(pushed) & set(collector.done)), json.dumps(results, sort_keys=True),
        len(set(pushed) - set(collector.done))))
    print("polls %d (bad signature/body %d), check batches %d, plugin runs %s" % (
        collector.polls, collector.bad, collector.check_batches,
        json.dumps(collector.plugin_runs, sort_keys=True)))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__[__doc__.index("Installs"):])
    p.add_argument("build_dir", help="build tree holding %s and %s" % (AGENT, EXTKEEPER))
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--sample", type=float, default=10, help="seconds between samples")
    p.add_argument("--task-every", type=float, default=3, help="seconds between task batches")
    p.add_argument("--plugins", type=int, default=3)
    p.add_argument("--check-interval", default="5s")
    p.add_argument("--crontab-interval", default="5s")
    p.add_argument("--warmup", type=float, default=None,
                   help="seconds left out of the verdict (default: a tenth of the run, "
                        "at least 60)")
    p.add_argument("--samples-out", help="write every sample as a JSON line to this file")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    args = p.parse_args()

    build = Path(args.build_dir)
    for rel in (AGENT, EXTKEEPER):
        if not os.access(build / rel, os.X_OK):
            sys.exit("soak: %s is not built" % (build / rel))
    seconds = args.minutes * 60
    warmup = args.warmup if args.warmup is not None else max(60.0, seconds / 10)

    work = Path(tempfile.mkdtemp(prefix="vornik-soak-"))
    root = work / "install"
    (root / "bin" / "config").mkdir(parents=True)
    (root / "plugin").mkdir()
    certs = make_certs(work / "certs")
    shutil.copyfile(certs.ca_cert, root / "bin" / "config" / "ca.pem")
    agent = root / "bin" / Path(AGENT).name
    extkeeper = root / "bin" / Path(EXTKEEPER).name
    shutil.copy2(build / AGENT, agent)
    shutil.copy2(build / EXTKEEPER, extkeeper)

    zips = work / "zips"
    zips.mkdir()
    rules = ["@every 1s", "* * * * * *"]
    catalogue = {"code": 0, "message": "success", "data": [
        plugin_record(zips, "soak%d" % i, rules[i % 2]) for i in range(args.plugins)]}
    (work / "catalogue.json").write_text(json.dumps(catalogue))
    server = AssistServer(["--cert", certs.server_cert, "--key", certs.server_key,
                           "--client-ca", certs.ca_cert, "--keys",
                           json.dumps({ACCESS_KEY: SECRET_KEY}), "--catalogue",
                           str(work / "catalogue.json"), "--archives", str(zips)],
                          work / "records.jsonl")
    config = work / "config.yaml"
    config.write_text("".join("%s: %s\n" % kv for kv in {
        "assist_client_server_address": server.url,
        "assist_client_instance_id": "soak-instance",
        "assist_client_assist_id": "soak-assist",
        "assist_client_accesskey": ACCESS_KEY,
        "assist_client_secretkey": SECRET_KEY,
    }.items()))
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(work), "LANG": "C",
           "TMPDIR": str(work), "SSL_CERT_FILE": certs.ca_cert}

    worker = None
    try:
        for plugin in catalogue["data"]:
            r = subprocess.run([str(extkeeper), "--config", str(config), "install", "--plugin",
                                plugin["name"]], env=env, capture_output=True, text=True,
                               timeout=120)
            if r.returncode != 0 or r.stdout or r.stderr:
                sys.exit("soak: extkeeper install %s: %d %s%s" % (plugin["name"], r.returncode,
                                                                  r.stdout, r.stderr))
        worker_env = dict(env, ASSIST_CLIENT_PLUGIN_CHECK_INTERVAL=args.check_interval,
                          ASSIST_CLIENT_CRONTAB_UPDATE_INTERVAL=args.crontab_interval,
                          ASSIST_CLIENT_LOG_DIR=str(root / "log"),
                          ASSIST_CLIENT_LOG_ROTATION="1m", ASSIST_CLIENT_LOG_AGE="10m")
        err = open(work / "worker.err", "w")
        worker = subprocess.Popen([str(agent), "worker", "--config", str(config)], env=worker_env,
                                  stdin=subprocess.DEVNULL, stdout=err, stderr=err, cwd=work)
        print("soak: worker pid %d, work directory %s, %.1f min, sample every %gs, "
              "tasks every %gs, %d plugins, warm-up %ds" % (
                  worker.pid, work, args.minutes, args.sample, args.task_every, args.plugins,
                  warmup), flush=True)

        # Sample from the first poll on, not while the program is still loading.
        deadline = time.monotonic() + 60
        while not server.records("/poll"):
            if time.monotonic() > deadline or worker.poll() is not None:
                sys.exit("soak: the worker did not poll; see %s" % (work / "worker.err"))
            time.sleep(0.1)
        collector = Collector(server)
        pushed = []
        samples = []
        out = open(args.samples_out, "w") if args.samples_out else None
        begin = time.monotonic()
        next_push = next_sample = begin
        batch = 0
        while time.monotonic() - begin < seconds:
            if worker.poll() is not None:
                sys.exit("soak: worker ended early with status %d" % worker.returncode)
            now = time.monotonic()
            if now >= next_push:
                tasks = task_batch(batch)
                server.push_tasks(tasks)
                pushed += [t["id"] for t in tasks]
                batch += 1
                next_push += args.task_every
            if now >= next_sample:
                s = sample(worker.pid)
                samples.append(s)
                collector.update()
                if out:
                    out.write(json.dumps(dict(s, t=round(s["t"] - begin, 1))) + "\n")
                    out.flush()
                if len(samples) % 30 == 1:
                    print("  %6.0fs rss %d KiB, fds %d, threads %d, zombies %d, delivered %d/%d"
                          % (now - begin, s["rss_kib"], s["fds"], s["threads"], s["zombies"],
                             len(collector.done), len(pushed)), flush=True)
                next_sample += args.sample
            time.sleep(max(0.0, min(next_push, next_sample) - time.monotonic()))

        # Let the last batches finish and reach the server.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and set(pushed) - set(collector.done):
            time.sleep(1)
            collector.update()
        samples.append(sample(worker.pid))
        worker.send_signal(signal.SIGTERM)
        status = worker.wait(timeout=60)
        collector.update()

        rows, why = verdict(samples, warmup)
        print_report(samples, rows, collector, pushed, (time.monotonic() - begin) / 60)
        missing = set(pushed) - set(collector.done)
        wrong = [i for i, word in collector.done.items()
                 if word != {"ok": "SUCCESS"}.get(i.split("-")[0], "ExitCodeNonzero")]
        flat = rows is not None and all(r[3] for r in rows.values())
        print("worker exit status %d; results with an unexpected word: %d" % (status, len(wrong)))
        print("verdict: %s%s" % ("flat" if flat else "NOT flat", (" (%s)" % why) if why else ""))
        ok = flat and not missing and not wrong and status == 0 and collector.bad == 0
        print("soak: %s" % ("pass" if ok else "FAIL"))
        return 0 if ok else 1
    finally:
        if worker is not None and worker.poll() is None:
            worker.kill()
            worker.wait()
        server.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
