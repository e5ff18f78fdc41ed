#!/usr/bin/env bash
# The service frame over its real socket: routing, signals, shutdown order and
# start-up failures. Usage: frame_test.sh ORVANE_BINARY PROBE_BINARY
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
orvane=$1
probe=$2
work=$(mktemp -d)
trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
# The model store goes into the scratch directory, never the user's home.
export HOME=$work/home MODELS_PATH=$work/store
mkdir -p "$HOME"
# Every path answers 404 on the service itself.
"$orvane" >orvane.log 2>&1 &
pid=$!
check "socket appears" wait_for_socket orvane.sock
body=$(curl -s --unix-socket orvane.sock http://x/anything)
check "404 body" [ "$body" = "404 page not found" ]
code=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket orvane.sock http://x/models)
check "models mounted" [ "$code" = 200 ]
kill -TERM $pid
wait_exit $pid
status=$?
check "exit 0 after SIGTERM" [ $status = 0 ]
check "socket removed" [ ! -e orvane.sock ]
check "last line" [ "$(tail -n 1 orvane.log | sed 's/.*msg=//')" = '"Vornik Orvane stopped"' ]
check "shutdown order" grep -q 'Shutdown signal received' orvane.log

# A stale socket from an earlier run is removed and listened on again.
python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.bind("orvane.sock")'
check "stale socket exists" [ -S orvane.sock ]
"$orvane" >orvane2.log 2>&1 &
pid=$!
sleep 0.3
check "relisten on stale socket" [ "$(curl -s --unix-socket orvane.sock http://x/a)" = "404 page not found" ]
kill -INT $pid
wait_exit $pid
check "exit 0 after SIGINT" [ $? = 0 ]

# A path that is not a socket is left alone and start-up fails.
echo keep >notasocket
ORVANE_SOCK=notasocket "$orvane" >orvane3.log 2>&1
check "non-socket path is fatal" [ $? = 1 ]
check "non-socket file kept" [ "$(cat notasocket)" = keep ]
check "non-socket message" grep -q 'Failed to remove existing socket: ' orvane3.log

# ORVANE_PORT: a busy port ends the process with a failure status.
python3 - <<'PY' &
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 0)); s.listen(1)
open("busy_port", "w").write(str(s.getsockname()[1]))
time.sleep(30)
PY
wait_for 100 nonempty busy_port
touch orvane.sock.keep
ln -s orvane.sock.keep orvane.sock 2>/dev/null
ORVANE_PORT=$(cat busy_port) timeout 10 "$orvane" >orvane4.log 2>&1
check "busy port exits 1" [ $? = 1 ]
check "busy port message" grep -q 'level=error msg="Server error: ' orvane4.log
check "busy port last line" grep -q 'Vornik Orvane stopped' orvane4.log
check "port mode leaves the socket path alone" [ -L orvane.sock ]
rm -f orvane.sock

# Routing through the frame, and SIGTERM while a streamed reply is in flight.
FRAME_PROBE_MARK=$work/mark "$probe" >probe.log 2>&1 &
pid=$!
check "probe socket" wait_for_socket orvane.sock
code=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --unix-socket orvane.sock http://x/engines)
check "/engines redirected" [ "$code" = "301 http://x/engines/" ]
body=$(curl -s -o - -w ' %{http_code}' -X POST --unix-socket orvane.sock http://x/engines//v1/x)
check "double slash cleaned, not redirected" [ "$body" = "routed /engines/v1/x
 200" ]
curl -s -N --unix-socket orvane.sock http://x/slow >slow.out &
curlpid=$!
wait_for 100 grep -qs tick slow.out
check "stream started" grep -q tick slow.out
kill -TERM $pid
wait_exit $pid
check "exit 0 with a stream in flight" [ $? = 0 ]
wait $curlpid
check "handler saw its context cancelled" [ "$(cat mark 2>/dev/null)" = cancelled ]
check "probe socket removed" [ ! -e orvane.sock ]
check "probe last line" [ "$(tail -n 1 probe.log | sed 's/.*msg=//')" = '"Vornik Orvane stopped"' ]

finish
