#!/usr/bin/env bash
# The Windows program under Wine, against real servers in a network namespace
# of its own: the HTTPS demo print server, tinyproxy, and a plain HTTP server
# for proxy auto-configuration scripts. The user's proxy settings and the
# registry values are set with `wine reg add` before each case.
#
# usage: tests/windows/run.sh EXE DEMO_PRINT_SERVER [HOSTILE_SERVER]
# HOSTILE_SERVER (tests/hostile-server of the Linux build) adds the checks
# of the client's own limits against a misbehaving server.
# The Wine prefix is kept beside EXE (wine-tests/prefix): a fresh one takes
# about ten seconds. Its Wine server is started inside the namespace, since
# sockets live with the Wine server, and is stopped on the way out.
set -euo pipefail

if [[ ${1:-} != --inner ]]; then
  [[ $# -eq 2 || $# -eq 3 ]] || { echo "usage: $0 EXE DEMO_PRINT_SERVER [HOSTILE_SERVER]" >&2; exit 2; }
  exe=$(realpath "$1") server=$(realpath "$2") hostile=""
  [[ $# -eq 3 ]] && hostile=$(realpath "$3")
  for tool in wine tinyproxy python3; do
    command -v "$tool" >/dev/null || { echo "windows tests: $tool is not installed" >&2; exit 1; }
  done
  work=$(dirname "$exe")/wine-tests
  mkdir -p "$work"
  # The fixed DNS name under the registry's search domain and a second name
  # for the print server, so the proxy (127.0.0.1) never has the target's name.
  printf '127.0.0.1 localhost printers.test rpc.zk-printer-discovery.xn--bro-hoa.test rpc.zk-printer-discovery.corp.example\n::1 localhost\n' \
    >"$work/hosts"
  here=$(cd "$(dirname "$0")" && pwd)
  exec "$here/../../scripts/in-netns" --hosts "$work/hosts" -- \
    bash "$here/run.sh" --inner "$exe" "$server" "$work" "$here/../.." "$hostile"
fi

exe=$2 server=$3 work=$4 source=$5 hostile=${6:-}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY DISPLAY
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
cd "$work"
rm -rf run && mkdir run && cd run

pids=()
cleanup() {
  timeout 20 "$wineserver" -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n ${printer_ns:-} ]]; then ip netns del "$printer_ns" 2>/dev/null || true; fi
}
trap cleanup EXIT

failures=0
passes=0
pass() { echo "ok   $*"; passes=$((passes + 1)); }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
has() { grep -qF -- "$2" "$1"; }
count() { grep -cF -- "$2" "$1" || true; }
no_cr() { ! grep -q $'\r' "$1"; }
not_in() {  # not_in FILE TEXT...: none of the texts is in the file
  local file=$1; shift
  for text; do ! grep -qF -- "$text" "$file" || return 1; done
}

# Runs the program; its exit code goes to $rc.
run() {
  rc=0
  timeout 90 wine "$exe" "$@" </dev/null >stdout.txt 2>&1 || rc=$?
}

wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# --- the prefix (made once, inside the namespace)
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "making the Wine prefix"
  timeout 180 wine wineboot -i >/dev/null 2>&1
  # Let the new prefix's start-up work finish and its server end before the
  # cases start a server of their own.
  timeout 120 "$wineserver" -w
fi

# --- the servers
"$server" --address 127.0.0.1 --port 9164 --printers "$source/tools/demo-print-server/printers.json" \
  >server.log 2>&1 &
pids+=($!)
cat >tinyproxy.conf <<CONF
Port 8888
Listen 127.0.0.1
Timeout 10
MaxClients 100
Allow 127.0.0.1
LogLevel Connect
LogFile "$PWD/tinyproxy.log"
CONF
tinyproxy -d -c tinyproxy.conf >tinyproxy.out 2>&1 &
pids+=($!)
mkdir pac
echo 'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:8888"; }' >pac/proxy.pac
echo 'function FindProxyForURL(url, host) { return "DIRECT"; }' >pac/direct.pac
python3 -m http.server 8080 --bind 127.0.0.1 --directory pac >pac.log 2>&1 &
pids+=($!)
wait_for_port 9164 && wait_for_port 8888 && wait_for_port 8080

# Wine starts its server with the first call; this one is inside the namespace.
timeout 60 wine reg query 'HKCU\Software' >/dev/null 2>&1

# --- the user's proxy: Wine reads it from DefaultConnectionSettings, a
# binary value: 0x46, a counter, flags (1 direct, 2 static proxy, 4 PAC URL),
# then the proxy, bypass and PAC texts, each after its 32-bit length.
dword() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
text() { dword "${#1}"; printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
set_proxy() {  # set_proxy FLAGS PROXY PAC_URL
  local data
  data=$(dword 0x46)$(dword 1)$(dword "$1")$(text "$2")$(text "")$(text "$3")$(dword 0)$(dword 0)
  timeout 60 wine reg add \
    'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
    /v DefaultConnectionSettings /t REG_BINARY /d "$data" /f >/dev/null 2>&1
}
tunnels() { count tinyproxy.log "CONNECT printers.test:9164"; }

# --- command line
run -h
check "-h ends with exit code 2" test "$rc" -eq 2

# --- getURL, direct
set_proxy 1 "" ""
run -command getURL -serverName printers.test:9164 -printer Plotter -user demo -pass demo \
  -out url.out -err url.err -logFile url.log -zklog.level dev
check "getURL direct: exit code 0" test "$rc" -eq 0
check "getURL direct: the URL in the output file" \
  test "$(cat url.out)" = "ipps://printers.test:9164/printers/Plotter"
check "getURL direct: no proxy" has url.log "SUPPORT: No windows proxy is set"
check "getURL direct: log file without CR" no_cr url.log

# An earlier, longer output file is replaced whole, with nothing left beside
# it; a device cannot be replaced and is written in place.
printf '%0200d' 0 >url.out
run -command getURL -serverName printers.test:9164 -printer Plotter -user demo -pass demo \
  -out url.out -err url.err -logFile url2.log
check "getURL over an earlier file: replaced whole" \
  test "$(cat url.out)" = "ipps://printers.test:9164/printers/Plotter"
check "getURL: no temporary file left" test -z "$(ls -A | grep '^\.' || true)"
run -command getURL -serverName printers.test:9164 -printer Plotter -user demo -pass demo \
  -out NUL -err url.err -logFile device.log
check "getURL into the NUL device: exit code 0" test "$rc" -eq 0

run -command getURL -serverName printers.test:9164 -printer Plotter -user demo -pass wrong \
  -out denied.out -err denied.err -logFile denied.log
check "getURL refused: exit code 10" test "$rc" -eq 10
check "getURL refused: the server's message in the error file" \
  has denied.err "The user name or password is incorrect."

# Text outside ASCII on the command line: a printer name reaches the server
# as its UTF-8 bytes, escaped, and a file name names the file it spells.
run -command getURL -serverName printers.test:9164 -printer "Büro 1" -user demo -pass demo \
  -out buero.out -err buero.err -logFile buero.log
check "getURL, a printer name outside ASCII: sent as UTF-8" has server.log "printerName=B%C3%BCro+1&"
run -command getURL -serverName printers.test:9164 -printer Plotter -user demo -pass demo \
  -out "Ausgabe-ü.out" -err buero.err -logFile buero2.log
check "getURL, a file name outside ASCII: that file written" \
  test "$(cat "Ausgabe-ü.out")" = "ipps://printers.test:9164/printers/Plotter"

# --- static proxy through tinyproxy
set_proxy 2 "127.0.0.1:8888" ""
before=$(tunnels)
run -command getURL -serverName printers.test:9164 -printer Plotter -user demo -pass demo \
  -out proxied.out -err proxied.err -logFile proxied.log -zklog.level dev
check "getURL via static proxy: exit code 0" test "$rc" -eq 0
check "getURL via static proxy: the URL" \
  test "$(cat proxied.out)" = "ipps://printers.test:9164/printers/Plotter"
check "getURL via static proxy: proxy detected" \
  has proxied.log 'detected proxy settings "http://127.0.0.1:8888", will use proxy'
check "getURL via static proxy: tunnelled by tinyproxy" test "$(tunnels)" -gt "$before"

before=$(tunnels)
run -hardcodedServer printers.test:9164 -out printers.out -logFile list.log -zklog.level dev
check "listPrinters -hardcodedServer: exit code 0" test "$rc" -eq 0
check "listPrinters: output file starts with the byte-order mark" \
  test "$(head -c 3 printers.out | od -An -tx1 | tr -d ' ')" = efbbbf
check "listPrinters: three lines per printer" test "$(grep -c "" printers.out)" -eq 12
check "listPrinters: output file without CR" no_cr printers.out
check "listPrinters: a printer" has printers.out "Floor 1 Mono"
check "listPrinters: asked through the proxy too" test "$(tunnels)" -gt "$before"

# The proxy password never reaches the log, not even from an address that
# does not parse (a bad port, an "@" in the password) or names no host.
for case in "bad port|bob:pw9Secret@127.0.0.1:99999" "@ in the password|bob:pw9@Secret@127.0.0.1:8888" \
  "no host|bob:pw9Secret@:8888"; do
  name=${case%%|*}
  set_proxy 2 "${case#*|}" ""
  run -command getURL -serverName printers.test:9164 -printer Plotter -user demo -pass demo \
    -out secret.out -err secret.err -logFile secret.log -zklog.level dev
  check "proxy password, $name: exit code 0 through the direct client" test "$rc" -eq 0
  check "proxy password, $name: not in the log" not_in secret.log "pw9" "Secret"
  check "proxy password, $name: shown as xxxxx" has secret.log "bob:xxxxx@"
done

# --- redirects, followed by the client itself
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=redirect -days 1 \
  -keyout redirect.key -out redirect.crt >/dev/null 2>&1
python3 "$source/tests/windows/redirect_server.py" 9443 redirect.crt redirect.key \
  "https://printers.test:9164" >redirect.log 2>&1 &
pids+=($!)
wait_for_port 9443
set_proxy 1 "" ""
run -hardcodedServer 127.0.0.1:9443 -out redirected.out -logFile redirected.log -zklog.level dev
check "redirect: exit code 0" test "$rc" -eq 0
check "redirect: the target's printers" has redirected.out "Floor 1 Mono"
run -command getURL -serverName 127.0.0.1:9443 -printer Plotter -user demo -pass demo \
  -out other.out -err other.err -logFile other.log
check "redirect to another host: the credentials stay behind" \
  has other.err "The user name or password is incorrect."
run -command getURL -serverName 127.0.0.1:9443 -printer Loop -user demo -pass demo \
  -out loop.out -err loop.err -logFile loop.log
check "redirect loop: exit code 17" test "$rc" -eq 17
check "redirect loop: stopped at the tenth redirect" has loop.log "stopped after 10 redirects"
# The first request and nine to /loop: the tenth redirect is not followed.
check "redirect loop: ten requests" test "$(grep -c '^GET /loop' redirect.log)" -eq 9

# The one 30-s limit covers the body too: WinHTTP's own time-outs would not
# stop a body that arrives a byte a second.
started=$SECONDS
run -command getURL -serverName 127.0.0.1:9443 -printer Slow -user demo -pass demo \
  -out slow.out -err slow.err -logFile slow.log
check "slow body: exit code 19" test "$rc" -eq 19
check "slow body: the time limit named" has slow.log "time limit of 30000 ms exceeded"
check "slow body: given up after 30 s" test $((SECONDS - started)) -lt 45
check "slow body: no URL written" test ! -s slow.out

# --- proxy auto-configuration scripts, evaluated by WinHTTP
set_proxy 4 "" "http://127.0.0.1:8080/proxy.pac"
before=$(tunnels)
run -command getURL -serverName printers.test:9164 -printer Plotter -user demo -pass demo \
  -out pac.out -err pac.err -logFile pac.log -zklog.level dev
check "PAC proxy: exit code 0" test "$rc" -eq 0
check "PAC proxy: proxy detected" \
  has pac.log 'detected proxy settings "http://127.0.0.1:8888", will use proxy'
check "PAC proxy: tunnelled by tinyproxy" test "$(tunnels)" -gt "$before"

set_proxy 4 "" "http://127.0.0.1:8080/direct.pac"
run -command getURL -serverName printers.test:9164 -printer Plotter -user demo -pass demo \
  -out direct.out -err direct.err -logFile direct.log
check "PAC DIRECT: exit code 0" test "$rc" -eq 0
check "PAC DIRECT: no proxy" has direct.log "SUPPORT: No windows proxy is set"

set_proxy 4 "" "http://127.0.0.1:8081/missing.pac"
run -command getURL -serverName printers.test:9164 -printer Plotter -user demo -pass demo \
  -out nopac.out -err nopac.err -logFile nopac.log
check "PAC not fetched: exit code 0 through the direct client" test "$rc" -eq 0
check "PAC not fetched: the WinHTTP code logged" \
  grep -qE '^ERROR: Failed to detect windows proxy settings winapi error #12[0-9]{3} ' nopac.log

# --- registry values and adapters -> search domains; ipconfig at DEV. The
# proxy script stays set: every candidate of the fan-out asks WinHTTP for it
# at the same moment, and Wine fails some of those lookups (1003), which must
# only cost that candidate its proxied client.
set_proxy 4 "" "http://127.0.0.1:8080/proxy.pac"
tcpip='HKLM\SYSTEM\CurrentControlSet\services\Tcpip\Parameters'
timeout 60 wine reg add "$tcpip" /v SearchList /t REG_SZ /d "corp.example,lab.example" /f >/dev/null 2>&1
timeout 60 wine reg add "$tcpip" /v DhcpDomain /t REG_MULTI_SZ /d "multi.example" /f >/dev/null 2>&1
timeout 60 wine reg delete 'HKLM\SOFTWARE\Policies\Microsoft\Windows NT\DNSClient' /f >/dev/null 2>&1 || true
run -out domains.out -logFile domains.log -zklog.level dev
check "search domains: exit code 0" test "$rc" -eq 0
check "search domains: the fan-out's clients asked the proxy script" \
  has domains.log 'detected proxy settings "http://127.0.0.1:8888", will use proxy'
check "search domains: both registry domains found" \
  grep -qE '^DEV: found search domains :.*"corp\.example".*"lab\.example"|^DEV: found search domains :.*"lab\.example".*"corp\.example"' domains.log
check "search domains: REG_MULTI_SZ refused" \
  has domains.log 'DhcpDomain. error: unexpected key value type'
check "search domains: absent policy key, once per value" test \
  "$(count domains.log 'SUPPORT: failed to lookup registry key SOFTWARE\Policies\Microsoft\Windows NT\DNSClient, error : ')" -eq 4
check "search domains: the fixed name under corp.example answered" \
  has domains.out "rpc.zk-printer-discovery.corp.example:9164"
check "ipconfig /all logged at DEV" grep -q '^DEV: IPConfig out put:$' domains.log
check "ipconfig /all output in the log" has domains.log "IPv4 address"

# --- a non-ASCII search domain: its fixed name goes to the resolver in
# A-label form (the hosts file knows only that form), the log and the output
# keep the name as the registry gives it.
LC_ALL=C.UTF-8 timeout 60 wine reg add "$tcpip" /v SearchList /t REG_SZ /d "büro.test" /f \
  >/dev/null 2>&1
set_proxy 1 "" ""
run -out idn.out -logFile idn.log -zklog.level dev
check "non-ASCII search domain: exit code 0" test "$rc" -eq 0
check "non-ASCII search domain: its fixed name answered" \
  has idn.out "rpc.zk-printer-discovery.büro.test:9164"

# --- mDNS: a responder announces a second print server; no search domain
# leads anywhere now, so the run collects until the network is quiet.
timeout 60 wine reg add "$tcpip" /v SearchList /t REG_SZ /d "none.example" /f >/dev/null 2>&1
set_proxy 1 "" ""
mkdir mdns
echo '[{"name": "Announced", "description": "found by mDNS"}]' >mdns/printers.json
"$server" --address 127.0.0.1 --port 9165 --printers mdns/printers.json >mdns/server.log 2>&1 &
pids+=($!)
python3 "$source/tests/windows/mdns_responder.py" 9165 >mdns/responder.log 2>&1 &
pids+=($!)
wait_for_port 9165
for _ in $(seq 50); do has mdns/responder.log responding && break; sleep 0.1; done
run -out mdns.out -logFile mdns.log -zklog.level dev
check "mDNS: exit code 0" test "$rc" -eq 0
check "mDNS: no search domain answered" grep -q '"none.example"' mdns.log
check "mDNS: the announced instance taken" has mdns.log "DEV: found a good mdns record"
check "mDNS: the announced server's printers" has mdns.out "Announced"
check "mDNS: under its announced address" has mdns.out "127.0.0.1:9165"

# A responder that answers the service's question with the PTR record alone:
# the program asks about the instance, and the answer to that is enough.
echo '[{"name": "Resolved", "description": "found by asking about the instance"}]' \
  >mdns/resolved.json
"$server" --address 127.0.0.1 --port 9166 --printers mdns/resolved.json >mdns/server2.log 2>&1 &
pids+=($!)
python3 "$source/tests/windows/mdns_responder.py" 9166 --ptr-only --instance "Wine Resolved" \
  >mdns/responder2.log 2>&1 &
pids+=($!)
wait_for_port 9166
for _ in $(seq 50); do has mdns/responder2.log responding && break; sleep 0.1; done
run -out mdns2.out -logFile mdns2.log -zklog.level dev
check "mDNS, PTR alone: exit code 0" test "$rc" -eq 0
check "mDNS, PTR alone: the instance asked about" has mdns/responder2.log "question about the instance"
check "mDNS, PTR alone: the resolved server's printers" has mdns2.out "Resolved"
check "mDNS, PTR alone: under its address" has mdns2.out "127.0.0.1:9166"

# A responder whose datagrams carry a TTL of 1, as no responder sends them
# (a router forwarded them, or someone posing as one): not believed, and
# counted in the run's DEV line.
echo '[{"name": "Forwarded", "description": "announced with a TTL of 1"}]' >mdns/forwarded.json
"$server" --address 127.0.0.1 --port 9168 --printers mdns/forwarded.json >mdns/server4.log 2>&1 &
pids+=($!)
python3 "$source/tests/windows/mdns_responder.py" 9168 --instance "Wine Forwarded" --ttl 1 \
  >mdns/responder4.log 2>&1 &
pids+=($!)
wait_for_port 9168
for _ in $(seq 50); do has mdns/responder4.log responding && break; sleep 0.1; done
run -out mdns4.out -logFile mdns4.log -zklog.level dev
check "mDNS, TTL 1: exit code 0 (the other responders' servers)" test "$rc" -eq 0
check "mDNS, TTL 1: the server not listed" not_in mdns4.out "Forwarded"
check "mDNS, TTL 1: counted as not believed" has mdns4.log "with a hop limit below 255"

# A print server on a second link, in a network namespace of its own, whose
# responder only answers questions; the multicast route points at the first
# link (loopback). The program must ask on every link to find it.
printer_ns=pdwine$$
ip netns add "$printer_ns"
ip link add pdwine0 type veth peer name pdwine1 netns "$printer_ns"
ip addr add 10.63.0.1/24 dev pdwine0
ip link set pdwine0 up multicast on
ip netns exec "$printer_ns" ip link set lo up
ip netns exec "$printer_ns" ip addr add 10.63.0.2/24 dev pdwine1
ip netns exec "$printer_ns" ip link set pdwine1 up multicast on
ip netns exec "$printer_ns" ip route add 224.0.0.0/4 dev pdwine1
echo '[{"name": "Second link", "description": "found by asking on every link"}]' \
  >mdns/second-link.json
ip netns exec "$printer_ns" "$server" --address 10.63.0.2 --port 9167 \
  --printers mdns/second-link.json >mdns/server3.log 2>&1 &
pids+=($!)
ip netns exec "$printer_ns" python3 "$source/tests/windows/mdns_responder.py" 9167 --ptr-only \
  --instance "Wine Second Link" --address 10.63.0.2 >mdns/responder3.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/10.63.0.2/9167) 2>/dev/null && break; sleep 0.1; done
for _ in $(seq 50); do has mdns/responder3.log responding && break; sleep 0.1; done
run -out mdns3.out -logFile mdns3.log -zklog.level dev
check "mDNS, second link: exit code 0" test "$rc" -eq 0
check "mDNS, second link: asked there" has mdns/responder3.log "query from"
check "mDNS, second link: the server's printers" has mdns3.out "Second link"
check "mDNS, second link: under its address" has mdns3.out "10.63.0.2:9167"

# --- DNS-SD: the browse asks a test name server (dnsmasq on the namespace's
# resolver address, serving only these records, no upstream) under the
# search domain. Wine's DnsQuery_W fails every PTR answer with
# DNS_ERROR_BAD_PACKET (9502; docs/dns-sd.md), so this shows the Windows
# program asking, logging the failures and ending its run as usual;
# finding a published server is tested on Linux.
if command -v dnsmasq >/dev/null || [[ -x /usr/sbin/dnsmasq ]]; then
  dnsmasq_bin=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
  cat >dnssd.conf <<CONF
no-resolv
no-hosts
bind-interfaces
listen-address=127.0.0.1
user=root
pid-file=
log-queries
log-facility=$PWD/dnssd-queries.log
local=/example/
ptr-record=b._dns-sd._udp.none.example,sites.example
ptr-record=_vantrels._tcp.none.example,Wine._vantrels._tcp.none.example
srv-host=Wine._vantrels._tcp.none.example,localhost,9165,0,0
txt-record=Wine._vantrels._tcp.none.example,txtvers=1
CONF
  "$dnsmasq_bin" --keep-in-foreground --conf-file="$PWD/dnssd.conf" >dnssd-dnsmasq.out 2>&1 &
  dnsmasq_pid=$!
  pids+=($dnsmasq_pid)
  for _ in $(seq 50); do [[ -f dnssd-queries.log ]] && has dnssd-queries.log "started, version" && break; sleep 0.1; done
  started=$SECONDS
  run -out dnssd.out -logFile dnssd.log -zklog.level dev
  check "DNS-SD: exit code 0" test "$rc" -eq 0
  check "DNS-SD: the search domain's instances asked" \
    has dnssd-queries.log "query[PTR] _vantrels._tcp.none.example from"
  check "DNS-SD: its browse domains asked" has dnssd-queries.log "query[PTR] lb._dns-sd._udp.none.example from"
  check "DNS-SD: Wine's failed PTR answer logged with DnsQuery_W's code" \
    grep -q '^DEV: DNS-SD query for "_vantrels._tcp.none.example." PTR failed: DnsQuery_W: ' dnssd.log
  check "DNS-SD: the browse ended" grep -q '^DEV: DNS-SD browse done: ' dnssd.log
  check "DNS-SD: the run in its usual time" test $((SECONDS - started)) -lt 25
  kill "$dnsmasq_pid" 2>/dev/null || true
else
  fail "DNS-SD: dnsmasq is not installed (dnsmasq-base)"
fi

# --- the client's own limits, against servers that misbehave on purpose
if [[ -n $hostile ]]; then
  "$hostile" big-body --port 9170 >hostile-big.log 2>&1 &
  pids+=($!)
  "$hostile" unwanted-body --port 9171 >hostile-unwanted.log 2>&1 &
  pids+=($!)
  wait_for_port 9170 && wait_for_port 9171
  set_proxy 1 "" ""
  started=$SECONDS
  run -command getURL -serverName 127.0.0.1:9170 -printer P -user u -pass p \
    -out big.out -logFile big.log -zklog.level dev
  check "endless URL body: exit code 19" test "$rc" -eq 19
  check "endless URL body: stopped at its bound" has big.log "body exceeds the limit of 16777216 bytes"
  check "endless URL body: at once" test $((SECONDS - started)) -lt 20
  check "endless URL body: no URL written" test ! -e big.out
  started=$SECONDS
  run -command getURL -serverName 127.0.0.1:9171 -printer P -user u -pass p \
    -out unwanted.out -logFile unwanted.log -zklog.level dev
  check "endless error body: exit code 18" test "$rc" -eq 18
  check "endless error body: not read" test $((SECONDS - started)) -lt 20
fi

echo "windows: $passes passed, $failures failed"
if [[ $failures -ne 0 ]]; then
  echo "(files in $PWD)"
  exit 1
fi
