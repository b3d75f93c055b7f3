# libFuzzer targets (host-asan build, clang), each run as a CTest test for a
# bounded time or a bounded number of runs.
#
#   stubkit_add_fuzzer(NAME
#     SOURCES files...            compiled with coverage instrumentation
#     [LIBRARIES targets...] [INCLUDES dirs...]
#     [SECONDS n]                 -max_total_time (default STUBKIT_FUZZ_SECONDS)
#     [SEEDS fixture dir...]      a CTest fixture that writes the seed directories
#     [OPTIONS libFuzzer options...])
#
# The fuzzer keeps what it finds in <binary dir>/NAME-run/corpus between runs,
# writes crash inputs there and gets that directory's tmp/ as TMPDIR.
set(STUBKIT_FUZZ_SECONDS 60 CACHE STRING "Seconds each fuzz test runs under ctest")

function(stubkit_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBRARIES;INCLUDES;SEEDS;OPTIONS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(F_LIBRARIES)
    target_link_libraries(${name} PRIVATE ${F_LIBRARIES})
  endif()
  if(F_INCLUDES)
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
  endif()
  stubkit_warnings(${name})

  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-run)
  file(MAKE_DIRECTORY ${work}/corpus ${work}/tmp)
  set(bound)
  if(F_SECONDS)
    set(bound -max_total_time=${F_SECONDS})
  elseif(NOT F_OPTIONS MATCHES "-runs=")
    set(bound -max_total_time=${STUBKIT_FUZZ_SECONDS})
  endif()
  set(seed_dirs)
  set(fixture)
  if(F_SEEDS)
    list(POP_FRONT F_SEEDS fixture)
    set(seed_dirs ${F_SEEDS})
  endif()
  add_test(NAME ${name}
    COMMAND ${name} ${bound} -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=${work}/
            ${F_OPTIONS} ${work}/corpus ${seed_dirs})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz ENVIRONMENT "TMPDIR=${work}/tmp")
  if(fixture)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${fixture})
  endif()
endfunction()
