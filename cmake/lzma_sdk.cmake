# The LZMA SDK encoder and decoder, compiled from the sources that Debian's lzma-dev ships.
set(KAZ_LZMA_SDK_DIR /usr/include/lzma CACHE PATH "Directory holding the LZMA SDK C sources")
if(NOT EXISTS ${KAZ_LZMA_SDK_DIR}/LzmaEnc.c)
  message(FATAL_ERROR "LZMA SDK sources not found in ${KAZ_LZMA_SDK_DIR}; run scripts/setup.sh")
endif()
add_library(kaz_lzma_sdk STATIC
  ${KAZ_LZMA_SDK_DIR}/LzFind.c
  ${KAZ_LZMA_SDK_DIR}/LzmaDec.c
  ${KAZ_LZMA_SDK_DIR}/LzmaEnc.c)
target_compile_definitions(kaz_lzma_sdk PUBLIC _7ZIP_ST)
target_include_directories(kaz_lzma_sdk SYSTEM PUBLIC ${KAZ_LZMA_SDK_DIR})
