#!/usr/bin/env bash
# A private PulseAudio server with one null sink, for tests and measurements that need a real,
# time-keeping shared-mode device on a machine without a sound card.
#   scripts/pulse-test-server.sh start DIR   starts it in DIR and prints the environment that
#                                            routes ALSA's `default` to it (eval the output)
#   scripts/pulse-test-server.sh stop DIR    stops the server started in DIR
# The sink is "melvark_test"; record what is played with `parec -d melvark_test.monitor`.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
run="$dir/run"

case "$cmd" in
  start)
    command -v pulseaudio >/dev/null || { echo "pulseaudio is not installed (scripts/setup.sh --test)" >&2; exit 1; }
    [ -e /usr/share/alsa/alsa.conf.d/pulse.conf ] || [ -e /etc/alsa/conf.d/99-pulse.conf ] ||
      { echo "ALSA's pulse plug-in is not installed (libasound2-plugins)" >&2; exit 1; }
    mkdir -p "$run"
    chmod 0700 "$run"
    # ALSA's own configuration, then `default` through the pulse plug-in.
    cat > "$dir/asound.conf" <<CONF
</usr/share/alsa/alsa.conf>
pcm.!default { type pulse }
ctl.!default { type pulse }
CONF
    export XDG_RUNTIME_DIR="$run" HOME="$dir"
    pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n \
      --log-target=file:"$dir/pulse.log" \
      --load="module-null-sink sink_name=melvark_test rate=48000" \
      --load=module-native-protocol-unix >/dev/null 2>&1 ||
      { echo "pulseaudio did not start (see $dir/pulse.log)" >&2; exit 1; }
    for _ in $(seq 50); do
      pactl info >/dev/null 2>&1 && break
      sleep 0.1
    done
    pactl info >/dev/null 2>&1 || { echo "pulseaudio does not answer (see $dir/pulse.log)" >&2; exit 1; }
    pactl set-default-sink melvark_test >/dev/null
    # An idle null sink mixes two seconds ahead and only wakes when those have played, so a
    # stream that starts meanwhile waits up to two seconds before it is first asked for sound.
    # A silent stream asking for 100 ms keeps the sink on a short cycle, and a suspend
    # and resume drops the two seconds it had already mixed.
    setsid pacat --playback -d melvark_test --latency-msec=100 --raw --format=s16le --rate=48000 \
      --channels=2 </dev/zero >/dev/null 2>&1 &
    echo $! > "$dir/keepalive.pid"
    for _ in $(seq 50); do
      [ -n "$(pactl list short sink-inputs 2>/dev/null)" ] && break
      sleep 0.1
    done
    pactl suspend-sink melvark_test 1 >/dev/null
    pactl suspend-sink melvark_test 0 >/dev/null
    echo "export XDG_RUNTIME_DIR='$run' ALSA_CONFIG_PATH='$dir/asound.conf'"
    ;;
  stop)
    if [ -f "$dir/keepalive.pid" ]; then
      kill "$(cat "$dir/keepalive.pid")" 2>/dev/null || true
    fi
    pid_file="$run/pulse/pid"
    if [ -f "$pid_file" ]; then
      pid=$(cat "$pid_file")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
