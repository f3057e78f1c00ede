# A private desktop session: a virtual display and a PulseAudio daemon of our
# own, with the same devices every time (two playback devices and a
# microphone, with moving tones). Sourced by scripts/run (on a machine
# without a display) and by the whole-program measurements bench/desktop and
# bench/endurance.
#
#   session_start DIR        make DIR the session's folder (created); runtime
#                            files and local sockets of the programs started
#                            from here stay in it
#   display_start            Xvfb on a free display; sets DISPLAY, XVFB_PID
#   window_manager_start     openbox on that display
#   pulse_start              the daemon with two playback devices and a
#                            microphone; sets PULSE_PID and the client env
#   pulse_restart            kills the daemon (as a crash would), starts it again
#   tones_start / tones_stop moving tones into both playback devices and
#                            the microphone's feed
#   system_bus_start         a private D-Bus daemon as the system bus; sets
#                            DBUS_SYSTEM_BUS_ADDRESS
#   logind_start TOOL        the logind stand-in on that bus
#   logind_wake              the resume notification, through the stand-in
#   cpu_ticks PID            user + system time of a process, in clock ticks
#   cpu_ns PID               run time of a process's live threads, in ns
#   switches PID             context switches of a process's live threads
#                            (voluntary and forced): how often it ran
#   memory_kb PID            "RSS PSS" in kB
#   session_track PID        a process of the caller's that session_stop ends
#   session_stop             ends everything the session started

SESSION_DIR=""
XVFB_PID=""
PULSE_PID=""
SESSION_TONE_PIDS=()
DBUS_PID=""
LOGIND_PID=""
SESSION_TRACKED=()
CLK_TCK=$(getconf CLK_TCK)

# Devices: two playback devices with non-ASCII descriptions, and a
# microphone remapped from the monitor of a third sink that a tone feeds.
SESSION_SINK_A=bench_speakers
SESSION_SINK_B=bench_headset
SESSION_MIC_FEED=bench_mic_feed
SESSION_MIC=bench_mic

session_start() {
    SESSION_DIR=$1
    mkdir -p "$SESSION_DIR"/runtime "$SESSION_DIR"/pulse/runtime "$SESSION_DIR"/pulse/home
    chmod 700 "$SESSION_DIR"/runtime "$SESSION_DIR"/pulse/runtime
    # Sonvara's single-instance socket lives in the runtime folder: this
    # session's instance never meets one running outside it.
    export XDG_RUNTIME_DIR="$SESSION_DIR/runtime" TMPDIR="$SESSION_DIR"
    # No session bus: a D-Bus library that finds none must not start one.
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$SESSION_DIR/no-session-bus"
    unset WAYLAND_DISPLAY
    trap session_stop EXIT
}

display_start() {
    local fifo="$SESSION_DIR/displayfd" display
    rm -f "$fifo"
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
        3>"$fifo" >"$SESSION_DIR/xvfb.log" 2>&1 &
    XVFB_PID=$!
    read -r -t 60 display <"$fifo" || { echo "Xvfb did not start" >&2; return 1; }
    export DISPLAY=":$display"
}

window_manager_start() {
    openbox --sm-disable >/dev/null 2>&1 &
    session_track $!
}

pulse_write_config() {
    cat >"$SESSION_DIR/pulse/default.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$SESSION_DIR/pulse/native
load-module module-null-sink sink_name=$SESSION_SINK_A sink_properties="device.description='Lautsprecher Büro'"
load-module module-null-sink sink_name=$SESSION_SINK_B sink_properties="device.description='Kopfhörer Æther'"
load-module module-null-sink sink_name=$SESSION_MIC_FEED sink_properties="device.description='Mikrofon-Zuspielung'"
load-module module-remap-source source_name=$SESSION_MIC master=$SESSION_MIC_FEED.monitor source_properties="device.description='Mikrofon Studio'"
set-default-sink $SESSION_SINK_A
set-default-source $SESSION_MIC
EOF
    echo "autospawn = no" >"$SESSION_DIR/pulse/client.conf"
}

pulse_start() {
    pulse_write_config
    export PULSE_SERVER="unix:$SESSION_DIR/pulse/native"
    export PULSE_RUNTIME_PATH="$SESSION_DIR/pulse/runtime"
    export PULSE_CLIENTCONFIG="$SESSION_DIR/pulse/client.conf"
    export PULSE_COOKIE="$SESSION_DIR/pulse/cookie"
    rm -f "$SESSION_DIR/pulse/native"
    HOME="$SESSION_DIR/pulse/home" XDG_RUNTIME_DIR="$SESSION_DIR/pulse/runtime" \
        PULSE_STATE_PATH="$SESSION_DIR/pulse/state" \
        pulseaudio -n -F "$SESSION_DIR/pulse/default.pa" --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no --disallow-module-loading=no \
        --log-target="file:$SESSION_DIR/pulse/pulse.log" </dev/null >/dev/null 2>&1 &
    PULSE_PID=$!
    # Polls for the daemon; a minute is a ceiling only a daemon that never
    # comes up reaches.
    local started=$SECONDS
    while [ $((SECONDS - started)) -lt 60 ]; do
        if [ -S "$SESSION_DIR/pulse/native" ] && pactl info >/dev/null 2>&1; then return 0; fi
        kill -0 "$PULSE_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "the private PulseAudio daemon did not come up" >&2
    return 1
}

pulse_restart() {
    kill -KILL "$PULSE_PID" 2>/dev/null || true
    wait "$PULSE_PID" 2>/dev/null || true
    pulse_start
}

# One endless tone into a sink, its level moving slowly (tremolo), so that
# meters have something to follow. Generated as it plays: no large files.
tone_into() {
    local sink=$1 freq=$2 speed=$3
    (sox -q -n -t raw -r 48000 -c 2 -b 16 -e signed-integer - \
        synth 86400 sine "$freq" tremolo "$speed" 90 vol 0.6 2>/dev/null |
        pacat --playback --device="$sink" --format=s16le --rate=48000 --channels=2 \
            --client-name=bench-tone >/dev/null 2>&1) &
    SESSION_TONE_PIDS+=($!)
}

tones_start() {
    tone_into "$SESSION_SINK_A" 440 0.4
    tone_into "$SESSION_SINK_B" 660 0.7
    tone_into "$SESSION_MIC_FEED" 330 0.5
}

tones_stop() {
    local pid
    for pid in "${SESSION_TONE_PIDS[@]}"; do
        pkill -P "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
    done
    SESSION_TONE_PIDS=()
}

system_bus_start() {
    cat >"$SESSION_DIR/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=$SESSION_DIR</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    local fifo="$SESSION_DIR/busaddress"
    rm -f "$fifo"
    mkfifo "$fifo"
    dbus-daemon --config-file="$SESSION_DIR/bus.conf" --nofork --nopidfile --print-address=3 \
        3>"$fifo" 2>/dev/null &
    DBUS_PID=$!
    read -r -t 60 DBUS_SYSTEM_BUS_ADDRESS <"$fifo" || { echo "dbus-daemon did not start" >&2; return 1; }
    export DBUS_SYSTEM_BUS_ADDRESS
}

logind_start() {
    # coproc sets LOGIND (its pipes) and LOGIND_PID.
    coproc LOGIND { "$1"; }
    local line
    read -r -t 60 line <&"${LOGIND[0]}" && [ "$line" = ready ] ||
        { echo "the logind stand-in did not come up" >&2; return 1; }
}

logind_wake() {
    local line
    echo wake >&"${LOGIND[1]}"
    read -r -t 60 line <&"${LOGIND[0]}" && [ "$line" = sent ]
}

cpu_ticks() {
    # Fields 14 and 15 of /proc/PID/stat; the command name (field 2) may hold
    # blanks, so count from the closing parenthesis.
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
    stat=${stat##*) }
    awk '{print $12 + $13}' <<<"$stat"
}

# The scheduler's own count of a process's run time, summed over its live
# threads: exact, where clock ticks (10 ms) make half a percent of a core
# only 10 ticks in 20 s. A thread that ended meanwhile is not in it; the
# programs measured keep theirs.
cpu_ns() {
    local t v s=0
    for t in /proc/"$1"/task/*/schedstat; do
        { read -r v _ <"$t"; } 2>/dev/null || continue
        s=$((s + v))
    done
    echo "$s"
}

# Each time a thread ran it was switched to once: a count of its wake-ups
# and preemptions, which the machine's load does not inflate as it can run
# time.
switches() {
    local t v n=0
    for t in /proc/"$1"/task/*/status; do
        v=$(awk '/ctxt_switches/ {s += $2} END {print s + 0}' "$t" 2>/dev/null) || continue
        n=$((n + v))
    done
    echo "$n"
}

memory_kb() {
    awk '/^Rss:/ {r=$2} /^Pss:/ {p=$2} END {print r+0, p+0}' "/proc/$1/smaps_rollup" 2>/dev/null
}

session_track() { SESSION_TRACKED+=("$1"); }

session_stop() {
    # The shell's notes on the jobs it kills go nowhere.
    {
        set +e
        local pid
        for pid in "${SESSION_TRACKED[@]}"; do kill -KILL "$pid"; done
        tones_stop
        [ -n "$PULSE_PID" ] && kill -KILL "$PULSE_PID"
        [ -n "$XVFB_PID" ] && kill "$XVFB_PID"
        [ -n "$LOGIND_PID" ] && kill "$LOGIND_PID"
        [ -n "$DBUS_PID" ] && kill "$DBUS_PID"
        wait
    } 2>/dev/null
    SESSION_TRACKED=()
    PULSE_PID=""
    XVFB_PID=""
    LOGIND_PID=""
    DBUS_PID=""
}
