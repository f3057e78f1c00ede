# The Windows program's build helpers, sourced by scripts/test and
# scripts/package-windows:
#
#   windows_kit             sets WINDOWS_KIT to the MinGW kit's folder: the
#                           one in MINGW_KIT_PREFIX, else the prebuilt tarball
#                           (SONVARA_WINDOWS_KIT_TARBALL, default
#                           ../shared/windows-kit/ beside the clone) extracted
#                           once into the cache, checked against its sha256.
#                           Fails with WINDOWS_KIT_MISSING saying why.
#   windows_configure DIR [cmake args]
#                           configures DIR for Windows against the kit
#   windows_deploy DIR...   puts the DLLs and Qt plugins beside the programs
#                           in each DIR, then checks every DLL import; with
#                           WINDOWS_DEPLOY_OFFSCREEN=1 also the offscreen
#                           platform and a font, for the tests
#
# The kit comes from scripts/windows-kit, or prebuilt as the tarball.

WINDOWS_KIT_SHA256=ec213ece4cb585abab42ef9f6f959537f7b15be8aa024ec9fd1af26918c7a738
WINDOWS_KIT=""
WINDOWS_KIT_MISSING=""
WINDOWS_GCC_RUNTIME=/usr/lib/gcc/x86_64-w64-mingw32/12-posix
WINDOWS_MINGW_RUNTIME=/usr/x86_64-w64-mingw32/lib

windows_kit() {
    local here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    if [ -n "${MINGW_KIT_PREFIX:-}" ]; then
        if [ ! -e "$MINGW_KIT_PREFIX/lib/cmake/Qt6/Qt6Config.cmake" ]; then
            WINDOWS_KIT_MISSING="MINGW_KIT_PREFIX=$MINGW_KIT_PREFIX holds no kit"
            return 1
        fi
        WINDOWS_KIT=$MINGW_KIT_PREFIX
        return 0
    fi
    local tarball=${SONVARA_WINDOWS_KIT_TARBALL:-$here/../shared/windows-kit/sonvara-mingw-kit.tar.xz}
    if [ ! -e "$tarball" ]; then
        WINDOWS_KIT_MISSING="no MinGW kit: neither MINGW_KIT_PREFIX nor $tarball (scripts/windows-kit makes one)"
        return 1
    fi
    local sha cache
    sha=${SONVARA_WINDOWS_KIT_SHA256:-$WINDOWS_KIT_SHA256}
    cache=${SONVARA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/sonvara}/mingw-kit-${sha:0:12}
    if [ ! -e "$cache/ok" ]; then
        echo "$sha  $tarball" | sha256sum -c --quiet || {
            echo "windows: $tarball is not the kit of sha256 $sha" >&2
            return 2
        }
        rm -rf "$cache.tmp"
        mkdir -p "$cache.tmp"
        tar xJf "$tarball" -C "$cache.tmp"
        rm -rf "$cache"
        mv "$cache.tmp" "$cache"
        touch "$cache/ok"
        echo "== windows: kit extracted into $cache"
    fi
    WINDOWS_KIT=$cache/mingw-kit
}

windows_configure() {
    local dir=$1 here
    shift
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    cmake -S "$here" -B "$dir" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
        -DMINGW_KIT_PREFIX="$WINDOWS_KIT" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DSONVARA_BUILD_BENCH=OFF "$@"
}

# The DLLs of the programs in DIR that are Windows' own are not shipped.
windows_system_dll() {
    case "${1,,}" in
        kernel32.dll | user32.dll | gdi32.dll | shell32.dll | ole32.dll | oleaut32.dll | \
            advapi32.dll | comdlg32.dll | imm32.dll | winmm.dll | ws2_32.dll | mpr.dll | \
            userenv.dll | netapi32.dll | version.dll | uxtheme.dll | dwmapi.dll | \
            shlwapi.dll | wtsapi32.dll | setupapi.dll | d3d9.dll | d3d11.dll | d3d12.dll | \
            dxgi.dll | dwrite.dll | d2d1.dll | dnsapi.dll | iphlpapi.dll | crypt32.dll | \
            secur32.dll | bcrypt.dll | ncrypt.dll | authz.dll | avrt.dll | msvcrt.dll | \
            uiautomationcore.dll | opengl32.dll | winspool.drv | api-ms-win-*.dll | \
            ntdll.dll | rpcrt4.dll | cfgmgr32.dll | propsys.dll | comctl32.dll | \
            shcore.dll | wininet.dll | winhttp.dll | wldap32.dll | normaliz.dll | powrprof.dll)
            return 0 ;;
    esac
    return 1
}

windows_deploy() {
    local k=$WINDOWS_KIT dir f dll missing=0
    for dir in "$@"; do
        mkdir -p "$dir/platforms" "$dir/styles" "$dir/imageformats"
        cp "$k"/bin/Qt6Core.dll "$k"/bin/Qt6Gui.dll "$k"/bin/Qt6Widgets.dll "$k"/bin/Qt6Network.dll \
            "$k"/bin/icuuc72.dll "$k"/bin/icudt72.dll "$k"/bin/libportaudio.dll \
            "$WINDOWS_GCC_RUNTIME"/libstdc++-6.dll "$WINDOWS_GCC_RUNTIME"/libgcc_s_seh-1.dll \
            "$WINDOWS_MINGW_RUNTIME"/libwinpthread-1.dll "$dir"/
        cp "$k"/plugins/platforms/qwindows.dll "$dir"/platforms/
        cp "$k"/plugins/styles/qwindowsvistastyle.dll "$dir"/styles/
        cp "$k"/plugins/imageformats/qico.dll "$dir"/imageformats/
        # Tests paint on the offscreen platform, whose font database reads
        # only lib/fonts beside the program.
        if [ "${WINDOWS_DEPLOY_OFFSCREEN:-0}" = 1 ]; then
            cp "$k"/plugins/platforms/qoffscreen.dll "$dir"/platforms/
            mkdir -p "$dir"/lib/fonts
            cp /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$dir"/lib/fonts/
        fi
        for f in "$dir"/*.exe "$dir"/*.dll "$dir"/*/*.dll; do
            [ -e "$f" ] || continue
            for dll in $(x86_64-w64-mingw32-objdump -p "$f" | awk '/DLL Name:/ {print $3}'); do
                [ -e "$dir/$dll" ] || windows_system_dll "$dll" || {
                    echo "windows: $f needs $dll, which is neither shipped nor Windows' own" >&2
                    missing=1
                }
            done
        done
    done
    return "$missing"
}
