// The release stub that stubkit carries inside itself, so that `stubkit build`
// needs no other file.
#pragma once

#include <cstddef>
#include <cstdint>

struct EmbeddedFile {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The release stub's bytes (static, never freed); size 0 when this stubkit
// was built without one (a tools-only build), in which case `stubkit build`
// needs --stub.
EmbeddedFile ReleaseStub();
