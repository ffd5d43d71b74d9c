# Private PulseAudio for the device tests. Source this file (bash); do not run it.
#
# Contract:
#   input   PULSE_TEST_PARENT  optional directory to create the private folder in (default: $TMPDIR or /tmp)
#           CORVANTA_TEST_MIC_LATENCY_MS  optional latency of the microphone feed's keep-alive stream,
#                              in ms (default 20). The lowest latency asked of micfeed sets how
#                              often the server hands capture a chunk (over 200 a second at 20 ms);
#                              the capture CPU benchmark also runs with 200, as a microphone with no
#                              low-latency player behind it delivers.
#   effect  starts `pulseaudio -n` with
#             - "vsink"   a stereo 48 kHz null sink, the default output,
#             - "micfeed" a mono 48 kHz null sink that tests play speech into,
#             - "vmic"    a source remapped from micfeed.monitor, the default input (the "microphone"),
#           and two silent keep-alive streams (pacat from /dev/zero) into micfeed and vsink, so that
#           capture delivers data at once instead of after the null sinks wake up (0.6 to 2 s).
#   exports PULSE_SERVER          unix socket of the private server
#           ALSA_CONFIG_PATH      the stock alsa.conf plus a test file that pins ALSA "default" to the
#                                 pulse plugin and adds the pcm "vsink_monitor" (a hint whose name
#                                 contains "monitor", the monitor of vsink) and "underrun_test"
#                                 (the default output with underruns reported as xruns)
#           JACK_NO_START_SERVER  1 (device probing must not start a JACK server)
#           CORVANTA_TEST_PULSE_DIR  the private folder (server log in pa.log)
#           CORVANTA_TEST_MIC_SINK   "micfeed"   CORVANTA_TEST_OUTPUT_SINK  "vsink"
#           CORVANTA_TEST_MIC_LATENCY_MS  the keep-alive latency in use
#   sets    PULSE_PIDS            the PIDs started here, space-separated; the caller's trap kills them:
#                                   trap 'kill $PULSE_PIDS 2>/dev/null' EXIT
#           (pulse_teardown does the same, waits for them and removes the private folder.)
#   status  returns 0 when the server answers, else non-zero after printing its log; on failure
#           whatever was started is already stopped and PULSE_PIDS is empty.
# The daemon alone gets a private HOME and XDG_RUNTIME_DIR; the caller's environment keeps its own.

pulse_teardown() {
    local pid
    for pid in $PULSE_PIDS; do kill "$pid" 2>/dev/null; done
    for pid in $PULSE_PIDS; do wait "$pid" 2>/dev/null; done
    PULSE_PIDS=""
    case "${CORVANTA_TEST_PULSE_DIR:-}" in
        */corvanta-pulse.*) rm -rf "$CORVANTA_TEST_PULSE_DIR" ;;
    esac
}

pulse_setup() {
    local parent="${PULSE_TEST_PARENT:-${TMPDIR:-/tmp}}"
    local dir
    dir="$(mktemp -d "$parent/corvanta-pulse.XXXXXX")" || return 1
    mkdir -p "$dir/home" "$dir/run" || return 1
    chmod 700 "$dir/run"
    local socket="$dir/run/native"

    cat > "$dir/test.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-sink sink_name=vsink rate=48000 channels=2 sink_properties=device.description=VirtualSink
load-module module-null-sink sink_name=micfeed rate=48000 channels=1 sink_properties=device.description=MicFeed
load-module module-remap-source master=micfeed.monitor source_name=vmic source_properties=device.description=VirtualMic
set-default-sink vsink
set-default-source vmic
PA

    cat > "$dir/asound.conf" <<'AS'
pcm.!default { type pulse hint { show on description "Default (test PulseAudio)" } }
ctl.!default { type pulse }
pcm.vsink_monitor { type pulse device "vsink.monitor" hint { show on description "Monitor of VirtualSink" } }
pcm.underrun_test { type pulse handle_underrun true }
AS

    PULSE_PIDS=""
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit=1 --use-pid-file=0 \
        --log-target="file:$dir/pa.log" --log-level=info -F "$dir/test.pa" &
    PULSE_PIDS="$!"

    export PULSE_SERVER="unix:$socket"
    export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$dir/asound.conf"
    export JACK_NO_START_SERVER=1
    export CORVANTA_TEST_PULSE_DIR="$dir"
    export CORVANTA_TEST_MIC_SINK=micfeed
    export CORVANTA_TEST_OUTPUT_SINK=vsink

    local i ready=0
    for i in $(seq 100); do
        if pactl info >/dev/null 2>&1; then ready=1; break; fi
        sleep 0.1
    done
    if [ "$ready" != 1 ]; then
        echo "pulse-setup: the private PulseAudio did not answer; its log:" >&2
        cat "$dir/pa.log" >&2 2>/dev/null
        pulse_teardown
        unset PULSE_SERVER
        return 1
    fi

    local mic_latency="${CORVANTA_TEST_MIC_LATENCY_MS:-20}"
    case "$mic_latency" in
        ''|*[!0-9]*) echo "pulse-setup: CORVANTA_TEST_MIC_LATENCY_MS must be a number of ms" >&2; mic_latency=20 ;;
    esac
    export CORVANTA_TEST_MIC_LATENCY_MS="$mic_latency"
    pacat --playback -d micfeed --latency-msec="$mic_latency" --format=s16le --rate=48000 --channels=1 /dev/zero &
    PULSE_PIDS="$PULSE_PIDS $!"
    pacat --playback -d vsink --latency-msec=20 --format=s16le --rate=48000 --channels=2 /dev/zero &
    PULSE_PIDS="$PULSE_PIDS $!"

    # Warm up: the remapped source delivers its first data only after about a second; wait for
    # 0.1 s of data from each capture path so the first test does not pay for it.
    timeout 10 arecord -q -D default -f S16_LE -r 16000 -c 1 -s 1600 -t raw /dev/null 2>/dev/null
    timeout 10 arecord -q -D vsink_monitor -f S16_LE -r 16000 -c 1 -s 1600 -t raw /dev/null 2>/dev/null
    return 0
}

pulse_setup
