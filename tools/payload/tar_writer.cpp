#include "tar_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "payload/tar_header.h"
#include "tool_error.h"

namespace {

constexpr uint64_t kBlock = kTarBlockSize;

struct ArchiveWriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriterDeleter>;
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

// Hands what libarchive writes to a consumer. Whatever the consumer throws
// is kept and rethrown once libarchive has returned, so no exception crosses
// its C frames.
struct Sink {
  const std::function<void(const uint8_t*, size_t)>* consume;
  std::exception_ptr failure;
  bool abandoned = false;  // the writer is being freed after a failure: take nothing more

  static la_ssize_t Write(archive* a, void* self, const void* buffer, size_t length) {
    auto* sink = static_cast<Sink*>(self);
    if (sink->abandoned || sink->failure) {
      archive_set_error(a, EIO, "the archive's consumer failed");
      return -1;
    }
    try {
      (*sink->consume)(static_cast<const uint8_t*>(buffer), length);
    } catch (...) {
      sink->failure = std::current_exception();
      archive_set_error(a, EIO, "the archive's consumer failed");
      return -1;
    }
    return static_cast<la_ssize_t>(length);
  }
};

std::string ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown libarchive error";
}

struct EntrySpec {
  const std::string* name;
  uint64_t size;
};

// Writes the archive of `entries` to `consume`; `data(i, put)` hands member
// i's data to `put` in pieces, exactly its size in total. Throws ToolError
// when libarchive refuses a member; rethrows what `consume` or `data` throw.
void WriteTar(const std::vector<EntrySpec>& entries,
              const std::function<void(size_t, const std::function<void(const uint8_t*, size_t)>&)>& data,
              const std::function<void(const uint8_t*, size_t)>& consume) {
  // The sink outlives the writer, which may still flush into it when it is
  // freed; once the writing is over, for whatever reason, nothing more reaches
  // the consumer.
  Sink sink{&consume, nullptr};
  ArchiveWriter writer(archive_write_new());
  if (!writer) throw std::bad_alloc();
  struct Abandon {
    Sink& sink;
    ~Abandon() { sink.abandoned = true; }
  } abandon{sink};
  archive* a = writer.get();
  auto rethrow = [&] {
    if (sink.failure) std::rethrow_exception(sink.failure);
  };
  if (archive_write_set_format_ustar(a) != ARCHIVE_OK || archive_write_add_filter_none(a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, static_cast<int>(kTarRecordSize)) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, static_cast<int>(kTarRecordSize)) != ARCHIVE_OK ||
      archive_write_open(a, &sink, nullptr, &Sink::Write, nullptr) != ARCHIVE_OK) {
    throw ToolError("cannot set up the tar writer: " + ArchiveError(a));
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = *entries[i].name;
    Entry entry(archive_entry_new());
    if (!entry) throw std::bad_alloc();
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(entries[i].size));
    archive_entry_set_mtime(entry.get(), 0, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    // A warning here means a field was cut short (a name too long for the
    // header), which would silently store something else: treat it as failure.
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
      rethrow();
      throw ToolError("cannot add member '" + name + "' to the tar archive: " + ArchiveError(a));
    }
    data(i, [&](const uint8_t* bytes, size_t size) {
      size_t done = 0;
      while (done < size) {
        const la_ssize_t n = archive_write_data(a, bytes + done, size - done);
        if (n <= 0) {
          rethrow();
          throw ToolError("cannot write the data of member '" + name + "': " + ArchiveError(a));
        }
        done += static_cast<size_t>(n);
      }
    });
  }
  if (archive_write_close(a) != ARCHIVE_OK) {
    rethrow();
    throw ToolError("cannot finish the tar archive: " + ArchiveError(a));
  }
  rethrow();
}

}  // namespace

std::vector<uint8_t> WriteTarArchive(const std::vector<TarMember>& members) {
  std::vector<uint8_t> out;
  std::vector<EntrySpec> entries;
  for (const TarMember& member : members) entries.push_back({&member.name, member.size});
  WriteTar(
      entries,
      [&](size_t i, const std::function<void(const uint8_t*, size_t)>& put) {
        if (members[i].size != 0) put(members[i].data, members[i].size);
      },
      [&](const uint8_t* bytes, size_t size) { out.insert(out.end(), bytes, bytes + size); });
  return out;
}

void StreamTarArchive(const std::vector<TarFileMember>& members,
                      const std::function<void(const uint8_t*, size_t)>& consume) {
  std::vector<EntrySpec> entries;
  for (const TarFileMember& member : members) entries.push_back({&member.name, member.size});
  std::vector<uint8_t> chunk(1u << 20);
  WriteTar(
      entries,
      [&](size_t i, const std::function<void(const uint8_t*, size_t)>& put) {
        const TarFileMember& member = members[i];
        std::FILE* file = std::fopen(member.path.c_str(), "rb");
        if (file == nullptr)
          throw ToolError("cannot read input file '" + member.path + "': " + std::strerror(errno));
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(file, std::fclose);
        uint64_t left = member.size;
        while (left != 0) {
          const size_t want = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
          const size_t got = std::fread(chunk.data(), 1, want, file);
          if (got == 0) {
            if (std::ferror(file))
              throw ToolError("cannot read input file '" + member.path + "': " + std::strerror(errno));
            throw ToolError("cannot read input file '" + member.path + "': it changed size while being read");
          }
          put(chunk.data(), got);
          left -= got;
        }
        if (std::fgetc(file) != EOF)
          throw ToolError("cannot read input file '" + member.path + "': it changed size while being read");
      },
      consume);
}

uint64_t TarArchiveSize(const std::vector<uint64_t>& memberSizes) {
  uint64_t total = 2 * kBlock;  // end-of-archive blocks
  for (uint64_t size : memberSizes) total += kBlock + (size + kBlock - 1) / kBlock * kBlock;
  return (total + kTarRecordSize - 1) / kTarRecordSize * kTarRecordSize;
}
