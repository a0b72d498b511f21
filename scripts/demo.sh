#!/usr/bin/env bash
# The README's run command. Builds the dynamic flavour, then shows the agent and
# extkeeper at work against the reference assist server on loopback:
#   throw-away certificates, an install tree, `register` over mutual TLS,
#   `worker` with a BASH task handed out by the server, a demo plugin installed
#   from the server's catalogue and run on its crontab rule and checked, what
#   the server received, extkeeper's views, and a clean SIGTERM stop.
# Everything lives in one temporary folder that is removed on every way out.
# Secrets stay out of argument lists: the server reads its keys from a 0600
# file, `register` takes the secret key from the environment and writes it into
# its 0600 configuration file, where `worker` and extkeeper read it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
python=/usr/bin/python3
helper=$repo/scripts/demo_report.py

if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
note() { printf '    %s\n' "$*"; }
show() { sed 's/^/    | /' "$@"; }

step "Dependencies and the dynamic build"
scripts/install-deps.sh
# Only the two programs: the demo needs neither the tests nor the benchmarks.
VORNIK_TARGETS="vornik-baremetal-assist-client extkeeper" scripts/build.sh dynamic
SECONDS=0

work=$(mktemp -d "${TMPDIR:-/tmp}/vornik-demo.XXXXXX")
server_pid=""
worker_pid=""
failures=()

stop_pid() {  # stop_pid PID: SIGTERM, then SIGKILL if it has not ended in 30s
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [[ -n $worker_pid ]] && stop_pid "$worker_pid"
  [[ -n $server_pid ]] && stop_pid "$server_pid"
  wait 2>/dev/null || true
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_until SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
wait_until() {
  local limit=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + limit))
  until "$@"; do
    if ((SECONDS > deadline)); then
      note "gave up after ${limit}s waiting for $what"
      return 1
    fi
    sleep 0.2
  done
}

# -----------------------------------------------------------------------------
step "Throw-away certificates in $work/certs"
certs=$work/certs
mkdir -p "$certs"
(
  cd "$certs"
  key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
  leaf() {  # leaf NAME EXTENSION: a certificate issued by the demo CA
    key "$1"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
    echo "$2" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
      -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  }
  key ca
  openssl req -x509 -new -key ca.key -out ca.pem -days 1 -subj "/CN=vornik demo CA" 2>/dev/null
  leaf server "subjectAltName=IP:127.0.0.1,DNS:localhost"
  leaf client "extendedKeyUsage=clientAuth"
)
note "CA, server certificate for 127.0.0.1 and client certificate for mutual TLS"

# -----------------------------------------------------------------------------
step "Install tree in $work/install"
root=$work/install
cmake --install build/dynamic --prefix "$root" >/dev/null
mkdir -p "$root/bin/config"
install -m 0644 "$certs/ca.pem" "$root/bin/config/ca.pem"
agent=$root/bin/vornik-baremetal-assist-client
extkeeper=$root/bin/extkeeper
(cd "$root" && find . -mindepth 1 | sort | show)

# -----------------------------------------------------------------------------
step "Demo plugin archive and the server's catalogue"
mkdir -p "$work/plugin-src" "$work/archives" "$work/server"
cat >"$work/plugin-src/install.sh" <<'EOF'
#!/bin/bash
echo "demo plugin installed in $(cd "$(dirname "$0")" && pwd)"
EOF
cat >"$work/plugin-src/run.sh" <<'EOF'
#!/bin/bash
echo "demo run at $(date +%H:%M:%S), load average $(cut -d' ' -f1-3 /proc/loadavg)"
EOF
cat >"$work/plugin-src/check.sh" <<'EOF'
#!/bin/bash
echo "${DEMO_GREETING:-no greeting}: healthy, $(ls /proc | grep -c '^[0-9]') processes"
EOF
chmod 0755 "$work/plugin-src"/*.sh
(cd "$work/plugin-src" && zip -q -X "$work/archives/demo-1.0.0.zip" install.sh run.sh check.sh)
md5=$(md5sum "$work/archives/demo-1.0.0.zip" | cut -d' ' -f1)
cat >"$work/server/catalogue.json" <<EOF
{"code": 0, "message": "success", "data": [
  {"id": "demo-plugin-0001", "name": "demo", "version": "1.0.0", "os": "linux", "arch": "amd64",
   "type": "monitor", "description": "demo plugin: reports the load every 5 seconds",
   "md5": "$md5", "url": "{base}/archives/demo-1.0.0.zip", "timeout": 30,
   "config": {"DEMO_GREETING": "hello from the catalogue"},
   "crontab": "@every 5s", "run": "run.sh", "preinstall": "false"}
]}
EOF
note "demo-1.0.0.zip: install.sh, run.sh (crontab \"@every 5s\"), check.sh; md5 $md5"

# -----------------------------------------------------------------------------
step "Reference assist server on loopback (HTTPS, client certificates checked)"
access_key=demo-access-key
secret_key=$(openssl rand -hex 24)
(umask 077 && printf '{"%s": "%s"}\n' "$access_key" "$secret_key" >"$work/server/keys.json")
# Client certificates are optional at the TLS level but verified against the
# demo CA whenever one is presented: register presents one (mutual TLS), while
# the worker's polls and extkeeper carry none and are authenticated by their
# signatures.
"$python" tests/e2e/assist_server.py --host 127.0.0.1 \
  --cert "$certs/server.pem" --key "$certs/server.key" \
  --client-ca "$certs/ca.pem" --client-cert optional \
  --keys "@$work/server/keys.json" --catalogue "$work/server/catalogue.json" \
  --archives "$work/archives" --record "$work/server/records.jsonl" \
  >"$work/server/out" 2>"$work/server/err" &
server_pid=$!
server_ready() {
  kill -0 "$server_pid" 2>/dev/null || { show "$work/server/err"; exit 1; }
  [[ -s $work/server/out ]]
}
wait_until 30 "the server to start" server_ready
read -r url control_port < <("$python" "$helper" address "$work/server/out")
note "serving $url (control API on 127.0.0.1:$control_port)"

# -----------------------------------------------------------------------------
step "register over mutual TLS (secret key from the environment)"
mkdir -p "$work/etc"
config=$work/etc/config.yaml
ASSIST_REGISTER_SECRETKEY=$secret_key "$agent" register --config "$config" \
  --server-address "$url" --uuid 7c1e0a52-demo-4d7b-9e3f-host00000001 --ak "$access_key" \
  --server-cacert "$certs/ca.pem" --server-cert "$certs/client.pem" \
  --server-key "$certs/client.key" --user-id demo-user --tenant-id demo-tenant \
  2>"$work/register.log"
show "$work/register.log"
note "$(stat -c '%n: mode %a' "$config"), secret keys masked here:"
sed -E 's/^(assist_(client|register)_secretkey:).*/\1 ********/' "$config" | show

# -----------------------------------------------------------------------------
step "worker in the background, logging to $work/log"
ASSIST_CLIENT_CRONTAB_UPDATE_INTERVAL=2s ASSIST_CLIENT_PLUGIN_CHECK_INTERVAL=5s \
  "$agent" worker --config "$config" --log-dir "$work/log" \
  >"$work/worker.out" 2>&1 </dev/null &
worker_pid=$!
worker_log=$work/log/vornik-baremetal-assist-client.log
worker_started() {
  kill -0 "$worker_pid" 2>/dev/null || { show "$work/worker.out"; exit 1; }
  grep -qs '"msg":"start fetching"' "$worker_log"
}
wait_until 30 "the worker to start" worker_started
note "pid $worker_pid; crontab refresh every 2s, plugin checks every 5s"

# -----------------------------------------------------------------------------
step "The server hands out a BASH task with the next poll"
cat >"$work/tasks.json" <<'EOF'
[{"id": "demo-task-0001", "name": "hello", "type": "BASH", "timeout": 30,
  "script": "echo \"hello from $(hostname), running as $(id -un)\"\nsleep 3\necho \"kernel $(uname -r)\"\necho 'standard error is not reported' >&2\n"}]
EOF
"$python" "$helper" "$control_port" push-tasks "$work/tasks.json"
note "queued task demo-task-0001"

# -----------------------------------------------------------------------------
step "extkeeper install --plugin demo (from the catalogue)"
# The archive download trusts the system's store; point it at the demo CA.
SSL_CERT_FILE=$certs/ca.pem "$extkeeper" install --plugin demo --config "$config" \
  >"$work/install.out" 2>&1 || failures+=("extkeeper install exited with status $?")
show "$work/install.out"
if [[ -d $root/plugin/demo/1.0.0 ]]; then
  note "installed: $(cd "$root/plugin/demo/1.0.0" && echo *)"
else
  failures+=("extkeeper install did not create plugin/demo/1.0.0")
fi

# -----------------------------------------------------------------------------
step "Waiting for the task's result and the plugin's run and check results"
"$python" "$helper" "$control_port" wait-task demo-task-0001 --timeout 60 ||
  failures+=("no result of the task")
if [[ -d $root/plugin/demo/1.0.0 ]]; then
  "$python" "$helper" "$control_port" wait-plugin demo --timeout 60 ||
    failures+=("no run and check results of the plugin")
fi

step "What the server received"
"$python" "$helper" "$control_port" show | show

# -----------------------------------------------------------------------------
step "extkeeper list (the catalogue)"
"$extkeeper" list --config "$config" 2>&1 | show || failures+=("extkeeper list failed")
step "extkeeper list --local (installed)"
"$extkeeper" list --local --config "$config" 2>&1 | show || failures+=("extkeeper list --local failed")
step "extkeeper check"
"$extkeeper" check --config "$config" 2>&1 | show || failures+=("extkeeper check failed")

# -----------------------------------------------------------------------------
step "Stopping the worker with SIGTERM"
kill -TERM "$worker_pid"
status=0
wait "$worker_pid" || status=$?
worker_pid=""
note "worker exited with status $status; the last lines of its log:"
tail -n 6 "$worker_log" | grep -o '"msg":"[^"]*"' | show || true
((status == 0)) || failures+=("worker exited with status $status")

# -----------------------------------------------------------------------------
if ((${#failures[@]})); then
  step "Demo FAILED after ${SECONDS}s"
  for f in "${failures[@]}"; do note "- $f"; done
  note "worker log (last 20 lines):"
  tail -n 20 "$worker_log" | show
  exit 1
fi
step "Demo finished in ${SECONDS}s after the build; removing $work"
