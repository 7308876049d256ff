# Shell helpers that run the test host and castview against each other; sourced by
# tools/demo.sh and by castview's end-to-end tests.

# start_testhost <testhost> <output file> [testhost args...]
# Starts the host in the background and waits until it printed its port and token. Sets
# TH_PID, TH_PORT and TH_TOKEN; fails when the host ended first or said nothing for 60 s.
start_testhost() {
  local bin="$1" outfile="$2"
  shift 2
  "$bin" "$@" >"$outfile" 2>"$outfile.err" &
  TH_PID=$!
  TH_PORT=""
  TH_TOKEN=""
  local i
  for i in $(seq 1 600); do
    TH_PORT=$(awk '$1 == "port" { print $2; exit }' "$outfile")
    TH_TOKEN=$(awk '$1 == "token" { print $2; exit }' "$outfile")
    if [ -n "$TH_PORT" ] && [ -n "$TH_TOKEN" ]; then
      return 0
    fi
    kill -0 "$TH_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stat_value <host output> <key>: the value of one key of the host's "stats" line.
stat_value() {
  awk -v key="$2" '$1 == "stats" { for (i = 2; i <= NF; i++) { n = index($i, "="); if (substr($i, 1, n - 1) == key) { print substr($i, n + 1); exit } } }' "$1"
}

# verdict <host output>: the host's last "PASS" or "FAIL ..." line.
verdict() {
  grep -E '^(PASS|FAIL)' "$1" | tail -n 1
}

# castview_env <folder>: the environment of a castview run whose files land in the folder:
# PONTIS_ROOT there (so "/tmp/castview.log" is <folder>/tmp/castview.log), sound through the
# engine's HDMI path, snapshots and the HDMI audio of the software engine, and SDL without a
# display unless one is there. The device pieces castview looks for are there too: an empty
# USB device folder, and first on PATH a stand-in "usb_sharing.sh" that appends its argument
# to <folder>/usb_sharing.txt.
castview_env() {
  local out="$1"
  mkdir -p "$out/tmp" "$out/snapshots" "$out/mnt/config/system" "$out/sys/bus/usb/devices" "$out/bin"
  echo marvell >"$out/mnt/config/system/audio_driver.txt"
  printf '#!/bin/sh\necho "$1" >>"$(dirname "$0")/../usb_sharing.txt"\n' >"$out/bin/usb_sharing.sh"
  chmod +x "$out/bin/usb_sharing.sh"
  export PATH="$out/bin:$PATH"
  export PONTIS_ROOT="$out"
  export PONTIS_PE_SNAPSHOT_DIR="$out/snapshots"
  export PONTIS_PE_SNAPSHOT_EVERY="${PONTIS_PE_SNAPSHOT_EVERY:-60}"
  export PONTIS_PE_HDMI_WAV="$out/audio.wav"
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export SDL_VIDEODRIVER="${SDL_VIDEODRIVER:-dummy}"
    export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
  else
    export PONTIS_PE_WINDOW="${PONTIS_PE_WINDOW:-1}"
  fi
}
