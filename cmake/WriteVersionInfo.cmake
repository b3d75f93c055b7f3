# Writes the source that holds what `stubkit --version` prints.
#   cmake -DVERSION=1.2.3 [-DSTUB=stub.exe] -DSDK_SOURCES="lzma 9.22-2.2, ..."
#         -DTEMPLATE=in -DOUTPUT=out -P WriteVersionInfo.cmake
# Without STUB the digest is left empty. The output is rewritten only when it
# changes, so stubkit is relinked only then.
set(STUBKIT_VERSION "${VERSION}")
set(RELEASE_STUB_SHA256 "")
if(STUB)
  file(SHA256 "${STUB}" RELEASE_STUB_SHA256)
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
