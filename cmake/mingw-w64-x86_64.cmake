# Cross-compiling for 64-bit Windows with Debian's MinGW-w64, posix thread
# model (g++-mingw-w64-x86-64-posix): the win32 model of GCC 12 has no
# std::mutex or std::thread.
#
# Qt, ICU, PortAudio and GoogleTest come only from a MinGW kit (see
# scripts/windows-kit). Its folder is the first of: -DMINGW_KIT_PREFIX=...,
# the environment variable MINGW_KIT_PREFIX, the first entry of
# CMAKE_PREFIX_PATH, or this file's folder if it holds a kit. Without a kit
# only the Qt-free Windows code (tests/windows) can be built.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SONVARA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SONVARA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SONVARA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SONVARA_MINGW_PREFIX}-windres)

if(NOT MINGW_KIT_PREFIX)
    if(NOT "$ENV{MINGW_KIT_PREFIX}" STREQUAL "")
        set(MINGW_KIT_PREFIX "$ENV{MINGW_KIT_PREFIX}")
    elseif(CMAKE_PREFIX_PATH)
        list(GET CMAKE_PREFIX_PATH 0 MINGW_KIT_PREFIX)
    elseif(EXISTS "${CMAKE_CURRENT_LIST_DIR}/lib/cmake/Qt6")
        set(MINGW_KIT_PREFIX "${CMAKE_CURRENT_LIST_DIR}")
    endif()
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${SONVARA_MINGW_PREFIX})
if(MINGW_KIT_PREFIX)
    get_filename_component(MINGW_KIT_PREFIX "${MINGW_KIT_PREFIX}" ABSOLUTE)
    # try_compile's projects read the toolchain again and find it here.
    set(ENV{MINGW_KIT_PREFIX} "${MINGW_KIT_PREFIX}")
    list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_KIT_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH "${MINGW_KIT_PREFIX}")
    if(NOT "${MINGW_KIT_PREFIX}" IN_LIST CMAKE_PREFIX_PATH)
        list(APPEND CMAKE_PREFIX_PATH "${MINGW_KIT_PREFIX}")
    endif()
    set(_sonvara_pc_libdir "${MINGW_KIT_PREFIX}/lib/pkgconfig")
else()
    # No kit: pkg-config must not find the host's Linux libraries either.
    set(_sonvara_pc_libdir "/nonexistent")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the kit's .pc files and nothing of the host.
set(ENV{PKG_CONFIG_LIBDIR} "${_sonvara_pc_libdir}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
