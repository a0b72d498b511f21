#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Deterministic: run it again and git shows no change. Binary seeds (zip
archives, zone files) are made here so that each one's purpose is written
down next to it.
"""

import io
import os
import stat
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
WHEN = (2024, 3, 10, 2, 30, 0)


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- poll answers, as the assist server sends them -------------------------

POLL = {
    "refusal.json": '{"code":1,"message":"invalid signature"}',
    "no_tasks.json": '{"code":0,"message":"success","data":{"tasks":[]}}',
    "null_tasks.json": '{"code":0,"data":{"tasks":null}}',
    "bash.json": (
        '{"code":0,"message":"success","data":{"tasks":[{"id":"t-1001",'
        '"name":"collect disk usage","AssistId":"a-42","instance_id":"i-9f3c",'
        '"type":"BASH","script":"#!/bin/bash\\ndf -h /\\n","scripts":null,'
        '"task_status":"PENDING","status":"ready","result":"",'
        '"create_time":"2024-03-10T02:30:00Z",'
        '"update_time":"2024-03-10T02:30:05.123+01:00","timeout":60}]}}'),
    "reset_password.json": (
        '{"code":0,"message":"success","data":{"tasks":[{"id":"t-1002",'
        '"name":"reset password","type":"RESET_PASSWORD",'
        '"scripts":{"username":"ops","password":"example-only"},'
        '"timeout":30,"create_time":null,"update_time":null}]}}'),
    "two_tasks_mixed_case.json": (
        '{"Code":0,"Message":"ok","Data":{"Tasks":[{"ID":"t1","Type":"BASH",'
        '"Script":"echo hi","TimeOut":5},{"id":"t2","type":"BASH","script":'
        '"sleep 1","timeout":1,"extra":[1,{"x":null}]}]}}'),
}

# ---- plugin catalogue answers and stored records ----------------------------

DEMO = (
    '{"id":"p-1","name":"demo","version":"1.0.2","os":"linux","arch":"amd64",'
    '"type":"monitor","description":"demo plugin <checks disk>",'
    '"md5":"9e107d9d372bb6826bd81d3542a419d6",'
    '"url":"https://assist.example:9989/plugins/demo-1.0.2.zip","timeout":30,'
    '"config":{"DEMO_MODE":"on","THRESHOLD":"90"},"crontab":"@every 5s",'
    '"run":"run.sh","preinstall":"","autoUpdateCrontab":"0 0 3 * * *",'
    '"logDir":"/var/log/demo","logLevel":"info","logSize":10,"logAge":7}')
PLUGIN = {
    "catalogue.json": '{"code":0,"data":[' + DEMO + '],"message":"success"}',
    "catalogue_two.json": (
        '{"code":0,"data":[' + DEMO + ',{"id":"p-2","name":"netcheck",'
        '"version":"v2.10","os":"linux","arch":"arm64","config":null,'
        '"timeout":null}],"message":"success"}'),
    "refusal.json": '{"code":1,"data":null,"message":"unknown os"}',
    "empty.json": '{"code":0,"data":[],"message":"success"}',
    "stored_record.json": (
        '{"id":"p-1","name":"demo","version":"1.0","config":{"A":"1"},'
        '"Config":"{\\"A\\":\\"1\\"}"}'),
    "env_table.json": '{"LOG":"1","PATH_EXTRA":"/opt/demo/bin","EMPTY":""}',
}

# ---- cron rules (a line, then optional start instants) ----------------------


def starts(*unix_times):
    out = b""
    for t in unix_times:
        out += struct.pack("<IH", t - 946684800, 250)
    return out


CRON = {
    "fixed_time.txt": "0 30 2 * * *",
    "every_5s.txt": "@every 5s",
    "every_90m.txt": "@every 1h30m",
    "daily.txt": "@daily",
    "hourly.txt": "@hourly",
    "weekly.txt": "@weekly",
    "monthly.txt": "@monthly",
    "yearly.txt": "@yearly",
    "steps.txt": "*/5 * * * * *",
    "ranges_names.txt": "0 */15 9-17 * jan-mar,oct ?",
    "weekdays_tz.txt": "CRON_TZ=America/New_York 0 0 9 * * mon-fri",
    "tz_prefix.txt": "TZ=Europe/Berlin 0 30 2 * * *",
    "leap_day.txt": "0 0 0 29 2 *",
    "dom_or_dow.txt": "0 0 12 1,15 * sun",
    "year_end.txt": "59 59 23 31 12 *",
    # Starts just before Berlin's spring-forward and fall-back hours of 2024.
    "fixed_time_dst.bin": b"0 30 2 * * *\n" + starts(1711846800 - 3600, 1729990800 - 1),
    "rhythm_dst.bin": b"0 */20 * * * *\n" + starts(1711846800 - 1200, 1729990800 + 1),
    # Found by fuzzing: a seconds field of only commas matches nothing, which
    # the search once learnt by walking five years second by second.
    "found_empty_field.txt": ", */20 * * * *",
}

# ---- zones: real zone files and TZ strings ----------------------------------

ZONE_FILES = ["Europe/Berlin", "Australia/Lord_Howe", "America/Sao_Paulo",
              "Europe/Dublin", "Etc/UTC"]
TZ_STRINGS = {
    "cet.txt": "CET-1CEST,M3.5.0,M10.5.0/3",
    "lord_howe.txt": "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
    "us_default.txt": "EST5EDT",
    "dublin_negative_dst.txt": "IST-1GMT0,M10.5.0,M3.5.0/1",
    "all_year_dst.txt": "WART4WARST,J1/0,J365/25",
    "no_dst.txt": "<-03>3",
    "julian0.txt": "ABC-2DEF-3,59/1:30,300/-1",
    # Found by fuzzing. Daylight saving that ends 71 hours into the next year:
    # the end of the year before last decides New Year.
    "found_late_end.txt": "WART5WASJ,1/0,J365/71",
    # Daylight saving ends an hour before it starts again on the same day: the
    # skipped hour ends at the jump forward, not at the change back.
    "found_close_changes.txt": "WART4WART,J02/0,J2/0",
}

# ---- durations ---------------------------------------------------------------

DURATIONS = {
    "hours_minutes.txt": "1h30m",
    "millis.txt": "500ms",
    "fraction.txt": "1.5h",
    "micro_sign.txt": "2\u00b5s",
    "greek_mu.txt": "2\u03bcs",
    "negative.txt": "-168h0m0s",
    "zero.txt": "0",
    "bare.txt": "90",
    "leading_point.txt": "+.5s",
    "largest.txt": "2562047h47m16.854775807s",
    "all_units.txt": "1h1m1s1ms1us1ns",
}

# ---- configuration files -----------------------------------------------------

CONFIG = {
    "registered.yaml": (
        "assist_client_accesskey: AKEXAMPLE\n"
        "assist_client_assist_id: a-42\n"
        "assist_client_instance_id: i-9f3c\n"
        'assist_client_secretkey: "example/only+not=real"\n'
        "assist_client_server_address: https://assist.example:9989\n"),
    "worker_settings.yaml": (
        "# worker settings\n"
        "ASSIST_CLIENT_LOG_LEVEL: 5\n"
        "ASSIST_CLIENT_LOG_DIR: /var/log/vornik\n"
        "ASSIST_CLIENT_LOG_AGE: 168h0m0s\n"
        "ASSIST_CLIENT_LOG_ROTATION: 86400000000000\n"
        "ASSIST_CLIENT_CRONTAB_UPDATE_INTERVAL: 1m\n"
        "Assist_Client_Plugin_Check_Interval: '30s'\n"),
    "nested.yaml": (
        "server:\n  address: https://10.0.0.1:9989\n  retries: [1, 2, 3]\n"
        "empty:\nlist:\n  - a\n  - {b: c}\n"),
    "anchors.yaml": (
        "base: &b {x: 1, y: two}\ncopy: *b\nflag: yes\nnum: 0x1f\n"
        "quoted: \"tab\\there\\nnewline \\u00e9\"\n"),
    "empty.yaml": "",
    "not_mapping.yaml": "- just\n- a list\n",
    # Found by fuzzing: a mapping that contains itself through an alias.
    "found_alias_loop.yaml": "server:\n  address\nbase: &b {x: a-NU1, y: *b}\n",
}

VERSIONS = {
    "order.txt": "v1.10\n1.9\n1.9.0",
    "case.txt": "V2\nv2\n2.0",
    "letters.txt": "1.a\n1.0\n1",
    "empty.txt": "\n0.1\n-1",
    "huge.txt": "99999999999999999999\n9223372036854775807\n-9223372036854775808",
}

# ---- zip archives ------------------------------------------------------------


def entry(name, mode=0o100644, system=3):
    info = zipfile.ZipInfo(name, WHEN)
    info.create_system = system
    info.external_attr = mode << 16
    return info


def archive(entries, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for info, data in entries:
            info.compress_type = compression
            z.writestr(info, data)
    return buf.getvalue()


PLUGIN_ZIP = [
    (entry("install.sh", 0o100755), "#!/bin/bash\necho installed\n"),
    (entry("run.sh", 0o100755), "#!/bin/bash\necho run\n"),
    (entry("check.sh", 0o100755), "#!/bin/bash\nexit 0\n"),
    (entry("lib/", stat.S_IFDIR | 0o755), ""),
    (entry("lib/util.sh"), "util() { :; }\n"),
]

ZIPS = {
    "plugin.zip": archive(PLUGIN_ZIP),
    "plugin_stored.zip": archive(PLUGIN_ZIP, zipfile.ZIP_STORED),
    "dotdot.zip": archive([(entry("ok.txt"), "ok\n"), (entry("../evil.sh"), "evil\n"),
                           (entry("a/../../evil2.sh"), "evil\n")]),
    "absolute.zip": archive([(entry("/tmp/evil.sh"), "evil\n")]),
    # A symbolic-link entry, then a file written through it.
    "symlink.zip": archive([(entry("link", stat.S_IFLNK | 0o777), "../../trap"),
                            (entry("link/escaped.txt"), "escaped\n")]),
    # Names that meet the links planted in the destination by the target.
    "through_planted_links.zip": archive([(entry("lnk/escaped.txt"), "escaped\n"),
                                          (entry("lnkf"), "replaced\n")]),
    "dos_attributes.zip": archive([(entry("readme.txt", 0, 0), "dos\n"),
                                   (entry("dir/", 0, 0), "")]),
    "setuid.zip": archive([(entry("su.sh", stat.S_IFREG | 0o4755), "#!/bin/sh\n")]),
    "empty.zip": archive([]),
}


def main():
    for target, corpus in (("poll_response_fuzz", POLL), ("plugin_info_fuzz", PLUGIN),
                           ("cron_rule_fuzz", CRON), ("tz_fuzz", TZ_STRINGS),
                           ("duration_fuzz", DURATIONS), ("config_fuzz", CONFIG),
                           ("version_fuzz", VERSIONS), ("unzip_fuzz", ZIPS)):
        for name, data in corpus.items():
            write(target, name, data)
    for zone in ZONE_FILES:
        with open(os.path.join("/usr/share/zoneinfo", zone), "rb") as f:
            write("tz_fuzz", zone.replace("/", "_") + ".tzif", f.read())


if __name__ == "__main__":
    main()
