#include "tagged_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "descriptor.h"
#include "tool_error.h"

bool IsServableName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool PathEncodesNul(const char* target) {
  for (const char* at = target; *at != '\0' && *at != '?'; ++at) {
    if (at[0] == '%' && at[1] == '0' && at[2] == '0') return true;
  }
  return false;
}

void CheckFixedTagFits(const ServeConfig& config, int directory) {
  const std::string fixed = FixedTagText(config);
  if (fixed.empty()) return;
  // A descriptor of its own, so that listing leaves `directory`'s offset alone.
  const int own = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = own < 0 ? nullptr : ::fdopendir(own);
  if (listing == nullptr) {
    const int error = errno;
    if (own >= 0) ::close(own);
    throw ToolError("cannot list the directory " + config.directory + ": " + std::strerror(error));
  }
  struct CloseDirectory {
    void operator()(DIR* open) const { ::closedir(open); }
  };
  std::unique_ptr<DIR, CloseDirectory> closer(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!IsServableName(name)) continue;
    Descriptor file(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status = {};
    if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    uint32_t room = 0;
    try {
      room = StubSnapshot(file.Get(), VersionOf(status), ChecksumNeed::Skip).Room();
    } catch (const ToolError&) {
      continue;  // not a stub: its downloads get 404 whatever the tag
    }
    if (fixed.size() > room) {
      throw ToolError(config.fixedWhere + ": the fixed keys make a tag of " + std::to_string(fixed.size()) +
                      " bytes, but the reserved record of " + config.directory + "/" + name + " has room for " +
                      std::to_string(room) + ", so every download of it would be refused (shorten the fixed values, "
                      "or reserve more room with 'stubkit tag reserve --size')");
    }
  }
}

void LayPatchOver(uint8_t* bytes, uint64_t first, size_t count, const ReservedTagPatch& patch,
                  const uint8_t (&checksum)[4]) {
  auto lay = [&](uint64_t offset, const uint8_t* changed, size_t size) {
    const uint64_t begin = std::max(offset, first);
    const uint64_t end = std::min(offset + size, first + count);
    if (begin < end) std::memcpy(bytes + (begin - first), changed + (begin - offset), static_cast<size_t>(end - begin));
  };
  lay(patch.checksumOffset, checksum, sizeof(checksum));
  lay(patch.recordOffset, patch.recordAfter.data(), patch.recordAfter.size());
}

namespace {

// The descriptor of the file `name` in the directory open at `directory`.
int OpenServable(int directory, const std::string& name) {
  if (!IsServableName(name)) throw DownloadRefused{404, "not a servable file name"};
  // Non-blocking, so that a FIFO cannot stall the open; it is refused later.
  const int file = ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (file < 0) throw DownloadRefused{404, std::string("cannot open it: ") + std::strerror(errno)};
  return file;
}

}  // namespace

TaggedDownload::TaggedDownload(StubCache& cache, int directory, const std::string& name, const std::string& tag)
    : file_(OpenServable(directory, name)) {
  struct stat status = {};
  if (::fstat(file_.Get(), &status) != 0) throw DownloadRefused{404, std::string("cannot examine it: ") + std::strerror(errno)};
  if (!S_ISREG(status.st_mode)) throw DownloadRefused{404, "not a signed stub with a reserved tag record: not a regular file"};
  try {
    snapshot_ = cache.Get(file_.Get(), status);
  } catch (const FileChanged& error) {
    throw DownloadRefused{503, error.what()};
  } catch (const ToolError& error) {
    throw DownloadRefused{404, std::string("not a signed stub with a reserved tag record: ") + error.what()};
  }
  try {
    patch_ = snapshot_->Plan(tag);
  } catch (const ToolError& error) {
    throw DownloadRefused{400, error.what()};
  }
  WriteLe32(checksum_, patch_.checksumAfter);
  etag_ = snapshot_->ETag(tag);
}

void TaggedDownload::Read(uint64_t first, uint8_t* into, size_t count) const {
  for (size_t done = 0; done < count;) {
    const ssize_t got = ::pread(file_.Get(), into + done, count - done, static_cast<off_t>(first + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileChanged(std::string("cannot read the file: ") + std::strerror(errno));
    if (got == 0) throw FileChanged("the file became shorter while it was sent");
    done += static_cast<size_t>(got);
  }
  // Checked after the read: bytes read while the file was still the planned
  // version are that version's.
  struct stat status = {};
  if (::fstat(file_.Get(), &status) != 0 || VersionOf(status) != snapshot_->Version()) {
    throw FileChanged("the file changed while it was sent");
  }
  LayPatchOver(into, first, count, patch_, checksum_);
}
