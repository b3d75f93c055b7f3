# Host tests of the payload's check record and of the streamed decode.
if(NOT WIN32)
  add_executable(payload_stream_test
    ${CMAKE_CURRENT_LIST_DIR}/check_record_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/streamed_decode_test.cpp)
  target_link_libraries(payload_stream_test PRIVATE payload_core payload_encoder payload_test_support GTest::gtest_main)
  target_include_directories(payload_stream_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/payload)
  stubkit_warnings(payload_stream_test)
  add_test(NAME payload_stream_test COMMAND payload_stream_test)

  add_executable(streamed_encoder_test ${CMAKE_SOURCE_DIR}/tests/tools/payload/streamed_encoder_test.cpp)
  target_link_libraries(streamed_encoder_test PRIVATE payload_builder payload_test_support GTest::gtest_main)
  stubkit_warnings(streamed_encoder_test)
  add_test(NAME streamed_encoder_test COMMAND streamed_encoder_test)
endif()

if(NOT WIN32)
  return()
endif()

# Under Wine: stubs above the in-memory limit (a 1 GiB archive with a 600 MiB
# member, and one of 150 MiB for the full-disk cases), copies of the
# reference stub damaged in place, and the reference payload without its check
# record. The members are sparse and compress to almost nothing; they and
# their payloads are built once per build, with `stubkit payload --fast`.
set(large ${CMAKE_CURRENT_BINARY_DIR}/large)
set(large_members ${large}/big.bin ${large}/second.bin ${large}/medium.bin ${large}/expected.txt)
add_custom_command(OUTPUT ${large_members}
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/make_large_members.py ${large}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_large_members.py
  COMMENT "Sparse members for the large-payload tests" VERBATIM)

function(large_payload_stub name)
  set(payload ${large}/${name}.payload)
  add_custom_command(OUTPUT ${payload}
    COMMAND ${STUBKIT_HOST} payload --fast -o ${payload} Setup.exe=$<TARGET_FILE:fake_setup> ${ARGN}
    DEPENDS host_tools ${STUBKIT_HOST} fake_setup ${large_members}
    COMMENT "Payload ${name}" VERBATIM)
  stubkit_payload_rc(${large}/${name}.rc ${payload})
  stubkit_add_stub(${name} PAYLOAD_RC ${large}/${name}.rc)
endfunction()
large_payload_stub(stub_large ${large}/big.bin ${large}/second.bin)
large_payload_stub(stub_medium ${large}/medium.bin)

# The reference payload without a check record, as stubs were built before.
stubkit_payload_rc(${large}/no_check.rc ${STUB_PAYLOAD_FILE} NO_CHECK_RECORD)
stubkit_add_stub(stub_no_check PAYLOAD_RC ${large}/no_check.rc)
add_dependencies(stub_no_check stub_payload)

# A payload built damaged: its stream header announces one byte more than
# the main stream holds. Its check record matches it.
set(damaged ${large}/damaged)
add_custom_command(OUTPUT ${damaged}/bad_bcj2.payload
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/payload/make_test_data.py ${damaged}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/payload/make_test_data.py VERBATIM)
stubkit_payload_rc(${large}/bad_stream_header.rc ${damaged}/bad_bcj2.payload)
stubkit_add_stub(stub_bad_stream_header PAYLOAD_RC ${large}/bad_stream_header.rc)

add_executable(large_payload_test ${CMAKE_CURRENT_LIST_DIR}/large_payload_test.cpp)
target_link_libraries(large_payload_test PRIVATE stub_harness gtest_main)
add_dependencies(large_payload_test stub stub_large stub_medium stub_no_check stub_bad_stream_header fake_setup)
stubkit_warnings(large_payload_test)
stubkit_win_test(large_payload_test)

add_test(NAME small_disks_mount COMMAND ${CMAKE_CURRENT_LIST_DIR}/small_disks ${large} mount)
add_test(NAME small_disks_unmount COMMAND ${CMAKE_CURRENT_LIST_DIR}/small_disks ${large} unmount)
set_tests_properties(small_disks_mount PROPERTIES FIXTURES_SETUP small_disks)
set_tests_properties(small_disks_unmount PROPERTIES FIXTURES_CLEANUP small_disks)
set_tests_properties(large_payload_test PROPERTIES
  RESOURCE_LOCK wine_registry
  FIXTURES_REQUIRED small_disks
  ENVIRONMENT "STUB_TEST_SCRATCH=${large}/scratch;STUB_TEST_WINE_LOG=${large}/wine-stderr.log;STUB_EXE=$<TARGET_FILE:stub>;STUB_PAYLOAD=${STUB_PAYLOAD_FILE};STUB_LARGE_EXE=$<TARGET_FILE:stub_large>;STUB_MEDIUM_EXE=$<TARGET_FILE:stub_medium>;STUB_NO_CHECK_EXE=$<TARGET_FILE:stub_no_check>;STUB_BAD_STREAM_HEADER_EXE=$<TARGET_FILE:stub_bad_stream_header>;LARGE_EXPECTED=${large}/expected.txt;SMALL_DISKS=${large}/small-disks")
