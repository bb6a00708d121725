#!/usr/bin/env bash
# Drives moxsh on a real terminal (a tmux pane): the prompt, a command that
# spans lines inside braces, results echoed, and exit ending the shell
# with its status.
set -u
moxsh=$1
socket=$(mktemp -u /tmp/moxtty.XXXXXX)
session=moxtty$$
status=0
cleanup() { tmux -S "$socket" kill-server 2>/dev/null; rm -f "$socket"; }
trap cleanup EXIT

tmux -S "$socket" new-session -d -s "$session" -x 100 -y 20 "HOME=/nonexistent MOX_FINALIZE_ON_EXIT=${MOX_FINALIZE_ON_EXIT:-} $moxsh; echo shell-exited-\$?; sleep 5"
pane() { tmux -S "$socket" capture-pane -p -t "$session"; }
waitFor() {
  for _ in $(seq 1 50); do
    if pane | grep -qF -- "$1"; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for: $1"; pane; status=1; return 1
}
waitForLine() {
  for _ in $(seq 1 50); do
    if pane | grep -qxF -- "$1"; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for the line: $1"; pane; status=1; return 1
}
send() { tmux -S "$socket" send-keys -t "$session" -l -- "$1"; tmux -S "$socket" send-keys -t "$session" Enter; }

waitFor "%" || exit 1    # capture-pane drops the prompt's trailing blank
send 'set total {first'
send 'second}'
waitForLine "second" || exit 1
send 'set x 41; incr x'
waitForLine "42" || exit 1
send 'exit 3'
waitFor "shell-exited-3" || exit 1
if [ "$(pane | grep -cxF first)" != 1 ]; then
  echo "the two-line result should be echoed once"; status=1
fi
exit $status
