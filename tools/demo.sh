#!/usr/bin/env bash
# The demo behind ./run demo: the test host streams a moving picture and a tone to castview
# for a few seconds. Usage: tools/demo.sh <build folder>, with DEMO_OUT (an empty folder)
# and DEMO_SECONDS set.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tools/castview-run.sh
. "$here/castview-run.sh"

# print_remarks <folder>: what castview printed besides its routine log lines (warnings,
# errors, messages of the device pieces) and what the host said on standard error, each line
# once. Without a D-Bus system bus the power-manager client says so once; on a PC that is
# expected, and a note says so.
print_remarks() {
  local out="$1" line shown=0
  while IFS= read -r line; do
    if [ "$shown" -ge 10 ]; then
      echo "(more in castview.out and testhost.txt.err)"
      break
    fi
    echo "$line"
    case "$line" in
      "castview: dbus_bus_get() failed: "*)
        echo "  (expected on a PC: without a system bus castview runs without the device's power-manager service)" ;;
    esac
    shown=$((shown + 1))
  done < <({ grep -v -e '^INFO: ' "$out/castview.out" | sed -E 's/^(castview: )?/castview: /'
             sed -E 's/^(testhost: )?/testhost: /' "$out/testhost.txt.err"; } 2>/dev/null | awk 'NF && !seen[$0]++')
}

dir="$1"
out="$DEMO_OUT"
seconds="${DEMO_SECONDS:-10}"
testhost="$dir/testing/testhost/testhost"
castview="$dir/streaming/client/castview"
for bin in "$testhost" "$castview"; do
  if [ ! -x "$bin" ]; then
    echo "demo: $bin was not built" >&2
    exit 1
  fi
done

if ! start_testhost "$testhost" "$out/testhost.txt" --seconds "$seconds" --width 1280 --height 720 --fps 60 --wait 30; then
  echo "demo: the test host did not start (see $out/testhost.txt.err)" >&2
  exit 1
fi
(
  castview_env "$out"
  # The token is the host's fresh random one; castview scrubs it from its command line.
  exec "$castview" --windowed --server "127.0.0.1:$TH_PORT" "$TH_TOKEN"
) >"$out/castview.out" 2>&1
castview_status=$?
wait "$TH_PID"
host_status=$?

shots=$(find "$out/snapshots" -name '*.png' | wc -l)
sent=$(stat_value "$out/testhost.txt" frames_sent)
shown=$(stat_value "$out/testhost.txt" frames_displayed)
dropped=$(( ${sent:-0} - ${shown:-0} ))
[ "$dropped" -ge 0 ] || dropped=0
audio=$(stat_value "$out/testhost.txt" audio_seconds)
wav_seconds=0
if [ -s "$out/audio.wav" ]; then
  # 16-bit PCM: data bytes over the byte rate in the header.
  wav_seconds=$(od -An -tu4 -j28 -N4 "$out/audio.wav" | awk -v size="$(stat -c %s "$out/audio.wav")" '{ if ($1 > 0) printf "%.1f", (size - 44) / $1; else print 0 }')
fi
rtt=$(sed -n 's/.*round trip time \([0-9.]*\) ms.*/\1/p' "$out/tmp/castview.log" 2>/dev/null | tail -n 1)
[ -n "$rtt" ] || rtt=$(stat_value "$out/testhost.txt" rtt_ms)

echo "output: $out (snapshots/, audio.wav, tmp/castview.log, testhost.txt, castview.out)"
echo "frames shown ${shown:-0}, frames dropped $dropped, audio ${audio:-0} s sent (${wav_seconds} s in audio.wav), round trip ${rtt:-?} ms, $shots snapshots; host: $(verdict "$out/testhost.txt"), castview exit $castview_status"
print_remarks "$out"
[ "$castview_status" -eq 0 ] && [ "$host_status" -eq 0 ]
