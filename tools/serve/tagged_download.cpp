/*
 * Serves a stub with a per-request tag without copying it. Names are screened, and the file is
 * opened under the served directory's descriptor and mapped. Its snapshot from the cache plans the
 * tag's patch, and the response is assembled from pieces of the untouched mapping interleaved with
 * the patch's new checksum and record bytes. CheckFixedTagFits runs the same snapshot over every
 * servable stub up front, so fixed keys too long for some record fail at start rather than on each
 * download.
 */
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
  // A leading '.' rules out ".", ".." and hidden names; the allowed characters hold no '/', so a
  // name can never leave the directory.
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool PathEncodesNul(const char* target) {
  // Stops at '?', so a "%00" in the query is not counted; the short-circuit reads at[2] only when
  // at[1] is '0', never past the terminator.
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
  // fdopendir owns `own` only on success, so the failure path closes it itself, after saving
  // errno, which close may change.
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
    // O_NOFOLLOW skips symbolic links and O_NONBLOCK keeps a FIFO from stalling the open; a failed
    // open or a non-regular file just passes the entry over.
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

std::vector<Piece> PatchedPieces(ByteView file, const ReservedTagPatch& patch, const uint8_t (&checksum)[4],
                                 uint64_t first, uint64_t length) {
  struct Change {
    uint64_t offset;
    const uint8_t* bytes;
    size_t size;
  };
  Change changes[] = {{patch.checksumOffset, checksum, sizeof(checksum)},
                      {patch.recordOffset, patch.recordAfter.data(), patch.recordAfter.size()}};
  // The walk below needs the two changes in file order; a record at 60 listed before a checksum at
  // 40 is swapped.
  if (changes[1].offset < changes[0].offset) std::swap(changes[0], changes[1]);

  std::vector<Piece> pieces;
  const uint64_t end = first + length;
  uint64_t at = first;
  // Clips [from, to) to what the request still needs, [at, end), and advances `at`. A run wholly
  // before `first` adds nothing, and a change cut by `first` starts part way into its bytes.
  auto take = [&](const uint8_t* bytes, uint64_t from, uint64_t to) {  // [from, to) of the file, held at `bytes`
    const uint64_t begin = std::max(from, at);
    const uint64_t stop = std::min(to, end);
    if (begin >= stop) return;
    pieces.push_back(Piece{bytes + (begin - from), static_cast<size_t>(stop - begin)});
    at = stop;
  };
  // Example: checksum at 40 (4 bytes), record at 60 (10 bytes), first 50, length 50. The leading
  // file run and the checksum are skipped, then come file [50,60), record [60,70) and file
  // [70,100).
  for (const Change& change : changes) {
    take(file.data() + at, at, change.offset);
    take(change.bytes, change.offset, change.offset + change.size);
  }
  take(file.data() + at, at, end);
  return pieces;
}

TaggedDownload::TaggedDownload(StubCache& cache, int directory, const std::string& name, const std::string& tag) {
  if (!IsServableName(name)) throw DownloadRefused{404, "not a servable file name"};
  const int descriptor = ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) throw DownloadRefused{404, std::string("cannot open it: ") + std::strerror(errno)};
  std::shared_ptr<const StubSnapshot> snapshot;
  try {
    // The mapping takes the descriptor and stays in file_, because the pieces this download hands
    // out point into it.
    file_ = std::make_unique<MappedFile>(descriptor, name);
    snapshot = cache.Get(file_->Get(), file_->Status());
  } catch (const FileChanged& error) {
    throw DownloadRefused{503, error.what()};
  } catch (const ToolError& error) {
    throw DownloadRefused{404, std::string("not a signed stub with a reserved tag record: ") + error.what()};
  }
  try {
    patch_ = snapshot->Plan(tag);
  } catch (const ToolError& error) {
    throw DownloadRefused{400, error.what()};
  }
  // Kept as the four bytes the file holds, because Pieces hands out a pointer to checksum_ and not
  // to a temporary.
  WriteLe32(checksum_, patch_.checksumAfter);
  etag_ = snapshot->ETag(tag);
}
