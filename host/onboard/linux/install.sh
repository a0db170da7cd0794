#!/bin/sh
# Installs the Halvoran agent from an unpacked package for the person who ran setup.
# Setup runs it as root with the arguments the Windows package's script takes:
#   install-quor.sh -Signal <wss://...> -DeviceName <name> -TokenFile <file>
#                   [-Files $false -Audio $false] [-SkipPower] [-FFmpegLater]
# Like the Windows script it takes [switch]$FFmpegLater: the agent uses the system's
# ffmpeg, or fetches its own once it runs, so setup never has to stage one.
#
# What it leaves: /opt/quor-remote/quor-host (and quor-host-console), its configuration
# quor-host.json (mode 0600, owned by that person, who owns the folder too, since the
# agent keeps its logs and state beside its configuration and updates itself in place),
# and an autostart entry that starts the agent when that person signs in to the desktop.
# HALVORAN_SETUP_ROOT, when set, is a folder everything is installed under instead of
# "/"; nothing is started then, since that is not the running system.
# Every failure prints "INSTALL FAILED: <why>" and exits 1, leaving what was there before.
set -u

fail() {
  echo "INSTALL FAILED: $*"
  exit 1
}

signal="" name="" tokenfile="" files=true power=true later=false
while [ $# -gt 0 ]; do
  case "$1" in
    -Signal) [ $# -ge 2 ] || fail "-Signal needs a value"; signal="$2"; shift 2 ;;
    -DeviceName) [ $# -ge 2 ] || fail "-DeviceName needs a value"; name="$2"; shift 2 ;;
    -TokenFile) [ $# -ge 2 ] || fail "-TokenFile needs a value"; tokenfile="$2"; shift 2 ;;
    -Files) [ $# -ge 2 ] || fail "-Files needs a value"; [ "$2" = '$false' ] && files=false; shift 2 ;;
    -Audio) [ $# -ge 2 ] || fail "-Audio needs a value"; shift 2 ;;
    -SkipPower) power=false; shift ;;
    -FFmpegLater) later=true; shift ;;
    *) fail "unknown argument $1" ;;
  esac
done
[ -n "$signal" ] || fail "no -Signal"
[ -n "$name" ] || fail "no -DeviceName"
[ -n "$tokenfile" ] || fail "no -TokenFile"
[ "$(id -u)" -eq 0 ] || fail "the install needs root"
[ -r "$tokenfile" ] || fail "cannot read the credential file"
token=$(tr -d ' \r\n\t' < "$tokenfile")
[ -n "$token" ] || fail "the credential file is empty"

package=$(cd "$(dirname "$0")/.." && pwd) || fail "cannot find the package"
[ -f "$package/host/quor-host" ] || fail "the package has no host/quor-host"

# The person the agent runs for: who ran setup through sudo or pkexec, else root.
user=""
if [ -n "${SUDO_USER:-}" ]; then
  user="$SUDO_USER"
elif [ -n "${PKEXEC_UID:-}" ]; then
  user=$(getent passwd "$PKEXEC_UID" | cut -d: -f1)
fi
[ -n "$user" ] || user=root
group=$(id -gn "$user" 2>/dev/null) || fail "unknown user $user"

root="${HALVORAN_SETUP_ROOT:-}"
dir="$root/opt/quor-remote"
autostart="$root/etc/xdg/autostart"
ffmpeg=$(command -v ffmpeg || echo /usr/bin/ffmpeg)

mkdir -p "$dir" "$autostart" || fail "cannot create $dir"
chown "$user:$group" "$dir" && chmod 0755 "$dir" || fail "cannot set the owner of $dir"
for p in quor-host quor-host-console; do
  [ -f "$package/host/$p" ] || continue
  install -m 0755 "$package/host/$p" "$dir/$p.new" && mv -f "$dir/$p.new" "$dir/$p" || fail "cannot install $p"
done

# JSON strings: the values were checked by setup (no quotes or control characters); a
# backslash is the one character left to escape.
json() { printf '%s' "$1" | sed 's/\\/\\\\/g'; }
config="$dir/quor-host.json"
umask 077
{
  printf '{\n'
  printf '  "signal": "%s",\n' "$(json "$signal")"
  printf '  "token": "%s",\n' "$(json "$token")"
  printf '  "deviceName": "%s",\n' "$(json "$name")"
  printf '  "ffmpeg": "%s",\n' "$(json "$ffmpeg")"
  printf '  "files": %s,\n  "audio": %s,\n  "clipboard": true\n' "$files" "$files"
  printf '}\n'
} > "$config.new" || fail "cannot write $config"
chown "$user:$group" "$config.new" && chmod 0600 "$config.new" && mv -f "$config.new" "$config" ||
  fail "cannot install $config"
umask 022

entry="$autostart/quor-remote-host.desktop"
cat > "$entry.new" <<DESKTOP || fail "cannot write $entry"
[Desktop Entry]
Type=Application
Name=quor-remote-host
Comment=Halvoran remote support agent
Exec=$dir/quor-host -config $config
NoDisplay=true
X-GNOME-Autostart-enabled=true
DESKTOP
chmod 0644 "$entry.new" && mv -f "$entry.new" "$entry" || fail "cannot install $entry"

echo "installed the agent in $dir for $user, as \"$name\""
[ "$power" = true ] && echo "power settings: left to the desktop's own settings on Linux"
[ "$later" = true ] && [ ! -x "$ffmpeg" ] && echo "ffmpeg: not found at $ffmpeg; the agent fetches its own"

# Start it now for a person signed in to this display (not for another root).
if [ -z "$root" ] && [ -n "${DISPLAY:-}" ]; then
  if [ "$user" = root ]; then
    setsid "$dir/quor-host" -config "$config" >/dev/null 2>&1 < /dev/null &
  else
    runuser -u "$user" -- env DISPLAY="$DISPLAY" setsid "$dir/quor-host" -config "$config" >/dev/null 2>&1 < /dev/null &
  fi
  echo "started the agent on $DISPLAY"
fi
exit 0
