#!/bin/bash
# Plugin manager timings and memory:
#  1. `extkeeper list --local` and `extkeeper check` with 100 installed plugins,
#     beside a bare `sqlite3 installed.db "select * from plugin"`, in one
#     hyperfine run;
#  2. peak RSS of installing a 200 MiB archive (target: <= 32 MiB), measured
#     with /usr/bin/time -v against a plain-HTTP catalogue on loopback.
#
# Usage: bench/extkeeper_bench.sh [path/to/extkeeper]   (default build/dynamic/extkeeper/extkeeper)
# Needs hyperfine, sqlite3, python3 and /usr/bin/time.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "${1:-$here/build/dynamic/extkeeper/extkeeper}")
plugins=100
archive_mib=${ARCHIVE_MIB:-200}
rss_target_kib=$((32 * 1024))

for tool in hyperfine sqlite3 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/www"
cp "$binary" "$work/bin/extkeeper"
ek() { "$work/bin/extkeeper" --config "" "$@"; }
ek version >/dev/null  # creates plugin/ and installed.db

# 100 installed plugins, each with a check script.
{
  echo "BEGIN;"
  for i in $(seq -w 1 "$plugins"); do
    dir="$work/plugin/p$i/1.0.$i"
    mkdir -p "$dir"
    printf '#!/bin/sh\necho ok\n' >"$dir/check.sh"
    chmod 755 "$dir/check.sh"
    echo "INSERT INTO plugin VALUES('id$i','p$i','1.0.$i','linux','amd64','agent','plugin $i','','',0,'{}','','','false','','','',0,0);"
  done
  echo "COMMIT;"
} | sqlite3 "$work/plugin/installed.db"

# The commands measured must work: a header and one line per plugin.
[ "$(ek list --local | wc -l)" -eq $((plugins + 1)) ] || { echo "list --local failed" >&2; exit 1; }
[ "$(ek check | grep -c ' true ')" -eq "$plugins" ] || { echo "check failed" >&2; exit 1; }

echo "== $plugins installed plugins"
hyperfine --warmup 3 --min-runs 20 -N \
  -n "extkeeper list --local" "$work/bin/extkeeper --config '' list --local" \
  -n "extkeeper check" "$work/bin/extkeeper --config '' check" \
  -n "sqlite3 select" "sqlite3 $work/plugin/installed.db 'select * from plugin'"

echo "== install of a ${archive_mib} MiB archive"
python3 - "$work/www" "$archive_mib" <<'PY'
import hashlib, json, os, sys, zipfile
www, mib = sys.argv[1], int(sys.argv[2])
path = os.path.join(www, "big.zip")
chunk = os.urandom(1 << 20)  # incompressible, so the archive is as large as its data
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    with z.open(zipfile.ZipInfo("data.bin"), "w", force_zip64=True) as f:
        for i in range(mib):
            f.write(chunk)
md5 = hashlib.md5()
with open(path, "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        md5.update(block)
listing = os.path.join(www, "plugin/v1/subscriptions/default/resourceGroups/default/zones/default")
os.makedirs(listing)
record = {"id": "big-id", "name": "big", "version": "1.0", "os": "linux", "arch": "amd64",
          "md5": md5.hexdigest(), "url": "{base}/big.zip"}
with open(os.path.join(listing, "list"), "w") as f:
    json.dump({"code": 0, "data": [record]}, f)
PY

# A plain file server on a free loopback port; it ignores the query string.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" >/dev/null 2>&1 &
server_pid=$!
base="http://127.0.0.1:$port"
sed -i "s|{base}|$base|" "$work/www/plugin/v1/subscriptions/default/resourceGroups/default/zones/default/list"
for _ in $(seq 100); do
  python3 -c "import urllib.request; urllib.request.urlopen('$base/big.zip', timeout=1).close()" \
    2>/dev/null && break
  sleep 0.1
done

out=$(ASSIST_CLIENT_SERVER_ADDRESS=$base /usr/bin/time -v "$work/bin/extkeeper" --config "" \
  install --plugin big 2>"$work/time.txt")
[ -z "$out" ] || { echo "install failed: $out" >&2; exit 1; }
[ -f "$work/plugin/big/1.0/data.bin" ] || { echo "install left no data" >&2; exit 1; }
rss_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
elapsed=$(sed -n "s/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p" "$work/time.txt")
verdict=ok
[ "$rss_kib" -le "$rss_target_kib" ] || verdict="OVER TARGET"
printf 'install %d MiB: peak RSS %d KiB (%.1f MiB, target <= 32 MiB: %s), wall %s\n' \
  "$archive_mib" "$rss_kib" "$(echo "$rss_kib / 1024" | bc -l)" "$verdict" "$elapsed"
