#!/usr/bin/env bash
# The model-management API of the real service over its Unix socket, against
# two test registries (anonymous and Basic): load a GGUF model tar made with
# GNU tar, push, delete, create back (text and JSON progress), list, get, get
# remote, tag, the OpenAI list, deletes, the status tables, a service without
# a store, and the two pull tokens.
# Usage: models_api_test.sh ORVANE_BINARY REGISTRY_DRIVER MAKE_GGUF_SCRIPT
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" || exit 1
orvane=$(realpath "$1")
driver=$(realpath "$2")
make_gguf=$(realpath "$3")
work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null  # the driver ends with its input
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
c() { curl -s --unix-socket "$sock" "$@"; }
# req METHOD PATH [curl args...]: the body as sent, "|" and the status
req() {
  local m=$1 p=$2
  shift 2
  c -X "$m" -w '|%{http_code}' "$@" "http://x$p"
}
status_of() { printf '%s' "${1##*|}"; }
body_of() { printf '%s' "${1%|*}"; }

# No credentials of the user's are read.
export HOME=$work/home VORNIK_CONFIG=$work/home/.vornik
unset VORNIK_AUTH_CONFIG REGISTRY_AUTH_FILE XDG_RUNTIME_DIR DOCKER_CONFIG ORV_ORIGINS
mkdir -p "$HOME"

# The registries, driven line by line.
mkfifo reg.in
"$driver" <reg.in >reg.out 2>reg.err &
pids+=($!)
exec 3>reg.in
wait_for 100 grep -q '^basic ' reg.out
REG=$(sed -n 's/^registry //p' reg.out)
BASIC=$(sed -n 's/^basic //p' reg.out)
regcmd() {  # regcmd COMMAND -> the driver's answer line (also from a subshell)
  echo "$*" >&3
  echo "$*" >>reg.cmds
  local n=$(($(wc -l <reg.cmds) + 2))
  wait_for 200 test "$(wc -l <reg.out)" -ge $n
  sed -n "${n}p" reg.out
}
check "registries started" test -n "$REG" -a -n "$BASIC"

# A GGUF model as a tar stream: its blobs and manifest.json.
python3 "$make_gguf" tiny.gguf
check "gguf written" test "$(head -c 4 tiny.gguf)" = GGUF
gguf_digest=sha256:$(sha256sum tiny.gguf | cut -d' ' -f1)
gguf_size=$(stat -c %s tiny.gguf)
config='{"config":{"format":"gguf","architecture":"llama","size":"448 B"},"descriptor":{"created":"2025-01-02T03:04:05Z"},"rootfs":{"type":"rootfs","diff_ids":["'$gguf_digest'"]}}'
printf '%s' "$config" >config.json
config_digest=sha256:$(sha256sum config.json | cut -d' ' -f1)
manifest='{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.vornik.ai.model.config.v0.1+json","size":'$(stat -c %s config.json)',"digest":"'$config_digest'"},"layers":[{"mediaType":"application/vnd.vornik.ai.gguf.v3","size":'$gguf_size',"digest":"'$gguf_digest'"}]}'
mkdir -p tarroot/blobs/sha256
cp tiny.gguf "tarroot/blobs/sha256/${gguf_digest#sha256:}"
cp config.json "tarroot/blobs/sha256/${config_digest#sha256:}"
printf '%s' "$manifest" >tarroot/manifest.json
tar --format=gnu -cf tiny.tar -C tarroot blobs manifest.json
id=sha256:$(sha256sum tarroot/manifest.json | cut -d' ' -f1)
record='{"id":"'$id'","tags":["'$REG'/ai/tiny:v1"],"created":1735787045,"config":{"format":"gguf","architecture":"llama","size":"448 B"}}'

# The service with its store in the scratch directory.
sock=$work/orvane.sock
ORVANE_SOCK=$sock MODELS_PATH=$work/store "$orvane" >orvane.log 2>&1 &
svc=$!
pids+=($svc)
check "socket appears" wait_for_socket "$sock"
check "store layout created" test -f store/layout.json -a -f store/models.json

# Load, then push under a registry tag.
r=$(req POST /models/load --data-binary @tiny.tar -D load.h)
eq "load status" "$(status_of "$r")" 200
has "load success line" "$(body_of "$r")" '"type":"success"'
has "load content type" "$(tr -d '\r' <load.h)" "Content-Type: text/plain; charset=utf-8"
eq "loaded untagged" "$(c http://x/models)" '[{"id":"'$id'","created":1735787045,"config":{"format":"gguf","architecture":"llama","size":"448 B"}}]'
r=$(req POST "/models/$id/tag?repo=$REG/ai/tiny&tag=v1")
eq "tag by ID" "$r" "Model \"$id\" tagged successfully with \"$REG/ai/tiny:v1\"|201"
r=$(req POST "/models/$REG/ai/tiny:v1/push")
eq "push status" "$(status_of "$r")" 200
has "push progress escaped" "$(body_of "$r")" '{&#34;type&#34;:&#34;success&#34;'
eq "registry holds the model" "$(regcmd manifest ai/tiny v1)" "$id"

# Delete, then create back from the registry: text progress, then JSON.
r=$(req DELETE "/models/$REG/ai/tiny:v1")
eq "delete by tag" "$r" '[{"Untagged":"'$REG'/ai/tiny:v1"},{"Deleted":"'$id'"}]
|200'
eq "store empty" "$(c http://x/models)" "[]"
check "blob removed" test ! -e "store/blobs/sha256/${gguf_digest#sha256:}"
r=$(req POST /models/create -d '{"from":"'$REG'/ai/tiny:v1"}' -D create.h)
eq "create status" "$(status_of "$r")" 200
has "text mode content type" "$(tr -d '\r' <create.h)" "Content-Type: text/plain"
has "text mode streams chunked" "$(tr -d '\r' <create.h)" "Transfer-Encoding: chunked"
has "text progress escaped" "$(body_of "$r")" '{&#34;type&#34;:&#34;success&#34;'
check "text progress has no raw quote" test "$(body_of "$r" | tr -cd '"' | wc -c)" = 0
check "pulled blob intact" cmp -s tiny.gguf "store/blobs/sha256/${gguf_digest#sha256:}"
eq "created back" "$(c http://x/models)" "[$record]"
req DELETE "/models/$REG/ai/tiny:v1" >/dev/null
r=$(req POST /models/create -H 'Accept: application/json' -d '{"from":"'$REG'/ai/tiny:v1"}' -D json.h)
eq "json create status" "$(status_of "$r")" 200
has "json content type" "$(tr -d '\r' <json.h)" "Content-Type: application/json"
body_of "$r" >json.lines
check "json lines parse, last is success" python3 -c '
import json, sys
lines = [json.loads(l) for l in open("json.lines") if l.strip()]
assert lines and lines[-1]["type"] == "success", lines
assert all(set(l) >= {"type", "message", "total", "pulled", "layer"} for l in lines), lines
'

# List, get, get remote, tag, the OpenAI list and retrieve.
eq "list" "$(c http://x/models)" "[$record]"
eq "get" "$(c "http://x/models/$REG/ai/tiny:v1")" "$record"
eq "get by ID" "$(c "http://x/models/$id")" "$record"
eq "get remote" "$(c "http://x/models/$REG/ai/tiny:v1?remote=true")" '{"id":"'$id'","created":1735787045,"config":{"format":"gguf","architecture":"llama","size":"448 B"}}'
r=$(req GET "/models/$REG/ai/none:v1?remote=true")
eq "get remote missing" "$(status_of "$r")" 404
r=$(req POST "/models/$REG/ai/tiny:v1/tag?repo=org/tiny&tag=q4")
eq "tag" "$r" "Model \"$REG/ai/tiny:v1\" tagged successfully with \"org/tiny:q4\"|201"
openai='{"id":"'$REG'/ai/tiny:v1","object":"model","created":1735787045,"owned_by":"vornik"}'
eq "openai list" "$(c http://x/engines/v1/models)" '{"object":"list","data":['$openai']}'
eq "openai list with backend" "$(c http://x/engines/llama.cpp/v1/models)" '{"object":"list","data":['$openai']}'
eq "openai retrieve by ID" "$(c "http://x/engines/v1/models/$id")" "$openai"
eq "openai retrieve by tag" "$(c "http://x/engines/llama.cpp/v1/models/org/tiny:q4")" "$openai"
r=$(req GET /engines/v1/models/org/none)
eq "openai retrieve missing" "$(status_of "$r")" 404

# Deleting by ID a model with two tags needs force.
r=$(req DELETE "/models/$id")
eq "delete conflict" "$(status_of "$r")" 409
has "delete conflict text" "$(body_of "$r")" "resource conflict"
r=$(req DELETE "/models/$id?force=maybe")
eq "bad force reads false" "$(status_of "$r")" 409
grep -q 'Error while parsing force query parameter: ' orvane.log
check "bad force logged" test $? = 0
r=$(req DELETE "/models/$id?force=true")
eq "forced delete" "$r" '[{"Untagged":"'$REG'/ai/tiny:v1"},{"Untagged":"org/tiny:q4"},{"Deleted":"'$id'"}]
|200'
r=$(req DELETE "/models/$id")
eq "deleted is gone" "$(status_of "$r")" 404

# The status tables.
st_layer=$(regcmd seed ai/st latest 64 safetensors)
locked=$(regcmd seed ai/locked latest 64 gguf basic)
check "seeded" test "${st_layer#layer }" != "$st_layer" -a "${locked#layer }" != "$locked"
while IFS='|' read -r name method path body want_status want_body; do
  if [ -n "$body" ]; then r=$(req "$method" "$path" -d "$body"); else r=$(req "$method" "$path"); fi
  eq "$name" "$r" "$want_body
|$want_status"
done <<EOT
create not json|POST|/models/create|not json|400|invalid request body
create empty from|POST|/models/create|{}|400|Invalid model reference
create bad reference|POST|/models/create|{"from":"Bad Name"}|400|Invalid model reference
create missing model|POST|/models/create|{"from":"$REG/ai/missing:v1"}|404|Model not found
create unauthorized|POST|/models/create|{"from":"$BASIC/ai/locked:latest"}|401|Unauthorized
create unsupported format|POST|/models/create|{"from":"$REG/ai/st:latest"}|415|safetensors models are not currently supported - this runner only supports GGUF format models
unknown action|POST|/models/ai/tiny/nope||404|unknown action "nope"
one-segment action|POST|/models/tiny||404|unknown action "tiny"
tag without query|POST|/models/ai/tiny/tag?repo=org/x||400|missing repo or tag query parameter
push missing model|POST|/models/org/none:v1/push||404|Model not found
put reaches the catch-all|PUT|/models/ai/tiny||404|not found
EOT
head -c $((11 << 20)) /dev/zero | tr '\0' 'a' | sed 's/^/{"from":"/; s/$/"}/' >big.json
r=$(req POST /models/create --data-binary @big.json)
eq "create body over 10 MiB" "$r" "invalid request body
|400"
r=$(req GET "/models/$REG/ai/tiny:v1?remote=yes")
eq "bad remote looks locally" "$(status_of "$r")" 404
grep -q 'Error while parsing remote query parameter: ' orvane.log
check "bad remote logged" test $? = 0
r=$(req GET "/models/$REG/ai/tiny:v1?remote=")
eq "empty remote looks locally" "$(status_of "$r")" 404
r=$(req GET /models/)
eq "empty name reaches the single-model get" "$(status_of "$r")" 404
has "empty name is a missing model" "$(body_of "$r")" "model not found"
check "store-side model never pulled" test "$(c http://x/models)" = "[]"

# Pull tokens: slow layers (about 5 s for the first, 16 s for the others).
declare -A layer
seed_slow() {  # seed_slow NAME SIZE DELAY_MS
  local a
  a=$(regcmd seed "ai/$1" latest "$2" gguf)
  layer[$1]=${a#layer }
  regcmd slow "${layer[$1]}" "$3" 4096 >/dev/null
}
seed_slow a 40960 500
for n in b c d e f g; do seed_slow $n 65536 1000; done
pull() {  # pull NAME: in the background, headers to NAME.h, body to NAME.out
  rm -f "$1.h" "$1.out"
  curl -s -N --unix-socket "$sock" -D "$1.h" -o "$1.out" -X POST -d '{"from":"'$REG'/ai/'$1'"}' http://x/models/create &
  pull_pid=$!
  pids+=($pull_pid)
}
pull a
pa=$pull_pid
pull b
pb=$pull_pid
check "two pulls answer" wait_for 200 nonempty a.h
check "second pull answers" wait_for 200 nonempty b.h
pull c
pc=$pull_pid
sleep 1
check "third pull gets no reply" test ! -s c.h
pull d
pd=$pull_pid
sleep 0.5
kill "$pd" 2>/dev/null
wait "$pd" 2>/dev/null
check "leaver logged" wait_for 100 grep -qF 'Request canceled/timed out while pulling model \"'"$REG"'/ai/d\"' orvane.log
sleep 0.5
check "a leaver lets no pull in" test ! -s c.h
wait "$pa"
has "first pull done" "$(cat a.out)" '&#34;type&#34;:&#34;success&#34;'
check "third pull proceeds after one ends" wait_for 100 nonempty c.h
kill "$pb" "$pc" 2>/dev/null
wait "$pb" "$pc" 2>/dev/null
# Their clients left: both tokens are back, and only two.
check "cancelled pulls logged" wait_for 100 grep -qF 'Request canceled/timed out while pulling model \"'"$REG"'/ai/c\"' orvane.log
pull e
pe=$pull_pid
pull f
pf=$pull_pid
check "two pulls possible again" wait_for 200 nonempty e.h
check "both of them" wait_for 200 nonempty f.h
pull g
pg=$pull_pid
sleep 1
check "still no third" test ! -s g.h
kill "$pe" "$pf" "$pg" 2>/dev/null
wait "$pe" "$pf" "$pg" 2>/dev/null
eq "cancelled pulls stored nothing" "$(c http://x/models | tr ',' '\n' | grep -c '"id"')" 1
kill -TERM $svc
wait $svc
eq "service exit" $? 0

# Without a store (nothing can be created under /proc): 503, and 500 for one model.
ORVANE_SOCK=$sock MODELS_PATH=/proc/orvane-no-store/models "$orvane" >nostore.log 2>&1 &
svc=$!
pids+=($svc)
check "store-less socket appears" wait_for_socket "$sock"
check "failure logged" grep -q 'level=error msg="Failed to create distribution client: ' nostore.log
while IFS='|' read -r method path want; do
  r=$(req "$method" "$path")
  eq "no store: $method $path" "$r" "model distribution service unavailable
|$want"
done <<EOT
POST|/models/create|503
POST|/models/load|503
GET|/models|503
DELETE|/models/ai/tiny|503
POST|/models/ai/tiny/tag?repo=a&tag=b|503
POST|/models/ai/tiny/push|503
GET|/engines/v1/models|503
GET|/engines/v1/models/ai/tiny|503
GET|/models/ai/tiny|500
EOT
r=$(req GET "/models/$REG/ai/b:latest?remote=true")
eq "no store: remote get still answers" "$(status_of "$r")" 200
kill -TERM $svc
wait $svc
eq "store-less service exit" $? 0

# A store root under a regular file is just as unusable.
echo x >plainfile
ORVANE_SOCK=$sock MODELS_PATH=$work/plainfile/models "$orvane" >plainfile.log 2>&1 &
svc=$!
pids+=($svc)
check "plain-file socket appears" wait_for_socket "$sock"
r=$(req GET /models)
eq "store under a regular file" "$r" "model distribution service unavailable
|503"
kill -TERM $svc
wait $svc

# The default store root under the home directory, and the runtime memory
# check switched on: with no backend to estimate, a pull logs why and goes on.
check "memory check is off by default" test "$(grep -c 'Will estimate memory' orvane.log)" = 0
regcmd seed ai/mem latest 64 gguf >/dev/null
regcmd seed ai/skip latest 64 gguf >/dev/null
env -u MODELS_PATH HOME="$work/home2/" ORVANE_RUNTIME_MEMORY_CHECK=1 ORVANE_SOCK=$sock "$orvane" >memcheck.log 2>&1 &
svc=$!
pids+=($svc)
check "memory-check socket appears" wait_for_socket "$sock"
check "default store root under HOME" test -f home2/.vornik/models/layout.json -a -f home2/.vornik/models/models.json
r=$(req POST /models/create -d '{"from":"'$REG'/ai/mem"}')
eq "checked pull status" "$(status_of "$r")" 200
has "checked pull succeeds" "$(body_of "$r")" '&#34;type&#34;:&#34;success&#34;'
has "estimate announced" "$(cat memcheck.log)" 'level=info msg="Will estimate memory required for \"'"$REG"'/ai/mem\""'
has "estimate failure logged" "$(cat memcheck.log)" 'level=warning msg="Failed to validate sufficient system memory for model \"'"$REG"'/ai/mem\": estimating required memory for model: default backend not configured"'
r=$(req POST /models/create -d '{"from":"'$REG'/ai/skip","ignore-runtime-memory-check":true}')
eq "unchecked pull status" "$(status_of "$r")" 200
check "skipped check estimates nothing" test "$(grep -c 'Will estimate memory required' memcheck.log)" = 1

# Every progress line reaches the client as a chunk of its own, in both modes.
cat >chunks.py <<'EOF_PY'
import json, socket, sys
sock, ref, accept = sys.argv[1:4]
body = json.dumps({"from": ref}).encode()
s = socket.socket(socket.AF_UNIX)
s.connect(sock)
head = b"POST /models/create HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n" % len(body)
if accept:
    head += b"Accept: " + accept.encode() + b"\r\n"
s.sendall(head + b"\r\n" + body)
data = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    data += b
head, _, rest = data.partition(b"\r\n\r\n")
assert head.startswith(b"HTTP/1.1 200 "), head
assert b"\r\nTransfer-Encoding: chunked" in head, head
chunks = []
while True:
    size, _, rest = rest.partition(b"\r\n")
    n = int(size, 16)
    if n == 0:
        break
    chunks.append(rest[:n])
    rest = rest[n + 2:]
assert len(chunks) >= 3, chunks
for c in chunks:
    assert c.endswith(b"\n") and c.count(b"\n") == 1, chunks
    line = c.decode()
    if accept:
        json.loads(line)
    else:
        assert '"' not in line and json.loads(line.replace("&#34;", '"'))
assert b"success" in chunks[-1], chunks
EOF_PY
regcmd seed ai/chunks-text latest 300000 gguf >/dev/null
regcmd seed ai/chunks-json latest 300000 gguf >/dev/null
check "text progress: one line per chunk" python3 chunks.py "$sock" "$REG/ai/chunks-text" ""
check "json progress: one line per chunk" python3 chunks.py "$sock" "$REG/ai/chunks-json" application/json
eq "all pulled into the default root" "$(c http://x/models | tr ',' '\n' | grep -c '"id"')" 4
kill -TERM $svc
wait $svc

finish
