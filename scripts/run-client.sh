#!/usr/bin/env bash
# Starts the client in ~/Wrenfield (made if missing), the folder it keeps its settings in.
# Where there is a display the client simply opens there. Where there is none it runs on a
# virtual X display (Xvfb) shown by a VNC server that listens on loopback only; one line tells
# how to reach it, and both servers stop when the client ends.
#   usage: run-client.sh /absolute/path/to/wrenfield
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=${1:-}
if [ -z "$client" ] || [ ! -x "$client" ]; then
  echo "run-client: no client to start at '${client}'" >&2
  exit 1
fi
if [ -z "${HOME:-}" ]; then
  echo "run-client: HOME is not set, so there is no folder Wrenfield to start in" >&2
  exit 1
fi
mkdir -p "$HOME/Wrenfield"
cd "$HOME/Wrenfield"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$client"
fi

# shellcheck source=scripts/virtual-display.sh
. "$here/virtual-display.sh"
require_tools run-client Xvfb x11vnc xauth mcookie mkfifo
make_work_folder
start_virtual_display "$work" || exit 1

# Loopback only, and a fresh password, so that other users of this machine cannot look in. The
# password never stands on a command line, where anyone can read it: printf is the shell's own,
# and the file, private in the private work folder, is removed once x11vnc has read it.
password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | cut -c 1-8)
(umask 077 && printf '%s\n' "$password" >"$work/vnc.pass")
# x11vnc takes the first free port from 5900 up and says which on its standard output.
x11vnc -display "$DISPLAY" -auth "$XAUTHORITY" -localhost -forever -shared \
  -passwdfile "rm:$work/vnc.pass" -quiet >"$work/vnc.out" 2>"$work/vnc.log" &
vnc_pid=$!
stop_pids=$vnc_pid
port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/^PORT=\([0-9][0-9]*\)$/\1/p' "$work/vnc.out" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$vnc_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "run-client: the VNC server did not start ($(tail -n 3 "$work/vnc.log"))" >&2
  exit 1
fi

echo "Wrenfield runs on a virtual display: ssh -L 5900:localhost:$port $(hostname -f 2>/dev/null || hostname), then point a VNC viewer at localhost:5900 (password $password)"
status=0
QT_QPA_PLATFORM=xcb "$client" || status=$?
exit "$status"
