# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads flavour, which
# carries std::thread and std::jthread). Programs and libraries link statically, so nothing from
# the MinGW run time has to be shipped beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HL_MINGW_TRIPLET}-windres)

# The third-party libraries that scripts/setup-windows builds for Windows, in its cache.
if(DEFINED ENV{HL_WINDOWS_CACHE})
  set(HL_WINDOWS_PREFIX $ENV{HL_WINDOWS_CACHE}/prefix)
else()
  set(HL_WINDOWS_PREFIX /var/cache/hushlink-windows/prefix)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${HL_MINGW_TRIPLET} ${HL_WINDOWS_PREFIX})
set(ENV{PKG_CONFIG_LIBDIR} ${HL_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
