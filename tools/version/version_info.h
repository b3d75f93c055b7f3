// What `stubkit --version` reports, fixed when stubkit is built.
#pragma once

// The project's version, e.g. "1.5.5.5".
const char* StubkitVersion();

// The SHA-256 of the release stub built into this stubkit, as 64 lowercase
// hexadecimal digits, so that a publisher can pin the stub they ship; empty
// when this stubkit was built without one.
const char* ReleaseStubSha256();

// The Debian source packages of the LZMA SDK that the stub and stubkit were
// built from, as "package version" pairs joined by ", ".
const char* LzmaSdkSources();
