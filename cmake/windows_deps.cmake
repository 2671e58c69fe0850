# Dependencies of the 32-bit Windows build (cmake/mingw-i686.cmake), all linked statically:
# zlib from the MinGW sysroot, minizip compiled from the contrib/minizip sources of Debian's zlib
# source package, libdeflate's zlib decoder compiled from Debian's libdeflate source package,
# GoogleTest compiled from /usr/src/googletest with the same compiler. Crypto, UUIDs and sockets
# come from the system DLLs.

find_library(KAZ_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(KAZ_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(kaz_zlib STATIC IMPORTED)
set_target_properties(kaz_zlib PROPERTIES IMPORTED_LOCATION ${KAZ_ZLIB_STATIC})
target_include_directories(kaz_zlib SYSTEM INTERFACE ${KAZ_ZLIB_INCLUDE})
add_library(ZLIB::ZLIB ALIAS kaz_zlib)

set(KAZ_ZLIB_SOURCE_DIR ${CMAKE_BINARY_DIR}/_deps/zlib-source
    CACHE PATH "Debian's zlib source package, unpacked (for contrib/minizip)")
if(NOT EXISTS ${KAZ_ZLIB_SOURCE_DIR}/contrib/minizip/unzip.c)
  message(STATUS "Fetching Debian's zlib sources into ${KAZ_ZLIB_SOURCE_DIR}")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-zlib-source.sh ${KAZ_ZLIB_SOURCE_DIR}
                  RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0 OR NOT EXISTS ${KAZ_ZLIB_SOURCE_DIR}/contrib/minizip/unzip.c)
    message(FATAL_ERROR "minizip sources missing in ${KAZ_ZLIB_SOURCE_DIR}; run scripts/setup-windows.sh")
  endif()
endif()
add_library(kaz_minizip STATIC
  ${KAZ_ZLIB_SOURCE_DIR}/contrib/minizip/unzip.c
  ${KAZ_ZLIB_SOURCE_DIR}/contrib/minizip/ioapi.c)
# The library includes <minizip/unzip.h>, as with the distribution's package.
target_include_directories(kaz_minizip SYSTEM PUBLIC ${KAZ_ZLIB_SOURCE_DIR}/contrib)
target_compile_definitions(kaz_minizip PRIVATE NOCRYPT NOUNCRYPT)
target_link_libraries(kaz_minizip PUBLIC ZLIB::ZLIB)
set(KAZ_MINIZIP kaz_minizip)

# libdeflate: only its whole-buffer zlib decoder (encoding stays with zlib). The files and flags
# of its own makefile's library build; the x86 code picks its SSE2/AVX2/BMI2 paths at run time.
set(KAZ_LIBDEFLATE_SOURCE_DIR ${CMAKE_BINARY_DIR}/_deps/libdeflate-source
    CACHE PATH "Debian's libdeflate source package, unpacked")
if(NOT EXISTS ${KAZ_LIBDEFLATE_SOURCE_DIR}/lib/zlib_decompress.c)
  message(STATUS "Fetching Debian's libdeflate sources into ${KAZ_LIBDEFLATE_SOURCE_DIR}")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-libdeflate-source.sh ${KAZ_LIBDEFLATE_SOURCE_DIR}
                  RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0 OR NOT EXISTS ${KAZ_LIBDEFLATE_SOURCE_DIR}/lib/zlib_decompress.c)
    message(FATAL_ERROR "libdeflate sources missing in ${KAZ_LIBDEFLATE_SOURCE_DIR}; run scripts/setup-windows.sh")
  endif()
endif()
add_library(kaz_libdeflate STATIC
  ${KAZ_LIBDEFLATE_SOURCE_DIR}/lib/deflate_decompress.c
  ${KAZ_LIBDEFLATE_SOURCE_DIR}/lib/zlib_decompress.c
  ${KAZ_LIBDEFLATE_SOURCE_DIR}/lib/adler32.c
  ${KAZ_LIBDEFLATE_SOURCE_DIR}/lib/utils.c
  ${KAZ_LIBDEFLATE_SOURCE_DIR}/lib/x86/cpu_features.c)
target_include_directories(kaz_libdeflate SYSTEM PUBLIC ${KAZ_LIBDEFLATE_SOURCE_DIR})
target_compile_definitions(kaz_libdeflate PRIVATE _ANSI_SOURCE)
target_compile_options(kaz_libdeflate PRIVATE -O2 -fomit-frame-pointer -std=c99)

set(KAZ_PLATFORM_LIBS bcrypt rpcrt4 ws2_32)

set(KAZ_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${KAZ_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
add_library(GTest::gtest ALIAS gtest)
add_library(GTest::gtest_main ALIAS gtest_main)
add_library(GTest::gmock ALIAS gmock)
add_library(GTest::gmock_main ALIAS gmock_main)
# Test programs are listed when ctest runs (under wine), not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
