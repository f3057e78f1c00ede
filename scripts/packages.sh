# Debian packages that building, testing and running Sonvara need. Sourced
# by scripts/test and scripts/run.

SONVARA_BUILD_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev libicu-dev portaudio19-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    fonts-dejavu-core  # a sans-serif face for the meter's scale labels where Segoe UI is missing
)

# The real-audio tests run against a private PulseAudio daemon fed by a tone,
# and the capture tests also against PipeWire's pulse server (with its
# session manager on a private bus).
SONVARA_TEST_PACKAGES=(
    pulseaudio pulseaudio-utils libasound2-plugins sox
    pipewire pipewire-pulse wireplumber dbus-daemon
)

# Endpoint backends: PulseAudio through libpulse on Linux; the Windows Core
# Audio code is cross-compiled with MinGW-w64 and run under Wine (package
# wine gives /usr/bin/wine, wine64 its 64-bit loader).
SONVARA_ENDPOINT_PACKAGES=(
    libpulse-dev g++-mingw-w64-x86-64 wine wine64
)

# The Windows program: MinGW-w64 with the posix thread model (the kit is
# built with it), the host Qt tools for moc/rcc/uic, and zip for the
# package; scripts/windows-kit needs the rest to build the kit itself.
SONVARA_WINDOWS_PACKAGES=(
    g++-mingw-w64-x86-64-posix qt6-base-dev-tools xz-utils zip unzip
)
SONVARA_WINDOWS_KIT_PACKAGES=(
    "${SONVARA_WINDOWS_PACKAGES[@]}" dpkg-dev cmake ninja-build pkgconf qt6-base-dev googletest
)

# The program's own tests under a virtual display: Xvfb, a window manager
# and a tray host for the windows to live in, the X tools that drive and read
# them, ImageMagick for screenshots, and a D-Bus daemon that stands in for the
# system bus (Qt's D-Bus module comes with qt6-base-dev).
SONVARA_SHELL_PACKAGES=(
    xvfb openbox trayer xdotool x11-utils wmctrl imagemagick dbus-daemon
)

# What scripts/run needs besides the build: a virtual display with a window
# manager for a machine without one, screenshots, and a private PulseAudio
# daemon with a test tone where no sound server answers.
SONVARA_RUN_PACKAGES=(
    xvfb openbox x11-utils xdotool imagemagick pulseaudio pulseaudio-utils sox libasound2-plugins
    fonts-noto-color-emoji  # the "➕" and "❌" of the strip menu
)

# The whole-program measurements (bench/endurance, whose short run is part of
# scripts/test, and bench/desktop): a virtual display, the X11 headers of
# their window tool, a D-Bus daemon standing in for the system bus.
SONVARA_MEASURE_PACKAGES=(
    xvfb libxcb1-dev dbus-daemon
)

# bench/desktop's yardstick: the PulseAudio volume control users already run.
SONVARA_PEER_PACKAGES=(
    pavucontrol-qt
)

# Installs every package of "$@" that is missing: one apt-get update, then one
# apt-get install of what is missing. As non-root it names what to install and
# fails.
sonvara_install_missing() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        echo "== all ${#@} packages present"
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages; install them as root:" >&2
        echo "  apt-get install ${missing[*]}" >&2
        return 1
    fi
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q || return 1
    apt-get install -y -q "${missing[@]}" || return 1
}
