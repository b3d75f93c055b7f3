# Signing stub.exe with osslsigncode (SHA-256), by default with a reserved tag
# record: a throwaway certificate from `stubkit tag reserve` added to the
# signature's certificate set with -ac, so that `stubkit tag set` later
# writes each copy's tag in place.
#
#   -DSTUB_SIGN_CERT=cert.pem -DSTUB_SIGN_KEY=key.pem   sign; the output is
#                                  stub/stub-signed.exe in the build directory
#   -DSTUB_SIGN_RESERVE=OFF        sign without the reserved record
#
# The functions are in StubkitSigning.cmake.

set(STUB_SIGN_CERT "" CACHE FILEPATH "PEM certificate (chain) to sign stub.exe with; empty: do not sign")
set(STUB_SIGN_KEY "" CACHE FILEPATH "PEM private key that goes with STUB_SIGN_CERT")
option(STUB_SIGN_RESERVE "Reserve room for the tag inside the signature when signing" ON)

include(${CMAKE_CURRENT_LIST_DIR}/StubkitSigning.cmake)

if(STUB_SIGN_CERT OR STUB_SIGN_KEY)
  if(NOT STUB_SIGN_CERT OR NOT STUB_SIGN_KEY)
    message(FATAL_ERROR "Signing needs both STUB_SIGN_CERT and STUB_SIGN_KEY")
  endif()
  set(stub_reserve)
  if(STUB_SIGN_RESERVE)
    set(stub_reserve RESERVE)
  endif()
  stubkit_sign_file(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/stub-signed.exe" INPUT "$<TARGET_FILE:stub>"
                    CERT "${STUB_SIGN_CERT}" KEY "${STUB_SIGN_KEY}" ${stub_reserve}
                    DEPENDS stub TARGET stub_signed)
endif()
