// A regular file opened and mapped read-only as a whole, so that its headers
// and certificate table can be examined without reading the rest.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "descriptor.h"
#include "pe_image.h"

class MappedFile {
public:
  // Opens `path` (read-write when `writable`, to patch it through the
  // descriptor) and maps it. Throws ToolError naming the file when it cannot be
  // opened, is not a regular file, is empty or cannot be mapped.
  MappedFile(const std::string& path, bool writable);
  // Maps the regular file open at `descriptor` (taking ownership of it).
  MappedFile(int descriptor, const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  ByteView View() const { return ByteView(data_, size_); }
  int Get() const { return file_.Get(); }
  const struct stat& Status() const { return status_; }
  const std::string& Path() const { return path_; }

private:
  void Map();

  std::string path_;
  Descriptor file_;
  struct stat status_ = {};
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
