# What `cmake --install` puts in place for a publisher, and the Debian package
# of it (`cmake --preset package && cmake --build --preset package`, or
# `make package`, which builds nothing else):
#
#   bin/stubkit                              the tool, with the release stub inside
#   share/man/man1/stubkit.1.gz              written from the --help texts
#   share/doc/stubkit/publishing.md          the README's publisher sections, standing alone
#   share/doc/stubkit/{copyright,changelog.gz}
#   lib/cmake/stubkit/                       find_package(stubkit): stubkit::stubkit
#                                            and stubkit_sign_file
#   lib/systemd/system/stubkit-serve@.service  `stubkit serve` with /etc/stubkit/NAME.conf
#   share/doc/stubkit/examples/serve.conf    a configuration to start from
#
# Nothing else of the build is installed: no test program, no MinGW, Wine or
# LZMA SDK file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(STUBKIT_PACKAGE_MAINTAINER "stubkit developers <stubkit@example.org>"
    CACHE STRING "The package's Maintainer field (name and address)")
set(STUBKIT_SUMMARY "build and tag self-extracting Windows setup stubs")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(install_files ${CMAKE_BINARY_DIR}/install-files)

add_custom_command(OUTPUT ${install_files}/stubkit.1.gz
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/make-manpage $<TARGET_FILE:stubkit>
          ${install_files}/stubkit.1.gz --summary ${STUBKIT_SUMMARY}
  DEPENDS stubkit ${PROJECT_SOURCE_DIR}/scripts/make-manpage
  COMMENT "Writing the manual page from stubkit's --help texts"
  VERBATIM)
add_custom_command(OUTPUT ${install_files}/publishing.md
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/readme-section ${PROJECT_SOURCE_DIR}/README.md
          ${install_files}/publishing.md "# stubkit: the publisher's flow"
          "The publisher's flow" "Three ways to tag" "stubkit build in detail"
          "Large payloads and the check record" "stubkit tag in detail" "stubkit inspect"
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/scripts/readme-section
  VERBATIM)
# Debian wants the changelog of a native package compressed, without a name or
# time stamp in the gzip header (gzip -n).
add_custom_command(OUTPUT ${install_files}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${STUBKIT_PACKAGE_MAINTAINER}
          -DOUTPUT=${install_files}/changelog -P ${PROJECT_SOURCE_DIR}/cmake/WriteChangelog.cmake
  COMMAND gzip -9nf ${install_files}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/WriteChangelog.cmake
  VERBATIM)
add_custom_target(install_files ALL DEPENDS
  ${install_files}/stubkit.1.gz ${install_files}/publishing.md ${install_files}/changelog.gz)

install(TARGETS stubkit EXPORT stubkitTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${install_files}/stubkit.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${install_files}/publishing.md ${install_files}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The download server as a service: not enabled by the package (it has no
# configuration yet), started per configuration by the administrator.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/serve/stubkit-serve@.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/serve/serve.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The CMake package, relocatable: every path in it is relative to where it is found.
set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/stubkit)
install(EXPORT stubkitTargets NAMESPACE stubkit:: DESTINATION ${cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/stubkitConfig.cmake.in
  ${install_files}/stubkitConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${install_files}/stubkitConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${install_files}/stubkitConfig.cmake ${install_files}/stubkitConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/StubkitSigning.cmake
        DESTINATION ${cmake_dir})

# The Debian package. Depends comes from dpkg-shlibdeps over the installed
# stubkit, so it names exactly the shared libraries it loads (libarchive, expat,
# OpenSSL's libcrypto, libmicrohttpd and RE2 for `stubkit serve`, the C and C++
# runtimes) at the versions it was built against. No maintainer scripts: the
# package only places files. lintian finds no error or warning
# (tests/packaging checks that). Its informational notes are harmless: binary-has-unneeded-section .comment (the compilers'
# identification strings, which a plain strip keeps) and
# spelling-error-in-binary "buil" (the word "build" that the compiler stores
# as two immediates in stubkit's code).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stubkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${STUBKIT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${STUBKIT_SUMMARY})
set(CPACK_PACKAGE_DESCRIPTION
  "stubkit makes Windows installers on a Linux machine, without a compiler. It
packs an installer's files into a self-extracting setup stub (a small 32-bit
Windows program carried inside stubkit), and writes a per-download tag into
the stub's Authenticode certificate table after signing, without breaking the
signature. When run, the stub unpacks the files into a private work
directory, starts the setup program with a command line built from the tag,
returns its exit code and removes what it unpacked.

Signing itself is done with osslsigncode. A CMake package
(find_package(stubkit)) provides the tool and a signing function to builds.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS osslsigncode)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
