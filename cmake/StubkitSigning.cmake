# Signing files with osslsigncode from CMake: for this project's stubs, and
# installed with stubkit as part of its CMake package (find_package(stubkit)).
#
# stubkit_sign_file(OUTPUT out INPUT in CERT cert KEY key
#                   [RESERVE] [DEPENDS dep...] [TARGET name])
#   Adds the custom command that signs INPUT into OUTPUT with SHA-256 (written
#   beside as a temporary file and renamed, so a failed signing leaves no
#   OUTPUT). INPUT may be a generator expression such as $<TARGET_FILE:stub>;
#   name its target in DEPENDS. With RESERVE, the certificate that reserves
#   room for the tag (`stubkit tag reserve`) is made next to OUTPUT
#   (OUTPUT.reserved.pem) and added to the signature, so that `stubkit tag set`
#   later writes each copy's tag in place. With TARGET, also adds a target of
#   that name, built by default, that produces OUTPUT.
#
# stubkit_throwaway_certificate(CERT cert KEY key SUBJECT "/CN=...")
#   Adds the custom command that makes a self-signed code-signing certificate
#   and its key with openssl, for tests and demos.
#
# The stubkit that RESERVE runs is the imported executable stubkit::stubkit;
# STUBKIT_TOOL_DEPENDS, when set, names the targets that build it.

function(stubkit_throwaway_certificate)
  cmake_parse_arguments(MAKE "" "CERT;KEY;SUBJECT" "" ${ARGN})
  find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
  add_custom_command(OUTPUT "${MAKE_CERT}" "${MAKE_KEY}"
    COMMAND "${OPENSSL_EXECUTABLE}" req -x509 -newkey rsa:2048 -nodes -keyout "${MAKE_KEY}" -out "${MAKE_CERT}"
            -days 3650 -subj "${MAKE_SUBJECT}" -addext "extendedKeyUsage=codeSigning"
    COMMENT "Making a throwaway code-signing certificate"
    VERBATIM)
endfunction()

function(stubkit_sign_file)
  cmake_parse_arguments(SIGN "RESERVE" "OUTPUT;INPUT;CERT;KEY;TARGET" "DEPENDS" ${ARGN})
  foreach(required OUTPUT INPUT CERT KEY)
    if(NOT SIGN_${required})
      message(FATAL_ERROR "stubkit_sign_file: ${required} is required")
    endif()
  endforeach()
  find_program(OSSLSIGNCODE_EXECUTABLE osslsigncode)
  if(NOT OSSLSIGNCODE_EXECUTABLE)
    message(FATAL_ERROR "stubkit_sign_file: osslsigncode not found (install the osslsigncode package)")
  endif()

  set(partial "${SIGN_OUTPUT}.partial")
  set(reserve_commands)
  set(reserve_arguments)
  set(reserve_depends)
  if(SIGN_RESERVE)
    set(reserved "${SIGN_OUTPUT}.reserved.pem")
    if(NOT TARGET stubkit::stubkit)
      message(FATAL_ERROR "stubkit_sign_file: RESERVE needs stubkit (find_package(stubkit))")
    endif()
    set(reserve_commands COMMAND "$<TARGET_FILE:stubkit::stubkit>" tag reserve -o "${reserved}")
    set(reserve_arguments -ac "${reserved}")
    set(reserve_depends ${STUBKIT_TOOL_DEPENDS})
  endif()
  add_custom_command(OUTPUT "${SIGN_OUTPUT}"
    ${reserve_commands}
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${partial}"
    COMMAND "${OSSLSIGNCODE_EXECUTABLE}" sign -certs "${SIGN_CERT}" -key "${SIGN_KEY}" -h sha256
            ${reserve_arguments} -in "${SIGN_INPUT}" -out "${partial}"
    COMMAND "${CMAKE_COMMAND}" -E rename "${partial}" "${SIGN_OUTPUT}"
    DEPENDS ${SIGN_DEPENDS} "${SIGN_CERT}" "${SIGN_KEY}" ${reserve_depends}
    COMMENT "Signing ${SIGN_OUTPUT}"
    VERBATIM)
  if(SIGN_TARGET)
    add_custom_target(${SIGN_TARGET} ALL DEPENDS "${SIGN_OUTPUT}")
  endif()
endfunction()

