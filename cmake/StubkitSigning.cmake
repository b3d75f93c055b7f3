# Building, signing and tagging installers from CMake: for this project's
# stubs, and installed with stubkit as part of its CMake package
# (find_package(stubkit)).
#
# stubkit_add_installer(TARGET name CONFIG installer.toml OUTPUT out
#                       [SIGN CERT cert KEY key [TIMESTAMP url] [RESERVE]]
#                       [TAG text])
#   Adds the target `name`, built by default, that runs
#   `stubkit build --config installer.toml -o out` (the description file's
#   own output is overridden), then with SIGN signs the installer (see
#   stubkit_sign_file) and with TAG writes the tag into the signed file
#   (`stubkit tag set`; TAG needs SIGN). The description file and every file
#   it names (members, icon, manifest) are dependencies: stubkit reports them
#   in a dependency file, so changing any of them rebuilds `out`. The steps
#   before the last leave out.unsigned.exe and out.signed.exe beside `out`.
#
# stubkit_sign_file(OUTPUT out INPUT in CERT cert KEY key
#                   [TIMESTAMP url] [RESERVE] [DEPENDS dep...] [TARGET name])
#   Adds the custom command that signs INPUT into OUTPUT with SHA-256 (written
#   beside as a temporary file and renamed, so a failed signing leaves no
#   OUTPUT). INPUT may be a generator expression such as $<TARGET_FILE:stub>;
#   name its target in DEPENDS. TIMESTAMP names an RFC 3161 time-stamping
#   server (osslsigncode -ts), so that the signature outlives the
#   certificate. With RESERVE, the certificate that reserves room for the tag
#   (`stubkit tag reserve`) is made next to OUTPUT (OUTPUT.reserved.pem) and
#   added to the signature, so that `stubkit tag set` later writes each copy's
#   tag in place. With TARGET, also adds a target of that name, built by
#   default, that produces OUTPUT.
#
# stubkit_throwaway_certificate(CERT cert KEY key SUBJECT "/CN=...")
#   Adds the custom command that makes a self-signed code-signing certificate
#   and its key with openssl, for tests and demos; openssl's progress output
#   stays out of the build log.
#
# The stubkit these run is the imported executable stubkit::stubkit;
# STUBKIT_TOOL_DEPENDS, when set, names the targets that build it.

function(stubkit_throwaway_certificate)
  cmake_parse_arguments(MAKE "" "CERT;KEY;SUBJECT" "" ${ARGN})
  find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
  add_custom_command(OUTPUT "${MAKE_CERT}" "${MAKE_KEY}"
    COMMAND "${OPENSSL_EXECUTABLE}" genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "${MAKE_KEY}"
    COMMAND "${OPENSSL_EXECUTABLE}" req -x509 -new -key "${MAKE_KEY}" -out "${MAKE_CERT}"
            -days 3650 -subj "${MAKE_SUBJECT}" -addext "extendedKeyUsage=codeSigning"
    COMMENT "Making a throwaway code-signing certificate"
    VERBATIM)
endfunction()

function(stubkit_sign_file)
  cmake_parse_arguments(SIGN "RESERVE" "OUTPUT;INPUT;CERT;KEY;TIMESTAMP;TARGET" "DEPENDS" ${ARGN})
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
  set(timestamp_arguments)
  if(SIGN_TIMESTAMP)
    set(timestamp_arguments -ts "${SIGN_TIMESTAMP}")
  endif()
  add_custom_command(OUTPUT "${SIGN_OUTPUT}"
    ${reserve_commands}
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${partial}"
    COMMAND "${OSSLSIGNCODE_EXECUTABLE}" sign -certs "${SIGN_CERT}" -key "${SIGN_KEY}" -h sha256
            ${reserve_arguments} ${timestamp_arguments} -in "${SIGN_INPUT}" -out "${partial}"
    COMMAND "${CMAKE_COMMAND}" -E rename "${partial}" "${SIGN_OUTPUT}"
    DEPENDS ${SIGN_DEPENDS} "${SIGN_CERT}" "${SIGN_KEY}" ${reserve_depends}
    COMMENT "Signing ${SIGN_OUTPUT}"
    VERBATIM)
  if(SIGN_TARGET)
    add_custom_target(${SIGN_TARGET} ALL DEPENDS "${SIGN_OUTPUT}")
  endif()
endfunction()


function(stubkit_add_installer)
  cmake_parse_arguments(ADD "SIGN;RESERVE" "TARGET;CONFIG;OUTPUT;CERT;KEY;TIMESTAMP;TAG" "" ${ARGN})
  foreach(required TARGET CONFIG OUTPUT)
    if(NOT ADD_${required})
      message(FATAL_ERROR "stubkit_add_installer: ${required} is required")
    endif()
  endforeach()
  if(NOT TARGET stubkit::stubkit)
    message(FATAL_ERROR "stubkit_add_installer: needs stubkit (find_package(stubkit))")
  endif()
  if(ADD_SIGN AND (NOT ADD_CERT OR NOT ADD_KEY))
    message(FATAL_ERROR "stubkit_add_installer: SIGN needs CERT and KEY")
  endif()
  if(NOT ADD_SIGN AND (ADD_CERT OR ADD_KEY OR ADD_TIMESTAMP OR ADD_RESERVE))
    message(FATAL_ERROR "stubkit_add_installer: CERT, KEY, TIMESTAMP and RESERVE belong after SIGN")
  endif()
  if(ADD_TAG AND NOT ADD_SIGN)
    message(FATAL_ERROR "stubkit_add_installer: TAG needs SIGN (the tag goes into the signature)")
  endif()
  get_filename_component(config "${ADD_CONFIG}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output "${ADD_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")

  set(built "${output}")
  if(ADD_SIGN)
    set(built "${output}.unsigned.exe")
  endif()
  get_filename_component(output_directory "${built}" DIRECTORY)
  add_custom_command(OUTPUT "${built}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_directory}"
    COMMAND "$<TARGET_FILE:stubkit::stubkit>" build --config "${config}" -o "${built}" --depfile "${built}.d"
    DEPFILE "${built}.d"
    DEPENDS "${config}" ${STUBKIT_TOOL_DEPENDS}
    COMMENT "Building the installer ${built}"
    VERBATIM)

  if(ADD_SIGN)
    set(signed "${output}")
    if(ADD_TAG)
      set(signed "${output}.signed.exe")
    endif()
    set(sign_options)
    if(ADD_TIMESTAMP)
      list(APPEND sign_options TIMESTAMP "${ADD_TIMESTAMP}")
    endif()
    if(ADD_RESERVE)
      list(APPEND sign_options RESERVE)
    endif()
    stubkit_sign_file(OUTPUT "${signed}" INPUT "${built}" CERT "${ADD_CERT}" KEY "${ADD_KEY}" ${sign_options}
                      DEPENDS "${built}")
    if(ADD_TAG)
      add_custom_command(OUTPUT "${output}"
        COMMAND "$<TARGET_FILE:stubkit::stubkit>" tag set "${signed}" "${ADD_TAG}" -o "${output}"
        DEPENDS "${signed}" ${STUBKIT_TOOL_DEPENDS}
        COMMENT "Tagging ${output}"
        VERBATIM)
    endif()
  endif()
  add_custom_target(${ADD_TARGET} ALL DEPENDS "${output}")
endfunction()
