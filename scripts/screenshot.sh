#!/usr/bin/env bash
# Starts the client on a virtual display with a small sample of boxes and messages in a
# temporary working folder, opens the first box's Inbox and its first message, and saves the
# main window as docs/screenshot.png. Everything it starts it stops again.
#   usage: screenshot.sh [path/to/wrenfield] [output.png]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
client=${1:-$root/build/release/app/wrenfield}
out=${2:-$root/docs/screenshot.png}
case $client in /*) ;; *) client=$PWD/$client ;; esac
case $out in /*) ;; *) out=$PWD/$out ;; esac
if [ ! -x "$client" ]; then
  echo "screenshot: no client at $client (make build makes it)" >&2
  exit 1
fi
# shellcheck source=scripts/virtual-display.sh
. "$here/virtual-display.sh"
require_tools screenshot Xvfb xauth mcookie mkfifo xwininfo import convert
make_work_folder

# The sample: two boxes with plain passwords, a few messages in the first one's folders.
folder=$work/Wrenfield
boxes=$folder/boxes/
mkdir -p "$folder"
record() {  # name email password pop smtp flag path
  printf '%s\n%s\n%s\n%s\n%s\n%s\n%s\n\n\n' "$@"
}
{
  record Personal alice@example.test sample-only 127.0.0.1:1 127.0.0.1:1 n "$boxes"
  record Work alice@work.example.test sample-only 127.0.0.1:1 127.0.0.1:1 n "$boxes"
} >"$folder/config.wfcf"
message() {  # id from to subject date body
  printf 'beginofmessagewf\n%s\n%s\n%s\n%s\n%s\n%s\001endofmessagewf\001\n\n\n' "$@"
}
for box in Personal Work; do
  for sub in Inbox Outbox Sent Trash Drafts; do mkdir -p "$boxes$box/$sub"; done
done
{
  message "<1@example.test>" "Bob Tanner <bob@example.test>" "alice@example.test" \
    "Walk on Saturday?" "12.03.2024" \
    $'Hi Alice,\n\nshall we walk the ridge path on Saturday? The forecast is dry.\nMeet at the church at nine.\n\nBob'
  message "<2@example.test>" "Library <notices@library.example.test>" "alice@example.test" \
    "Your reservation is ready" "13.03.2024" \
    $'The book you reserved, "Birds of Field and Hedge", is ready for collection.\nIt is kept for you until 27 March.'
  message "<3@example.test>" "Carol <carol@example.test>" "alice@example.test" \
    "Photos from the garden" "14.03.2024" \
    $'The wren is back in the hedge and has started a nest.'
} >"$boxes/Personal/Inbox/message.wfmg"
message "-1" "alice@example.test" "bob@example.test" "Re: Walk on Saturday?" "12.03.2024" \
  $'Saturday at nine suits me. See you there.\n\nAlice' >"$boxes/Personal/Sent/message.wfmg"

start_virtual_display "$work" 1024x700 || exit 1

# The client's own files (its key folder) stay inside the sample too.
(cd "$folder" && HOME=$work XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=xcb \
  exec "$client" >"$work/client.log" 2>&1) &
client_pid=$!
stop_pids=$client_pid

# Bounded waits: the main window mapped and the splash gone.
viewable() {  # window name -> its id when it is viewable
  local id
  id=$(xwininfo -root -tree 2>/dev/null | sed -n "s/^ *\(0x[0-9a-f]*\) \"$1\".*/\1/p" | head -n 1)
  [ -n "$id" ] || return 1
  xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || return 1
  echo "$id"
}
window=""
for _ in $(seq 1 300); do
  kill -0 "$client_pid" 2>/dev/null || { echo "screenshot: the client ended early:" >&2; tail -n 20 "$work/client.log" >&2; exit 1; }
  if window=$(viewable Wrenfield) && ! viewable formSplash >/dev/null; then break; fi
  window=""
  sleep 0.1
done
[ -n "$window" ] || { echo "screenshot: the main window did not come up" >&2; exit 1; }

# Waits until the window has looked the same for a second (longer than any of the client's
# own pauses before it paints), bounded to half a minute.
settle() {
  local previous="" current same=0
  for _ in $(seq 1 100); do
    import -window "$window" "$work/shot.png" 2>/dev/null || true
    current=$(md5sum <"$work/shot.png" 2>/dev/null || true)
    if [ -n "$current" ] && [ "$current" = "$previous" ]; then
      same=$((same + 1))
      [ "$same" -ge 4 ] && return 0
    else
      same=0
    fi
    previous=$current
    sleep 0.25
  done
}
settle

# With xdotool at hand, open the first box's Inbox and its first message; without, the window
# shows as it starts up.
if command -v xdotool >/dev/null; then
  # No window manager maximises it here, so it is given the screen as one would.
  xdotool windowmove --sync "$window" 0 0 windowsize --sync "$window" 1024 700
  settle
  # Under the menu bar each tree node is 18 pixels high: Inbox is the second; the grid's first
  # message row lies just under its header at about the same height.
  xdotool mousemove --sync 80 "${WF_TREE_INBOX_Y:-46}" click 1
  settle
  xdotool mousemove --sync 330 "${WF_GRID_ROW_Y:-48}" click 1
  settle
fi

mkdir -p "$(dirname "$out")"
convert "$work/shot.png" -strip -define png:exclude-chunks=date,time "$out"
echo "wrote $out ($(identify -format '%wx%h' "$out"))"
