# The LZMA SDK's encoder, decoder, match finder and x86 branch converter, compiled from its C
# sources: KAZ_LZMA_SDK_DIR is an unpacked SDK of 7-Zip 23 or newer (the directory holding
# C/LzmaEnc.c, or that C directory itself), such as Debian's 7zip source package that
# scripts/fetch-lzma-sdk-source.sh unpacks. Our scripts fetch it into their build directory's _deps
# and pass it; a configure without it fetches it there itself.
set(KAZ_LZMA_SDK_DIR "" CACHE PATH "The LZMA SDK, unpacked (the directory holding C/LzmaEnc.c)")
set(kaz_lzma_sdk_dir ${KAZ_LZMA_SDK_DIR})
if(NOT kaz_lzma_sdk_dir)
  set(kaz_lzma_sdk_dir ${CMAKE_BINARY_DIR}/_deps/lzma-sdk-source)
  if(NOT EXISTS ${kaz_lzma_sdk_dir}/C/Bra86.c)
    message(STATUS "KAZ_LZMA_SDK_DIR not given: fetching the LZMA SDK (Debian's 7zip sources) into ${kaz_lzma_sdk_dir}")
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-lzma-sdk-source.sh ${kaz_lzma_sdk_dir}
                    RESULT_VARIABLE fetch_result)
    if(NOT fetch_result EQUAL 0)
      message(FATAL_ERROR "The LZMA SDK could not be fetched. Unpack it with "
              "scripts/fetch-lzma-sdk-source.sh DIR (or take any SDK of 7-Zip 23 or newer) and "
              "configure with -DKAZ_LZMA_SDK_DIR=DIR")
    endif()
  endif()
endif()
if(EXISTS ${kaz_lzma_sdk_dir}/C/LzmaEnc.c)
  set(kaz_lzma_sdk_c ${kaz_lzma_sdk_dir}/C)
else()
  set(kaz_lzma_sdk_c ${kaz_lzma_sdk_dir})
endif()
# LzFindOpt.c, Bra86.c and the ISeqInStreamPtr interfaces came with 7-Zip 23; older SDKs (such as
# the 9.22 of Debian's lzma-dev) have another API.
set(kaz_lzma_sdk_files LzFind.c LzFindOpt.c LzmaDec.c LzmaEnc.c CpuArch.c Bra86.c)
foreach(f ${kaz_lzma_sdk_files} 7zTypes.h 7zVersion.h Bra.h)
  if(NOT EXISTS ${kaz_lzma_sdk_c}/${f})
    message(FATAL_ERROR "No ${f} in ${kaz_lzma_sdk_c}: KAZ_LZMA_SDK_DIR must hold the LZMA SDK of "
            "7-Zip 23 or newer (scripts/fetch-lzma-sdk-source.sh DIR unpacks one)")
  endif()
endforeach()
file(STRINGS ${kaz_lzma_sdk_c}/7zTypes.h kaz_lzma_sdk_new_api REGEX "ISeqInStreamPtr")
if(NOT kaz_lzma_sdk_new_api)
  message(FATAL_ERROR "${kaz_lzma_sdk_c}/7zTypes.h is of an LZMA SDK older than 7-Zip 23")
endif()
file(STRINGS ${kaz_lzma_sdk_c}/7zVersion.h kaz_lzma_sdk_version REGEX "define MY_VERSION_NUMBERS")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" kaz_lzma_sdk_version "${kaz_lzma_sdk_version}")
message(STATUS "LZMA SDK ${kaz_lzma_sdk_version} from ${kaz_lzma_sdk_c}")

list(TRANSFORM kaz_lzma_sdk_files PREPEND ${kaz_lzma_sdk_c}/)
add_library(kaz_lzma_sdk STATIC ${kaz_lzma_sdk_files})
# Single-threaded: the library runs its passes on threads of its own.
target_compile_definitions(kaz_lzma_sdk PUBLIC Z7_ST)
# Third-party sources: compiled without our warning flags.
target_include_directories(kaz_lzma_sdk SYSTEM PUBLIC ${kaz_lzma_sdk_c})
# On CPUs that allow it (x86, ARM64) the SDK reads and writes 32-bit words at any address, by
# design: the alignment check of the undefined-behaviour sanitizer is off for its sources alone.
if(KAZ_SANITIZE)
  target_compile_options(kaz_lzma_sdk PRIVATE -fno-sanitize=alignment)
endif()
# Under ThreadSanitizer the SDK's sources stay uninstrumented: each encoder and decoder runs on
# one thread at a time, and instrumented they would make every LZMA test many times slower.
if(KAZ_TSAN)
  target_compile_options(kaz_lzma_sdk PRIVATE -fno-sanitize=thread)
endif()
