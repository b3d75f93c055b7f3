# Writes the package's changelog: one entry for the version being packaged.
#   cmake -DVERSION=1.2.3 -DMAINTAINER="Name <address>" -DOUTPUT=changelog -P WriteChangelog.cmake
# The entry's date is SOURCE_DATE_EPOCH when set, so that a release build
# can make it reproducible; otherwise the time of the build.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${OUTPUT}"
  "stubkit (${VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Release ${VERSION}.\n"
  "\n"
  " -- ${MAINTAINER}  ${date}\n")
