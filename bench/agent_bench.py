#!/usr/bin/python3
"""Agent benchmark against the reference assist server.

For each given agent binary (default: the dynamic and static builds) it reports
  - resident and private anonymous memory after an idle period (smaps_rollup),
  - CPU time per idle poll on a reused connection, beside curl making the same
    signed POST to the same server in the same run,
  - the time from an answer's arrival to the start of its script,
  - one answer of 500 BASH tasks running `true`: time until every DONE result
    has been delivered, and the agent's peak memory.

    bench/agent_bench.py [--idle SECONDS] [agent ...]
"""

import argparse
import base64
import contextlib
import hashlib
import hmac
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import ACCESS_KEY, SECRET_KEY, AssistServer, make_certs  # noqa: E402
from assist_server import encrypt  # noqa: E402



def cpu_seconds(pid):
    """On-CPU time of every thread alive now plus what ended threads used."""
    total = 0
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except OSError:
            pass
    # Short-lived threads that ended are not counted; an idle agent has none.
    return total / 1e9


def smaps(pid):
    out = {}
    for line in Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines()[1:]:
        key, value = line.split(":", 1)
        out[key] = int(value.split()[0])
    return out


def peak_kib(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def wait(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError("timed out")


def curl_poll_cpu(server, certs, work, n=20):
    """CPU seconds per signed poll made by curl (one process per request)."""
    body = json.dumps({"instance": {"id": "i"}, "helper": {"version": "bench"}, "tasks": [],
                       "plugins": None}).encode()
    total = 0.0
    for _ in range(n):
        ts = str(int(time.time()))
        sig = base64.b64encode(hmac.new(SECRET_KEY.encode(), ts.encode(),
                                        hashlib.sha256).digest()).decode()
        (work / "body").write_bytes(encrypt(SECRET_KEY, body))
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--cacert", certs.ca_cert, "-X", "POST",
                        "-H", "Content-Type: application/json",
                        "-H", "X-BMS-Assist-AccessKey: " + ACCESS_KEY,
                        "-H", "X-BMS-Assist-Content: " + ts,
                        "-H", "X-BMS-Assist-Signature: " + sig,
                        "--data-binary", "@" + str(work / "body"), server.url + "/poll"],
                       check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        total += (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return total / n


@contextlib.contextmanager
def running_agent(agent, certs, work, wrapper=()):
    """Starts the reference server and the agent's `worker` (under WRAPPER, a command
    prefix) from a fresh install tree in WORK; yields (server, process)."""
    tree = work / "install"
    shutil.rmtree(tree, ignore_errors=True)
    (tree / "bin" / "config").mkdir(parents=True)
    (tree / "plugin").mkdir()
    shutil.copyfile(certs.ca_cert, tree / "bin" / "config" / "ca.pem")
    binary = tree / "bin" / Path(agent).name
    shutil.copy2(agent, binary)
    server = AssistServer(["--cert", certs.server_cert, "--key", certs.server_key,
                           "--keys", json.dumps({ACCESS_KEY: SECRET_KEY})],
                          work / "records.jsonl")
    config = work / "config.yaml"
    config.write_text("assist_client_server_address: %s\nassist_client_instance_id: i\n"
                      "assist_client_assist_id: a\nassist_client_accesskey: %s\n"
                      "assist_client_secretkey: %s\n" % (server.url, ACCESS_KEY, SECRET_KEY))
    config.chmod(0o600)
    env = {"PATH": os.environ["PATH"], "HOME": "/root", "LANG": "C",
           "ASSIST_CLIENT_LOG_DIR": str(work / "log")}
    proc = subprocess.Popen([*wrapper, str(binary), "worker", "--config", str(config)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield server, proc
    finally:
        proc.terminate()
        proc.wait(timeout=120)
        server.stop()


def bench(agent, idle, certs, work):
    with running_agent(agent, certs, work) as (server, proc):
        print("== %s" % agent)
        # The first poll sets up the connection and ends start-up; idling is
        # measured from the next one.
        wait(lambda: len(server.records("/poll")) >= 2, 60)
        time.sleep(1)
        polls0, cpu0 = len(server.records("/poll")), cpu_seconds(proc.pid)
        time.sleep(idle)
        polls1, cpu1 = len(server.records("/poll")), cpu_seconds(proc.pid)
        mem = smaps(proc.pid)
        print("idle %ds: RSS %d KiB (target <= 8192), private anonymous %d KiB (target <= 2048)"
              % (idle, mem.get("Rss", 0), mem.get("Anonymous", 0)))
        per_poll = (cpu1 - cpu0) / max(1, polls1 - polls0)
        curl = curl_poll_cpu(server, certs, work)
        print("CPU per idle poll: agent %.2f ms over %d polls (target <= 1 ms), curl %.2f ms"
              % (per_poll * 1000, polls1 - polls0, curl * 1000))

        marker = work / "started"
        server.push_tasks([{"id": "lat", "type": "BASH", "timeout": 10,
                            "script": "date +%%s.%%N > %s" % marker}])
        handed = wait(lambda: next((r for r in server.records("/poll") if r.get("handed_out")),
                                   None), 30)
        wait(marker.exists, 30)
        time.sleep(0.2)
        print("answer to script start: %.1f ms"
              % ((float(marker.read_text()) - handed["time"]) * 1000))

        since = len(server.records())
        server.push_tasks([{"id": "t%d" % i, "type": "BASH", "script": "true", "timeout": 30}
                           for i in range(500)])
        handed = wait(lambda: next((r for r in server.records(since=since)
                                    if r.get("handed_out")), None), 30)

        def all_done():
            done = set()
            for r in server.records(since=since):
                for t in (r.get("json") or {}).get("tasks") or []:
                    if t["status"] == "DONE" and t["id"].startswith("t"):
                        done.add(t["id"])
            return len(done) == 500 and time.time()
        finished = wait(all_done, 120)
        print("500 tasks: all DONE delivered %.2f s after the answer (target <= 3 s); "
              "peak RSS %d KiB" % (finished - handed["time"], peak_kib(proc.pid)))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--idle", type=int, default=60)
    parser.add_argument("agents", nargs="*", default=[
        str(ROOT / "build" / f / "cmd" / "vornik-baremetal-assist-client")
        for f in ("dynamic", "static")])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        certs = make_certs(work / "certs")
        for agent in args.agents:
            if not os.access(agent, os.X_OK):
                print("skipping %s: not built" % agent)
                continue
            bench(agent, args.idle, certs, work)


if __name__ == "__main__":
    main()
