#!/usr/bin/env bash
# castview end to end: the real program against the real test host on 127.0.0.1.
# Usage: castview_e2e.sh <case> <castview> <testhost> <tools folder>
# Cases: stream, badserver, nohost, silent, rotate. Each run has its own PONTIS_ROOT
# folder; the sanitizer options of the environment pass on to both programs.
set -uo pipefail
case_name="$1"
castview="$2"
testhost="$3"
# shellcheck source=tools/castview-run.sh
. "$4/castview-run.sh"

out=$(mktemp -d "${TMPDIR:-/tmp}/castview-e2e.XXXXXX")
cleanup() {
  [ -z "${TH_PID:-}" ] || kill "$TH_PID" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT
# No message boxes on a desktop: the player shows stream errors in one.
unset DISPLAY WAYLAND_DISPLAY
castview_env "$out"

fail() {
  echo "FAIL: $*"
  for f in "$out/tmp/castview.log" "$out/castview.out" "$out/testhost.txt" "$out/testhost.txt.err"; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }
  done
  exit 1
}

# run_castview <args...>: runs it in the test's folder; sets RC.
run_castview() {
  "$castview" "$@" >>"$out/castview.out" 2>&1
  RC=$?
}

log_has() {
  grep -q -- "$1" "$out/tmp/castview.log"
}

case "$case_name" in
stream)
  start_testhost "$testhost" "$out/testhost.txt" --scenario stream --seconds 3 --width 320 --height 240 --fps 30 --wait 60 ||
    fail "the test host did not start"
  run_castview --windowed --server "127.0.0.1:$TH_PORT" "$TH_TOKEN"
  wait "$TH_PID"
  host_rc=$?
  TH_PID=""
  [ "$RC" -eq 0 ] || fail "castview exit $RC"
  [ "$host_rc" -eq 0 ] || fail "host exit $host_rc: $(verdict "$out/testhost.txt")"
  [ "$(verdict "$out/testhost.txt")" = PASS ] || fail "host verdict $(verdict "$out/testhost.txt")"
  log_has "$TH_TOKEN" && fail "the token is in the log"
  audio=$(stat_value "$out/testhost.txt" audio_seconds)
  [ "$audio" = 3.00 ] || fail "host sent $audio s of audio in a 3 s stream"
  # The run's root has the device's USB folder and sharing script: nothing to complain of.
  grep -e "Couldn't list" -e "usb_sharing.sh" "$out/castview.out" && fail "castview missed a device piece"
  [ "$(cat "$out/usb_sharing.txt" 2>/dev/null)" = stop ] || fail "usb_sharing.sh was not run with stop"
  ;;
badserver)
  run_castview --server not.an.address 00ff
  [ "$RC" -eq 1 ] || fail "exit $RC, expected 1"
  log_has "Couldn't parse IP address 'not.an.address'" || fail "no address message in the log"
  # Numbers out of range name no host: never wrapped onto another address or port.
  for adr in 999.1.1.1 127.0.0.1:99999; do
    run_castview --server "$adr" 00ff
    [ "$RC" -eq 1 ] || fail "$adr: exit $RC, expected 1"
    log_has "Couldn't parse IP address '$adr'" || fail "no address message for $adr in the log"
  done
  ;;
nohost)
  run_castview --windowed
  [ "$RC" -eq 0 ] || fail "exit $RC, expected 0"
  log_has "Stream error 3" || fail "no error 3 in the log"
  ;;
silent)
  start_testhost "$testhost" "$out/testhost.txt" --scenario silent --seconds 2 --wait 60 ||
    fail "the test host did not start"
  PONTIS_CASTVIEW_CONNECT_WAIT=1 run_castview --windowed --server "127.0.0.1:$TH_PORT" "$TH_TOKEN"
  wait "$TH_PID"
  host_rc=$?
  TH_PID=""
  [ "$RC" -eq 0 ] || fail "exit $RC, expected 0"
  log_has "Stream error 4" || fail "no error 4 in the log"
  [ "$host_rc" -eq 0 ] || fail "host: $(verdict "$out/testhost.txt")"
  ;;
rotate)
  run_castview --windowed
  [ "$RC" -eq 0 ] || fail "first run exit $RC"
  run_castview --server 1.2.3 00ff
  [ "$RC" -eq 1 ] || fail "second run exit $RC"
  log_has "Couldn't parse IP address '1.2.3'" || fail "second run not in the log"
  log_has "Stream error 3" && fail "first run still in the log"
  grep -q "Stream error 3" "$out/tmp/castview.log.last" || fail "first run not in castview.log.last"
  ;;
*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac
echo "PASS $case_name"
