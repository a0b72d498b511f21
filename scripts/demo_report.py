#!/usr/bin/python3
"""The demo's window on the reference assist server (tests/e2e/assist_server.py).

Talks to the server's control API on 127.0.0.1:
  demo_report.py address SERVER_OUT        print "<url> <control port>" from the
                                           server's first output line
  demo_report.py PORT push-tasks FILE      queue the tasks of FILE (JSON list)
                                           for the next accepted poll
  demo_report.py PORT wait-task ID         wait until a poll delivered the task's
                                           DONE result
  demo_report.py PORT wait-plugin NAME     wait until polls delivered both a run
                                           and a check result of the plugin
  demo_report.py PORT show                 print what the server received

The wait commands give up after --timeout seconds (default 90) with status 1.
Nothing here sees a secret: the server's records hold the decrypted requests,
never the key.
"""

import argparse
import datetime
import json
import sys
import time
import urllib.request


def control(port, method, path, value=None):
    data = None if value is None else json.dumps(value).encode()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data,
                                 method=method)
    with urllib.request.urlopen(req, timeout=30) as resp:
        return json.loads(resp.read())


def records(port):
    return control(port, "GET", "/records")


def polls(port):
    """Accepted polls, oldest first, each as (number, record, request json)."""
    out = []
    for r in records(port):
        if r["path"] == "/poll" and r.get("json") is not None:
            out.append((len(out) + 1, r, r["json"]))
    return out


def task_done(port, task_id):
    for _, _, body in polls(port):
        for t in body.get("tasks") or []:
            if t.get("id") == task_id and t.get("status") == "DONE":
                return True
    return False


def plugin_seen(port, name):
    kinds = set()
    for _, _, body in polls(port):
        for p in body.get("plugins") or []:
            if p.get("name") == name:
                kinds.update(k for k in ("run", "check") if k in p)
    return kinds == {"run", "check"}


def wait(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            print("gave up after %ds waiting for %s" % (timeout, what), file=sys.stderr)
            return 1
        time.sleep(0.5)
    return 0


# --------------------------------------------------------------------------
# the readable report


def clock(record, start):
    t = datetime.datetime.fromtimestamp(record["time"]).strftime("%H:%M:%S")
    return "%s (+%4.1fs)" % (t, record["time"] - start)


def indent(text, prefix="        | "):
    lines = text.splitlines() or [""]
    return "\n".join(prefix + line for line in lines)


def short(text, width=60):
    text = text.rstrip("\n").replace("\n", "\\n")
    return text if len(text) <= width else text[:width - 3] + "..."


def describe_plugin_data(kind, data):
    if data.get("code") == 0:
        return "%s ok: %s" % (kind, short(data.get("data", "")) or "(no output)")
    return "%s FAILED: %s" % (kind, short(data.get("message", "")))


def show(port):
    recs = records(port)
    if not recs:
        print("the server received nothing")
        return 0
    start = recs[0]["time"]
    print("%d requests, oldest first:" % len(recs))
    n_poll = 0
    for r in recs:
        when = clock(r, start)
        path = r["path"]
        if path == "/register":
            body = r.get("json") or {}
            print("%s  register  client certificate: %s; signature %s; uuid %s"
                  % (when, "CN=" + r["client_cert"] if r.get("client_cert") else "none",
                     "ok" if r.get("signature_ok") else "BAD", body.get("uuid", "?")))
        elif path == "/poll":
            n_poll += 1
            body = r.get("json")
            if body is None:
                print("%s  poll #%d  REFUSED: %s" % (when, n_poll, r.get("error")))
                continue
            inst = body.get("instance") or {}
            print("%s  poll #%d  signature %s; instance %s, assist id %s, agent %s"
                  % (when, n_poll, "ok" if r.get("signature_ok") else "BAD", inst.get("id"),
                     inst.get("assistId"), (body.get("helper") or {}).get("version")))
            for t in body.get("tasks") or []:
                if t.get("status") == "DONE":
                    print("          task %s (%s) DONE: result %s, code %s, output:"
                          % (t["id"], t["name"], t.get("result"), t.get("code")))
                    print(indent(t.get("log", "")))
                else:
                    print("          task %s (%s) %s" % (t["id"], t["name"], t.get("status")))
            for p in body.get("plugins") or []:
                for kind in ("run", "check"):
                    if kind in p:
                        print("          plugin %s %s: %s" % (
                            p.get("name"), p.get("version"), describe_plugin_data(kind, p[kind])))
            for t in r.get("handed_out") or []:
                print("          -> handed out task %s (%s, %s): %s"
                      % (t["id"], t.get("name"), t.get("type"), short(t.get("script", ""))))
        elif path.startswith("/plugin/"):
            print("%s  catalogue query: %s" % (when, r.get("raw_query") or "(none)"))
        elif path.startswith("/archives/"):
            print("%s  download %s (status %s)" % (when, path, r.get("status")))
        else:
            print("%s  %s %s (status %s)" % (when, r["method"], path, r.get("status")))
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["address"]:
        with open(argv[1], encoding="utf-8") as f:
            info = json.loads(f.readline())
        print(info["url"], info["control_port"])
        return 0
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("port", type=int, help="control API port")
    p.add_argument("command", choices=["push-tasks", "wait-task", "wait-plugin", "show"])
    p.add_argument("arg", nargs="?")
    p.add_argument("--timeout", type=float, default=90)
    args = p.parse_args(argv)
    if args.command == "push-tasks":
        with open(args.arg, encoding="utf-8") as f:
            control(args.port, "POST", "/tasks", json.load(f))
        return 0
    if args.command == "wait-task":
        return wait(lambda: task_done(args.port, args.arg), args.timeout,
                    "the result of task " + args.arg)
    if args.command == "wait-plugin":
        return wait(lambda: plugin_seen(args.port, args.arg), args.timeout,
                    "run and check results of plugin " + args.arg)
    return show(args.port)


if __name__ == "__main__":
    sys.exit(main())
