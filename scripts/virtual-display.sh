# shellcheck shell=bash
# Sourced by run-client.sh and screenshot.sh: the tools check, a work folder cleaned up with the
# processes started beside it, and Xvfb on a free display with a fresh cookie.

# require_tools SCRIPT_NAME TOOL...: stops the script naming the first tool that is missing.
require_tools() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing (make deps installs it)" >&2; exit 1; }
  done
}

# Makes a fresh $work folder. On exit, or on a signal, every process in $stop_pids and then
# $xvfb_pid is killed and waited for, and the folder is removed; the exit status is kept.
make_work_folder() {
  work=$(mktemp -d)
  xvfb_pid=""
  stop_pids=""
  trap stop_work EXIT
  trap 'exit 130' INT TERM HUP
}
stop_work() {
  local status=$? pid
  set +e
  for pid in $stop_pids $xvfb_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
  exit "$status"
}

# Starts Xvfb on the first free display from :90 up, reachable only with a fresh cookie, and sets
# DISPLAY, XAUTHORITY and xvfb_pid. WORK_FOLDER holds the cookie and the log.
#   start_virtual_display WORK_FOLDER [SCREEN_SIZE]
start_virtual_display() {
  local work=$1 size=${2:-1280x800} number ready
  export XAUTHORITY=$work/Xauthority
  touch "$XAUTHORITY"
  chmod 600 "$XAUTHORITY"
  xvfb_pid=""
  for number in $(seq 90 189); do
    if [ -e "/tmp/.X${number}-lock" ] || [ -e "/tmp/.X11-unix/X${number}" ]; then continue; fi
    # Through standard input: a cookie on xauth's command line could be read by anyone.
    printf 'add :%s MIT-MAGIC-COOKIE-1 %s\n' "$number" "$(mcookie)" | xauth -q source -
    rm -f "$work/ready"
    mkfifo "$work/ready"
    # Xvfb writes the display number to the pipe once it accepts clients, or exits when the
    # number was taken after all; then the next one is tried.
    Xvfb ":$number" -screen 0 "${size}x24" -nolisten tcp -auth "$XAUTHORITY" -displayfd 3 \
      3>"$work/ready" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    if read -r -t 20 ready <"$work/ready" && [ "$ready" = "$number" ]; then
      export DISPLAY=":$number"
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
    xauth -q remove ":$number" || true
  done
  echo "could not start a virtual display (Xvfb: $(tail -n 3 "$work/xvfb.log" 2>/dev/null))" >&2
  return 1
}
