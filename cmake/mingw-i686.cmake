# Cross build for 32-bit Windows with Debian's MinGW-w64 compilers (POSIX thread model, so that
# std::thread and std::mutex exist). Tests run through wine:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KAZ_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KAZ_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAZ_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KAZ_MINGW_PREFIX}-windres)
set(CMAKE_AR ${KAZ_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KAZ_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${KAZ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime (libgcc, libstdc++, winpthread) is linked in, so KAZ.dll and the programs import
# only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

find_program(KAZ_WINE wine)
if(KAZ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAZ_WINE})
endif()
