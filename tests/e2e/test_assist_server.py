"""The reference server proves itself before any agent talks to it: requests
signed and encrypted with vectors pinned from the openssl command line get the
right verdicts, and its scripted answers behave as documented."""

import http.client
import json
import socket
import ssl
import urllib.parse

import pytest

from conftest import ACCESS_KEY, SECRET_KEY

# openssl enc -aes-256-cbc -K <secret + "0000000"> -iv <first 16 bytes>, and
# openssl dgst -sha256 -hmac <secret> | base64, for SECRET_KEY.
REGISTER_BODY = bytes.fromhex("b97baaa7b51d8bc113dc3169f87750ba")  # {"uuid":"u-1"}
REGISTER_TS = "1700000000"
REGISTER_SIG = "A+NyFH1/y/h98cExtzfVJyzdt+9ZOC/apxZHKplMKlY="
POLL_BODY = bytes.fromhex(
    "c9b327ce917d2ec4ea4d5f1b32cd820a8747deac4a76bc2a497fcdc809269fa6"
    "66fbd17184794f0cce955db1f0c2614725b1befd425b946c5dd2381fa1529a4b")
POLL_TS = "1700000001"
POLL_SIG = "nW+8wEPP8RsgF6mAa8uE2TWmXtIln4hMu8mRl1sOpW4="

CATALOGUE = "/plugin/v1/subscriptions/default/resourceGroups/default/zones/default/list"


def connect(server, certs, client_cert=True):
    ctx = ssl.create_default_context(cafile=certs.ca_cert)
    if client_cert:
        ctx.load_cert_chain(certs.client_cert, certs.client_key)
    return http.client.HTTPSConnection("127.0.0.1", server.port, context=ctx, timeout=30)


def signed_headers(ts, sig, access=ACCESS_KEY):
    # Canonical names, as the agent's transport sends them.
    return {"Content-Type": "application/json", "X-Bms-Assist-Accesskey": access,
            "X-Bms-Assist-Content": ts, "X-Bms-Assist-Signature": sig}


def post(conn, path, body, headers):
    conn.request("POST", path, body=body, headers=headers)
    resp = conn.getresponse()
    return resp.status, json.loads(resp.read())


def test_register_with_valid_signature(assist_server, certs):
    conn = connect(assist_server, certs)
    status, answer = post(conn, "/register", REGISTER_BODY, signed_headers(REGISTER_TS, REGISTER_SIG))
    assert status == 200
    assert answer["code"] == 0
    assert answer["data"]["instanceId"] == "instance-u-1"
    assert answer["data"]["id"]
    record = assist_server.records("/register")[0]
    assert record["signature_ok"] and record["decrypt_ok"]
    assert record["json"] == {"uuid": "u-1"}
    assert record["client_cert"] == "client"
    assert ["X-Bms-Assist-Accesskey", ACCESS_KEY] in record["headers"]


@pytest.mark.parametrize("case,headers,body,error", [
    ("wrong signature", signed_headers(REGISTER_TS, POLL_SIG), REGISTER_BODY, "signature mismatch"),
    ("timestamp changed", signed_headers(POLL_TS, REGISTER_SIG), REGISTER_BODY,
     "signature mismatch"),
    ("unknown access key", signed_headers(REGISTER_TS, REGISTER_SIG, "nobody"), REGISTER_BODY,
     "unknown access key"),
    ("plain JSON body", signed_headers(REGISTER_TS, REGISTER_SIG), b'{"uuid":"u-1"}', "body:"),
    ("missing headers", {"Content-Type": "application/json"}, REGISTER_BODY, "unknown access key"),
])
def test_register_rejections(assist_server, certs, case, headers, body, error):
    status, answer = post(connect(assist_server, certs), "/register", body, headers)
    assert answer["code"] == 1
    record = assist_server.records("/register")[0]
    assert not (record["signature_ok"] and record["decrypt_ok"])
    assert record["error"].startswith(error), record


def test_poll_hands_out_queued_tasks_once(assist_server, certs):
    task = {"id": "t1", "name": "hello", "type": "BASH", "script": "echo hi", "timeout": 30}
    assist_server.push_tasks([task])
    conn = connect(assist_server, certs, client_cert=False)
    _, first = post(conn, "/poll", POLL_BODY, signed_headers(POLL_TS, POLL_SIG))
    _, second = post(conn, "/poll", POLL_BODY, signed_headers(POLL_TS, POLL_SIG))
    assert first == {"code": 0, "message": "success", "data": {"tasks": [task]}}
    assert second["data"]["tasks"] == []
    records = assist_server.records("/poll")
    assert records[0]["json"] == {"instance": {"id": "i"}, "tasks": [], "plugins": None}
    assert records[0]["client_cert"] is None
    assert all(r["signature_ok"] for r in records)


def test_required_client_certificate(start_assist_server, certs):
    server = start_assist_server(client_cert="required")
    with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
        post(connect(server, certs, client_cert=False), "/poll", POLL_BODY,
             signed_headers(POLL_TS, POLL_SIG))
    status, _ = post(connect(server, certs), "/poll", POLL_BODY, signed_headers(POLL_TS, POLL_SIG))
    assert status == 200


def test_scripted_answers(assist_server, certs):
    assist_server.script("/poll", status=500, json={"code": 0}, times=2)
    assist_server.script("/poll", body="<html>oops</html>")
    conn = connect(assist_server, certs)
    for _ in range(2):
        conn.request("POST", "/poll", body=POLL_BODY, headers=signed_headers(POLL_TS, POLL_SIG))
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (500, b'{"code": 0}')
    conn.request("POST", "/poll", body=POLL_BODY, headers=signed_headers(POLL_TS, POLL_SIG))
    assert conn.getresponse().read() == b"<html>oops</html>"

    assist_server.script("/poll", close=True)
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        post(connect(assist_server, certs), "/poll", POLL_BODY, signed_headers(POLL_TS, POLL_SIG))
    assist_server.script("/poll", raw="garbage\r\n\r\n")
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        post(connect(assist_server, certs), "/poll", POLL_BODY, signed_headers(POLL_TS, POLL_SIG))
    # Recorded with the verdicts although the answers were scripted.
    assert [r["signature_ok"] for r in assist_server.records("/poll")] == [True] * 5


def test_catalogue_and_archives(start_assist_server, certs, tmp_path):
    (tmp_path / "zips").mkdir()
    (tmp_path / "zips" / "a-1.0.zip").write_bytes(b"PK-archive")
    plugins = [{"name": "a", "version": "1.0", "url": "{base}/archives/a-1.0.zip"},
               {"name": "b", "version": "2.0", "url": "{base}/archives/b.zip"}]
    server = start_assist_server(catalogue={"code": 0, "data": plugins, "message": ""},
                                 archives=tmp_path / "zips")
    conn = connect(server, certs, client_cert=False)
    query = urllib.parse.urlencode(sorted({"name": "a", "os": "linux", "arch": "amd64",
                                           "version": "v1", "assistID": ""}.items()))
    conn.request("GET", CATALOGUE + "?" + query)
    answer = json.loads(conn.getresponse().read())
    assert [p["name"] for p in answer["data"]] == ["a"]
    url = answer["data"][0]["url"]
    assert url == server.url + "/archives/a-1.0.zip"
    assert server.records(CATALOGUE)[0]["query"]["assistID"] == ""

    conn.request("GET", urllib.parse.urlsplit(url).path)
    assert conn.getresponse().read() == b"PK-archive"
    for missing in ("/archives/b.zip", "/archives/../conftest.py"):
        conn.request("GET", missing)
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (404, b"404 page not found\n")


def test_plain_mode_and_help(start_assist_server, run_binary):
    server = start_assist_server(plain=True)
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    status, answer = post(conn, "/poll", POLL_BODY, signed_headers(POLL_TS, POLL_SIG))
    assert answer["code"] == 0
    result = run_binary("/usr/bin/python3", [str(__import__("conftest").SERVER_SCRIPT), "--help"])
    assert result.returncode == 0
    assert "/register" in result.stdout and "Control API" in result.stdout
