#!/usr/bin/env bash
# The Windows agent end to end under Wine: quor-host-console.exe with Wine's X display on a
# private Xvfb, the development signaling server on 127.0.0.1 and headless Chromium as the
# phone. Everything runs in a network namespace of the test's own (loopback and one private
# address, 10.99.0.1), so the ICE traffic never reaches the machine's own interfaces.
#   scripts/build-windows quor-host-console ffmpeg_standin && scripts/build quor-signal-dev &&
#   unshare -n tests/windows/agent_under_wine.sh build build-win
# scripts/test-windows runs it after the backend's tests.
# Checks, in order: a missing ffmpeg is fetched from the server, each failure logged and
# retried; the agent started before its server logs the refused connection and retries; it
# writes its log and connects ("signal connected"); a second agent for the same device finds
# the named mutex taken; a phone's offer that is no SDP gets an error line and changes
# nothing; a real offer is answered with the data channels up and the host information
# received; a pointer move from the phone lands on Wine's X display through SendInput; the
# clipboard carries a text from the phone to the X display and one back; the capture, whose
# encoder runs fail (the stand-in for the Windows ffmpeg this machine lacks fails after a
# few seconds), logs each failure and starts again after a pause; the agent's key check
# passes on Wine's display; the touch check, with no touch there, fails as it should; and
# the agent is still running after all of it.
# Prints "wine agent: N passed, N failed".
set -euo pipefail
linux_build="$(cd "$1" && pwd)"
win_build="$(cd "$2" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
secret=wine-phone-secret
device=wine-pc
screen_w=1280
screen_h=720
# Generous: Wine's first start, the encoder probes and Chromium are slow on a busy machine.
wait_long=240

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

source "$here/wine_server_dir.sh"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/quor-wine-agent.XXXXXX")"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  WINEPREFIX="$tmp/prefix" "$wineserver" -k >/dev/null 2>&1 || true
  WINEPREFIX="$tmp/prefix" "$wineserver" -w >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  remove_wine_server_dir "$tmp/prefix"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 143" TERM INT

# Waits up to $1 seconds for a line matching the fixed text $3 in the file $2.
wait_for() {
  local until=$((SECONDS + $1))
  while ((SECONDS < until)); do
    if [[ -f "$2" ]] && grep -qF -- "$3" "$2"; then return 0; fi
    sleep 0.5
  done
  return 1
}

# The Windows path of a file here (Wine shows the root folder as drive Z:).
winpath() { echo "Z:${1//\//\\}"; }

# The private network: loopback up, one veth pair with a private address and a route.
ip link set lo up
ip link add qa type veth peer name qb
ip addr add 10.99.0.1/24 dev qa
ip link set qa up
ip link set qb up
ip route add default via 10.99.0.2 dev qa

# Wine's X display.
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 "${screen_w}x${screen_h}x24" -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 display_number <&"$displayfd" || display_number=""
if [[ -z "$display_number" ]]; then
  echo "wine agent: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$display_number"
export WINEPREFIX="$tmp/prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winebrowser.exe="
export HOME="$tmp"
"$wine" wineboot --init >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
agent_exe="$win_build/bin/quor-host-console.exe"
mkdir -p "$tmp/pc" "$tmp/nopc" "$tmp/web"

# 1. A missing ffmpeg: start-up fetches the video component from the server named in the
# configuration; with no server there yet, each failed attempt is logged and tried again.
cat >"$tmp/nopc/quor-host.json" <<EOF
{"signal": "ws://127.0.0.1:$port", "token": "$token", "deviceId": "$device-2", "deviceName": "Wine PC",
 "ffmpeg": "C:\\\\no-such-folder\\\\ffmpeg.exe", "encoder": "x264"}
EOF
"$wine" "$agent_exe" -config "$(winpath "$tmp/nopc/quor-host.json")" >"$tmp/nopc/out.txt" 2>&1 &
nopc_pid=$!
pids+=("$nopc_pid")
if wait_for "$wait_long" "$tmp/nopc/out.txt" "ffmpeg: the video component could not be fetched (attempt 1)" &&
    kill -0 "$nopc_pid" 2>/dev/null; then
  pass "a missing ffmpeg is fetched, and the failure retried: $(grep -m1 'could not be fetched' "$tmp/nopc/out.txt")"
else
  fail "a missing ffmpeg; output:"
  cat "$tmp/nopc/out.txt"
fi
kill "$nopc_pid" 2>/dev/null || true

# 2. The agent with the stand-in for ffmpeg (tests/windows/ffmpeg_standin.cpp): its probes
# pass, and each capture run fails after a few seconds.
cat >"$tmp/pc/quor-host.json" <<EOF
{"signal": "ws://127.0.0.1:$port", "token": "$token", "deviceId": "$device", "deviceName": "Wine PC",
 "ffmpeg": "$(winpath "$win_build/bin/ffmpeg_standin.exe" | sed 's/\\/\\\\/g')", "encoder": "x264",
 "clipboard": true}
EOF
QUOR_STUN_SERVER=127.0.0.1:9 "$wine" "$agent_exe" -config "$(winpath "$tmp/pc/quor-host.json")" \
  >"$tmp/pc/out.txt" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")

# Before the server listens: the refused connection is logged and retried.
if wait_for "$wait_long" "$tmp/pc/out.txt" "signal connect failed"; then
  pass "refused server: $(grep -m1 'signal connect failed' "$tmp/pc/out.txt")"
else
  fail "no error line for the refused server"
fi

cp "$root"/tools/phone/* "$tmp/web/"
cp "$here/pages/wine_phone.html" "$tmp/web/"
echo '{"iceServers": [], "turn": false}' >"$tmp/ice.json"
"$linux_build/bin/quor-signal-dev" -addr "127.0.0.1:$port" -token "$token" -phone-secret "$secret" \
  -static "$tmp/web" -ice-file "$tmp/ice.json" -measure-file "$tmp/reports.jsonl" >"$tmp/server.log" 2>&1 &
pids+=($!)

if wait_for "$wait_long" "$tmp/pc/out.txt" "signal connected"; then
  pass "the agent connected to the dev server"
else
  fail "the agent never connected"
fi
if wait_for 30 "$tmp/pc/quor-host.log" "signal connected"; then
  pass "the agent writes its log beside its configuration"
else
  fail "no quor-host.log with the connection"
fi

# 3. The named mutex: a second agent for the same server and device stops at once.
status=0
timeout "$wait_long" "$wine" "$agent_exe" -config "$(winpath "$tmp/pc/quor-host.json")" >"$tmp/second.txt" 2>&1 ||
  status=$?
if ((status == 1)) && grep -q 'another quor-host is already running' "$tmp/second.txt"; then
  pass "a second agent finds the named mutex taken"
else
  fail "second agent: status $status, output: $(cat "$tmp/second.txt")"
fi

# 4. The phone.
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$tmp/chromium" \
  "http://127.0.0.1:$port/wine_phone.html?device=$device&secret=$secret" >"$tmp/chromium.log" 2>&1 &
pids+=($!)

if wait_for "$wait_long" "$tmp/reports.jsonl" '"step":"malformed"' &&
    wait_for 60 "$tmp/pc/out.txt" "answer: "; then
  pass "malformed offer: $(grep -m1 'answer: ' "$tmp/pc/out.txt")"
else
  fail "no error line for the malformed offer"
fi
if wait_for "$wait_long" "$tmp/reports.jsonl" '"step":"up"'; then
  pass "the phone's session is up with the data channels and the host information:" \
    "$(grep -m1 '"step":"up"' "$tmp/reports.jsonl" | cut -c1-300)"
else
  fail "the phone's session did not come up: $(cat "$tmp/reports.jsonl" 2>/dev/null)"
fi

# 5. The pointer on Wine's X display.
want_x=$((screen_w / 4))
want_y=$((screen_h * 3 / 4))
moved=""
if wait_for 60 "$tmp/reports.jsonl" '"step":"moved"'; then
  for _ in $(seq 1 20); do
    read -r x y < <(xdotool getmouselocation | sed -E 's/x:([0-9]+) y:([0-9]+).*/\1 \2/')
    if ((x >= want_x - 2 && x <= want_x + 2 && y >= want_y - 2 && y <= want_y + 2)); then
      moved="$x,$y"
      break
    fi
    sleep 0.5
  done
fi
if [[ -n "$moved" ]]; then
  pass "the phone's pointer move landed on the X display at $moved"
else
  fail "the pointer is at $(xdotool getmouselocation 2>&1), not near $want_x,$want_y"
fi

# 6. The clipboard both ways: the phone's text lands on the PC's clipboard, which Wine
# shares with the X display; a text copied on the X display reaches the phone.
got_clip=""
if wait_for 60 "$tmp/reports.jsonl" '"step":"clip-sent"'; then
  for _ in $(seq 1 40); do
    got_clip="$(timeout 5 xclip -o -selection clipboard 2>/dev/null || true)"
    [[ "$got_clip" == "from the Wine phone ✓" ]] && break
    sleep 0.5
  done
fi
if [[ "$got_clip" == "from the Wine phone ✓" ]]; then
  pass "the phone's text is on the PC's clipboard: $got_clip"
else
  fail "the PC's clipboard holds \"$got_clip\", not the phone's text"
fi
printf 'copied on the Wine PC' | timeout 120 xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
pids+=($!)
if wait_for 90 "$tmp/reports.jsonl" '"s":"copied on the Wine PC"'; then
  pass "a text copied on the PC reached the phone: $(grep -m1 '"step":"pc-clip"' "$tmp/reports.jsonl" | tail -c 120)"
else
  fail "the phone never got the PC's clipboard: $(grep '"step":"pc-clip"' "$tmp/reports.jsonl")"
fi

# 7. The capture: each failed encoder run is logged and a new one started after a pause.
restarted=""
for _ in $(seq 1 120); do
  if (($(grep -c 'capture: ffmpeg exited after' "$tmp/pc/out.txt") >= 2 &&
      $(grep -c 'capture: ffmpeg started' "$tmp/pc/out.txt") >= 3)); then
    restarted=yes
    break
  fi
  sleep 1
done
if [[ -n "$restarted" ]]; then
  pass "the capture's failures are logged and retried:"
  grep -E 'capture: ffmpeg (exited|started)' "$tmp/pc/out.txt" | head -n 5 | sed 's/^/    /'
else
  fail "no failed and restarted capture: $(grep 'capture' "$tmp/pc/out.txt" | head -n 5)"
fi

# Runs the agent with the one-shot flag $1 and checks its exit status ($2) and a line of its
# report ($3); $4 names the check. The report is printed either way.
check_report() {
  local status=0
  timeout "$wait_long" "$wine" "$agent_exe" "$1" >"$tmp/report.txt" 2>&1 || status=$?
  if ((status == $2)) && grep -qF -- "$3" "$tmp/report.txt"; then
    pass "$4:"
  else
    fail "$4: status $status, not $2, or no \"$3\":"
  fi
  grep -v '^[0-9/]* [0-9:]* dpi: ' "$tmp/report.txt" | sed 's/^/    /'
}

# 8. The key check: the agent's test window, focused by a click, receives every key of the
# phone's buttons through SendInput as sent.
check_report -keytest 0 'keys arrived as sent; test window focused by a click: true' "the key check under Wine"
# 9. The touch check on a machine without a digitizer (Wine has none and no touch
# injection): it says so, keeps taps as clicks, and fails.
check_report -touchtest 1 'The agent will keep turning taps into clicks on this machine.' \
  "the touch check under Wine finds no touch and fails"

if kill -0 "$agent_pid" 2>/dev/null; then
  pass "the agent is still running"
else
  fail "the agent ended"
fi

if ((failed > 0)); then
  echo "--- agent output"
  tail -n 80 "$tmp/pc/out.txt"
  echo "--- phone reports"
  tail -n 20 "$tmp/reports.jsonl" 2>/dev/null || true
  echo "--- chromium"
  tail -n 20 "$tmp/chromium.log"
fi
echo "wine agent: $passed passed, $failed failed"
((failed == 0))
