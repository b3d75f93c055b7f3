# Host tests of the payload's check record and of the streamed decode.
if(NOT WIN32)
  add_executable(payload_stream_test
    ${CMAKE_CURRENT_LIST_DIR}/payload_check_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/streamed_decode_test.cpp)
  target_link_libraries(payload_stream_test PRIVATE payload_core payload_encoder payload_test_support GTest::gtest_main)
  target_include_directories(payload_stream_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/payload)
  stubkit_warnings(payload_stream_test)
  add_test(NAME payload_stream_test COMMAND payload_stream_test)
endif()
