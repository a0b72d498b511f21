"""The agent's `register` command against the reference server."""

import os
import stat
import time

import pytest

from conftest import ACCESS_KEY, SECRET_KEY, AssistServer


def register_args(server, certs, config, **over):
    values = {
        "--server-address": server.url,
        "--uuid": "uuid-1",
        "--ak": ACCESS_KEY,
        "--sk": SECRET_KEY,
        "--server-cacert": certs.ca_cert,
        "--server-cert": certs.client_cert,
        "--server-key": certs.client_key,
        "--user-id": "user-7",
        "--tenant-id": "tenant-9",
    }
    values.update(over)
    args = ["register", "--config", str(config)]
    for flag, value in values.items():
        if value is not None:
            args += [flag, value]
    return args


def read_yaml_map(path):
    """The flat mapping written back, as text values (quotes removed)."""
    out = {}
    for line in path.read_text().splitlines():
        key, _, value = line.partition(": ")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        out[key] = value
    return out


@pytest.fixture
def config(tmp_path):
    path = tmp_path / "config.yaml"
    path.write_text("assist_client_log_level: 5\nextra_key: kept\n")
    return path


def test_success_writes_identity_and_every_key(install_tree, assist_server, certs, config):
    res = install_tree.run("agent", register_args(assist_server, certs, config))
    assert res.returncode == 0, res.stderr
    assert "register ok" in res.stderr
    assert "assist-1" in res.stderr  # the answer body is logged
    assert SECRET_KEY not in res.stderr

    assert stat.S_IMODE(os.stat(config).st_mode) == 0o600
    values = read_yaml_map(config)
    assert list(values) == sorted(values)
    assert all(k == k.lower() for k in values)
    assert values["assist_client_assist_id"] == "assist-1"
    assert values["assist_client_instance_id"] == "instance-uuid-1"
    assert values["assist_client_server_address"] == assist_server.url
    assert values["assist_client_accesskey"] == ACCESS_KEY
    assert values["assist_client_secretkey"] == SECRET_KEY
    assert values["assist_register_uuid"] == "uuid-1"
    assert values["assist_register_secretkey"] == SECRET_KEY
    assert values["assist_client_log_age"] == "168h0m0s"
    assert values["assist_client_log_rotation"] == "24h0m0s"
    assert values["assist_client_crontab_update_interval"] == "1m0s"
    assert values["assist_client_log_level"] == "5"
    assert values["extra_key"] == "kept"

    [req] = assist_server.records("/register")
    assert req["method"] == "POST"
    assert req["client_cert"] == "client"
    assert req["signature_ok"] and req["decrypt_ok"], req["error"]
    assert req["json"] == {"uuid": "uuid-1"}
    headers = dict(req["headers"])
    assert headers["X-Bms-Assist-Accesskey"] == ACCESS_KEY
    assert headers["X-Bms-Assist-Userid"] == "user-7"
    assert headers["X-Bms-Assist-Tenantid"] == "tenant-9"
    assert headers["Content-Type"] == "application/json"
    assert abs(int(headers["X-Bms-Assist-Content"]) - time.time()) < 120
    assert len(headers["X-Bms-Assist-Signature"]) == 44
    assert "User-Agent" not in headers


def test_code_zero_with_status_500_is_success(install_tree, assist_server, certs, config):
    assist_server.script("/register", status=500,
                         json={"code": 0, "data": {"id": "A", "instanceId": "I"}})
    res = install_tree.run("agent", register_args(assist_server, certs, config))
    assert res.returncode == 0, res.stderr
    values = read_yaml_map(config)
    assert values["assist_client_assist_id"] == "A"
    assert values["assist_client_instance_id"] == "I"


def test_empty_tenant_is_still_sent(install_tree, assist_server, certs, config):
    res = install_tree.run("agent", register_args(assist_server, certs, config,
                                                  **{"--tenant-id": None}))
    assert res.returncode == 0, res.stderr
    [req] = assist_server.records("/register")
    assert ["X-Bms-Assist-Tenantid", ""] in req["headers"]


def test_address_with_trailing_slash_doubles_it(install_tree, assist_server, certs, config):
    res = install_tree.run("agent", register_args(assist_server, certs, config,
                                                  **{"--server-address": assist_server.url + "/"}))
    assert res.returncode == 0, res.stderr
    # The server's own parser folds leading slashes; the request line shows them.
    assert assist_server.records()[0]["request_line"].split()[1] == "//register"


FAILURES = [
    # (name, scripted answer or None, flag overrides, expected message)
    ("refused", {"json": {"code": 1, "message": "bad sign"}}, {}, "register failed: bad sign"),
    ("not json", {"body": "<html>oops</html>"}, {}, "json Unmarshal failed: "),
    ("empty uuid", None, {"--uuid": ""}, "args error"),
    ("empty secret", None, {"--sk": ""}, "args error"),
    ("missing CA before args", None, {"--server-cacert": "/nonexistent/ca.pem", "--uuid": ""},
     "open /nonexistent/ca.pem: no such file or directory"),
    ("key of another certificate", None, {"--server-key": "OTHER_KEY"}, ""),
    ("bad address", None, {"--server-address": "::not a url"}, "new request failed: "),
]


@pytest.mark.parametrize("name,answer,over,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_are_fatal_and_leave_the_file(install_tree, assist_server, certs, config,
                                               name, answer, over, message):
    before = config.read_bytes()
    if answer is not None:
        assist_server.script("/register", **answer)
    over = {k: (certs.other_server_key if v == "OTHER_KEY" else v) for k, v in over.items()}
    res = install_tree.run("agent", register_args(assist_server, certs, config, **over))
    assert res.returncode == 1, res.stderr
    assert "level=fatal" in res.stderr
    assert message in res.stderr
    assert "register ok" not in res.stderr
    assert config.read_bytes() == before
    assert SECRET_KEY not in res.stderr


def test_server_certificate_not_issued_by_the_ca_file(install_tree, certs, config):
    # The server presents a certificate of another root; even with that root in
    # the system's trust (SSL_CERT_FILE), only the CA file counts.
    args = ["--cert", certs.other_server_cert, "--key", certs.other_server_key,
            "--client-ca", certs.ca_cert, "--client-cert", "optional",
            "--keys", '{"%s": "%s"}' % (ACCESS_KEY, SECRET_KEY)]
    srv = AssistServer(args, config.parent / "records-other.jsonl")
    try:
        before = config.read_bytes()
        res = install_tree.run("agent", register_args(srv, certs, config),
                               env={"SSL_CERT_FILE": certs.other_ca_cert})
        assert res.returncode == 1
        assert "register failed: " in res.stderr
        assert "certificate" in res.stderr.lower()
        assert config.read_bytes() == before
    finally:
        srv.stop()


def test_silent_server_times_out_after_five_seconds(install_tree, assist_server, certs, config):
    assist_server.script("/register", delay=12, json={"code": 0})
    started = time.monotonic()
    res = install_tree.run("agent", register_args(assist_server, certs, config), timeout=60)
    elapsed = time.monotonic() - started
    assert res.returncode == 1
    assert "register failed: " in res.stderr
    assert 4 <= elapsed < 11, elapsed
