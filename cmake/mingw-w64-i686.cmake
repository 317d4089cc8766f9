# Cross build for 32-bit Windows with Debian's MinGW-w64 toolchain (g++-mingw-w64-i686), in its
# POSIX thread model, which std::thread and std::mutex need. Dependencies built for the target are
# found through CMAKE_FIND_ROOT_PATH (a list of install prefixes) and PKG_CONFIG_LIBDIR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(RSAAPI_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${RSAAPI_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RSAAPI_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${RSAAPI_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${RSAAPI_MINGW_TRIPLET}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${RSAAPI_MINGW_TRIPLET}-ranlib CACHE FILEPATH "Archive indexer")
set(CMAKE_OBJDUMP ${RSAAPI_MINGW_TRIPLET}-objdump CACHE FILEPATH "Object file dumper")
set(CMAKE_STRIP ${RSAAPI_MINGW_TRIPLET}-strip CACHE FILEPATH "Symbol stripper")

# Headers and libraries come from the target's folders only; programs from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${RSAAPI_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
