# The LZMA SDK, unpacked by scripts/bootstrap from Debian's source packages:
#   third_party/lzma   LZMA SDK 9.22 (one-call Bcj2_Decode)
#   third_party/7zip   the current SDK (faster LzmaDec, streaming BCJ2 decoder, the encoders)
# Targets:
#   lzma922_dec   LzmaDec + Bcj2 decoders of 9.22
#   lzmasdk_dec   LzmaDec + Bcj2 decoders of the current SDK
#   lzmasdk_bcj2  the current SDK's Bcj2 decoder alone (streaming Bcj2Dec_*)
#   lzmasdk_crc   the current SDK's CRC-32
#   lzmasdk_enc   LZMA and BCJ2 encoders of the current SDK, with the two-thread
#                 match finder (host tools only)
set(LZMA922_DIR "${CMAKE_SOURCE_DIR}/third_party/lzma/C" CACHE PATH "LZMA SDK 9.22 C sources")
set(LZMASDK_DIR "${CMAKE_SOURCE_DIR}/third_party/7zip/C" CACHE PATH "current LZMA SDK C sources")

foreach(dir IN ITEMS "${LZMA922_DIR}" "${LZMASDK_DIR}")
  if(NOT EXISTS "${dir}/LzmaDec.c")
    message(FATAL_ERROR "LZMA SDK sources not found in ${dir}: run scripts/bootstrap first")
  endif()
endforeach()

# lzma_sdk_library(name dir [THREADED] sources...)
function(lzma_sdk_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 sdk "THREADED" "" "")
  set(sources ${sdk_UNPARSED_ARGUMENTS})
  list(TRANSFORM sources PREPEND "${dir}/")
  add_library(${name} STATIC ${sources})
  # The SDK is third-party code: include it as a system directory so our
  # warnings settings do not apply to it. Built single-threaded unless
  # THREADED (the SDK's own threads, on POSIX threads).
  target_include_directories(${name} SYSTEM PUBLIC "${dir}")
  if(sdk_THREADED)
    find_package(Threads REQUIRED)
    target_link_libraries(${name} PUBLIC Threads::Threads)
  else()
    target_compile_definitions(${name} PUBLIC _7ZIP_ST Z7_ST)
  endif()
  set_target_properties(${name} PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE -w)
  if(STUBKIT_SANITIZE)
    # The current SDK loads and stores unaligned words on purpose where the CPU
    # allows it (x86), its BCJ2 encoder adds zero to a null buffer pointer
    # before it has a buffer, and its match finder shifts negative values left
    # (two's complement arithmetic): every other check of the sanitizers applies.
    target_compile_options(${name} PRIVATE -fno-sanitize=alignment,pointer-overflow,shift-base)
  endif()
  if(WIN32)
    # The decoders are the stub's hot path: built for speed, not size.
    target_compile_options(${name} PRIVATE -O2 -ffunction-sections -fdata-sections
      -fno-asynchronous-unwind-tables -fno-unwind-tables)
  endif()
endfunction()

lzma_sdk_library(lzma922_dec "${LZMA922_DIR}" LzmaDec.c Bcj2.c)
# The current SDK's BCJ2 decoder on its own: the streaming Bcj2Dec_* that the
# stub's bounded-memory path uses next to the 9.22 LZMA decoder.
lzma_sdk_library(lzmasdk_bcj2 "${LZMASDK_DIR}" Bcj2.c)
lzma_sdk_library(lzmasdk_dec "${LZMASDK_DIR}" LzmaDec.c)
target_link_libraries(lzmasdk_dec PUBLIC lzmasdk_bcj2)
# CRC-32 (the payload's check record), in the stub and in stubkit alike.
lzma_sdk_library(lzmasdk_crc "${LZMASDK_DIR}" 7zCrc.c 7zCrcOpt.c)
if(WIN32)
  # Under -fdata-sections MinGW puts the 64-byte-aligned, zero-filled CRC table
  # into a .data$ section, which costs the stub 12 KiB of zeros in its file;
  # without it the table lands in .bss and takes no room on disk.
  target_compile_options(lzmasdk_crc PRIVATE -fno-data-sections)
endif()
if(NOT WIN32)
  # Threaded: LzmaEnc's two-thread match finder (LzFindMt), whose matches and
  # so whose output are those of the one-thread bt4 match finder.
  lzma_sdk_library(lzmasdk_enc "${LZMASDK_DIR}" THREADED
    LzmaEnc.c LzFind.c LzFindMt.c LzFindOpt.c Threads.c CpuArch.c Bcj2Enc.c Alloc.c)
endif()
