#!/usr/bin/env bash
# Starts the client in ~/Wrenfield (made if missing), the folder it keeps its settings in.
# Where there is a display the client simply opens there. Where there is none it runs on a
# virtual X display (Xvfb) shown by a VNC server that listens on loopback only; one line tells
# how to reach it, and both servers stop when the client ends.
#   usage: run-client.sh /absolute/path/to/wrenfield
set -euo pipefail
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

for tool in Xvfb x11vnc xauth mcookie; do
  command -v "$tool" >/dev/null || { echo "run-client: $tool is missing (make deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=""
vnc_pid=""
stop() {
  local status=$?
  set +e
  for pid in $vnc_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
  exit "$status"
}
trap stop EXIT
trap 'exit 130' INT TERM HUP

# Only holders of this cookie may talk to the virtual display.
export XAUTHORITY=$work/Xauthority
touch "$XAUTHORITY"
chmod 600 "$XAUTHORITY"

# The first free display from :90 up. Xvfb tells on a pipe when it is ready, or exits when the
# number was taken after all; then the next one is tried.
display=""
for number in $(seq 90 189); do
  if [ -e "/tmp/.X${number}-lock" ] || [ -e "/tmp/.X11-unix/X${number}" ]; then continue; fi
  xauth -q add ":$number" MIT-MAGIC-COOKIE-1 "$(mcookie)"
  rm -f "$work/ready"
  mkfifo "$work/ready"
  Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp -auth "$XAUTHORITY" -displayfd 3 \
    3>"$work/ready" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  if read -r -t 20 ready <"$work/ready" && [ "$ready" = "$number" ]; then
    display=":$number"
    break
  fi
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
  xauth -q remove ":$number"
done
if [ -z "$display" ]; then
  echo "run-client: could not start a virtual display (Xvfb log: $(tail -n 3 "$work/xvfb.log" 2>/dev/null))" >&2
  exit 1
fi
export DISPLAY=$display

# x11vnc takes the first free port from 5900 up and says which on its standard output.
x11vnc -display "$DISPLAY" -auth "$XAUTHORITY" -localhost -forever -shared -nopw -quiet \
  >"$work/vnc.out" 2>"$work/vnc.log" &
vnc_pid=$!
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

echo "Wrenfield runs on a virtual display: ssh -L 5900:localhost:$port $(hostname -f 2>/dev/null || hostname), then point a VNC viewer at localhost:5900"
status=0
QT_QPA_PLATFORM=xcb "$client" || status=$?
exit "$status"
