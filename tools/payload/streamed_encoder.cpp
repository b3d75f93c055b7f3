/*
 * Encodes a tar archive that arrives in pieces into the payload. Each Write runs the SDK's BCJ2
 * encoder over its piece, emptying the four output windows into unlinked temporary files whenever
 * one fills. Finish flushes the encoder and checks the stream sizes. It then feeds the header N,
 * M, C, J, R and the four files, in that order, to the SDK's LZMA encoder. The LZMA-alone header
 * and the compressed bytes go to the caller's consumer, which keeps a CRC-32 and a byte count.
 * State carries the encoder, windows and files from call to call, so every Write comes before
 * Finish. The adapters store C++ exceptions raised inside SDK callbacks and rethrow them once the
 * SDK returns.
 */
#include "streamed_encoder.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

extern "C" {
#include "Bcj2.h"
#include "LzmaEnc.h"
}

#include "check_record.h"
#include "payload_encoder.h"
#include "payload_layout.h"
#include "progress.h"
#include "tool_error.h"

namespace {

// The limit of the payload's 32-bit size fields, checked against the archive, the filtered archive
// and the payload.
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
// Output window of each BCJ2 stream; call and jump windows stay multiples of 4.
constexpr size_t kWindow = 1u << 18;

// Allocator handed to the SDK's LZMA encoder for its own state.
void* SdkAlloc(ISzAllocPtr, size_t size) { return std::malloc(size); }
void SdkFree(ISzAllocPtr, void* address) { std::free(address); }
const ISzAlloc kSdkAlloc = {SdkAlloc, SdkFree};

// A temporary file without a name: created in `directory`, unlinked at once,
// written in order, then read back from its start.
class SpillFile {
public:
  // mkstemp fills in the XXXXXX and creates the file. The name is unlinked at once, so the open
  // stream is the only way to reach the data. If fdopen fails, the descriptor is closed by hand.
  explicit SpillFile(const std::string& directory) {
    std::string pattern = directory + "/.stubkit-spill.XXXXXX";
    const int descriptor = ::mkstemp(&pattern[0]);
    if (descriptor < 0)
      throw ToolError("cannot create a temporary file in '" + directory + "': " + std::strerror(errno));
    ::unlink(pattern.c_str());
    // "w+b" lets the same stream be written first and read back after Rewind.
    file_ = ::fdopen(descriptor, "w+b");
    if (file_ == nullptr) {
      ::close(descriptor);
      throw ToolError("cannot open a temporary file in '" + directory + "': " + std::strerror(errno));
    }
    directory_ = directory;
  }
  ~SpillFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  void Write(const uint8_t* data, size_t size) {
    // A short fwrite throws before size_ grows, so Size() counts exactly the bytes in the file.
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) Fail("write");
    size_ += size;
  }
  void Rewind() {
    // fflush pushes buffered writes out before seeking, so a full disk shows up here and is
    // reported as a write failure.
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) Fail("write");
  }
  size_t Read(uint8_t* data, size_t size) {
    const size_t got = std::fread(data, 1, size, file_);
    // A short read without an error is end of file. Returning 0 there is what makes FilteredInput
    // move on to the next stream.
    if (got < size && std::ferror(file_)) Fail("read");
    return got;
  }
  uint64_t Size() const { return size_; }

private:
  [[noreturn]] void Fail(const char* what) {
    // When stdio left errno at 0, the message uses ENOSPC's text.
    throw ToolError(std::string("cannot ") + what + " a temporary file in '" + directory_ +
                    "': " + std::strerror(errno != 0 ? errno : ENOSPC) + ". Free some space there.");
  }

  std::FILE* file_ = nullptr;
  std::string directory_;
  uint64_t size_ = 0;
};

// The LZMA encoder's input: the stream header, then the four spilled
// streams, each from its start. Errors are kept for after the encoder returns,
// so no exception crosses its C frames.
struct FilteredInput {
  ISeqInStream vt;
  // Little-endian N, M, C, J, R, filled in by Finish before the encoder starts reading.
  uint8_t header[kStreamHeaderSize];
  size_t headerLeft;
  SpillFile* const* streams;
  unsigned current;
  std::exception_ptr failure;

  // Serves the unread header, then the current stream until it returns 0, then reports the end
  // with *size set to 0. A call never mixes two sources, because the SDK accepts short reads.
  static SRes Read(ISeqInStreamPtr p, void* buffer, size_t* size) {
    auto* self = reinterpret_cast<FilteredInput*>(const_cast<ISeqInStream*>(p));
    auto* out = static_cast<uint8_t*>(buffer);
    try {
      if (self->headerLeft != 0) {
        const size_t n = *size < self->headerLeft ? *size : self->headerLeft;
        // kStreamHeaderSize - headerLeft is how much of the header has already been served.
        std::memcpy(out, self->header + (kStreamHeaderSize - self->headerLeft), n);
        self->headerLeft -= n;
        *size = n;
        return SZ_OK;
      }
      while (self->current < BCJ2_NUM_STREAMS) {
        const size_t got = self->streams[self->current]->Read(out, *size);
        if (got != 0) {
          *size = got;
          return SZ_OK;
        }
        // An empty stream, such as a call stream with no converted calls, reads 0 at once and is
        // skipped.
        ++self->current;
      }
      *size = 0;
      return SZ_OK;
    } catch (...) {
      // SZ_ERROR_READ makes LzmaEnc_Encode stop; Finish then rethrows the stored exception.
      self->failure = std::current_exception();
      return SZ_ERROR_READ;
    }
  }
};

struct PayloadOutput {
  ISeqOutStream vt;
  const std::function<void(const uint8_t*, size_t)>* out;
  Crc32 crc;
  uint64_t written;
  std::exception_ptr failure;

  // Every byte passed to the consumer also goes into the CRC and the count. Returning 0 instead of
  // size makes the SDK give up with a write error.
  static size_t Write(ISeqOutStreamPtr p, const void* data, size_t size) {
    auto* self = reinterpret_cast<PayloadOutput*>(const_cast<ISeqOutStream*>(p));
    try {
      const auto* bytes = static_cast<const uint8_t*>(data);
      (*self->out)(bytes, size);
      self->crc.Update(bytes, size);
      self->written += size;
      return size;
    } catch (...) {
      self->failure = std::current_exception();
      return 0;
    }
  }
};

struct ProgressBridge {
  ICompressProgress vt;
  Progress* progress;

  // Only the input count is reported, to match the "compressing" stage, whose total is
  // filteredSize.
  static SRes Report(ICompressProgressPtr p, UInt64 in, UInt64) {
    auto* self = reinterpret_cast<ProgressBridge*>(const_cast<ICompressProgress*>(p));
    if (self->progress != nullptr) self->progress->Update(in);
    return SZ_OK;
  }
};

}  // namespace

// received must reach exactly archiveSize. windows[s] is the encoder's output buffer for stream s
// and is spilled when full.
struct StreamedPayloadEncoder::State {
  uint64_t archiveSize;
  uint64_t received = 0;
  Progress* progress;
  EncoderSettings settings;
  SpillFile main, call, jump, rc;
  SpillFile* streams[BCJ2_NUM_STREAMS];
  std::vector<uint8_t> windows[BCJ2_NUM_STREAMS];
  CBcj2Enc encoder;

  State(uint64_t size, const std::string& directory, Progress* reporter)
      : archiveSize(size), progress(reporter), main(directory), call(directory), jump(directory), rc(directory),
        streams{&main, &call, &jump, &rc} {
    Bcj2Enc_Init(&encoder);
    for (unsigned s = 0; s < BCJ2_NUM_STREAMS; ++s) {
      windows[s].resize(kWindow);
      ResetWindow(s);
    }
    // Addresses count from the archive's start, and the whole size is known up front. These are
    // the same BCJ2 settings Bcj2Encode uses, which keeps the output equal to EncodePayload's.
    encoder.fileIp64 = 0;
    Bcj2Enc_SET_FileSize(&encoder, size)
    encoder.relatLimit = BCJ2_ENC_RELAT_LIMIT_DEFAULT;
  }

  void ResetWindow(unsigned s) {
    encoder.bufs[s] = windows[s].data();
    encoder.lims[s] = windows[s].data() + windows[s].size();
  }

  void Spill(unsigned s) {
    // bufs[s] has moved past what the encoder wrote, so the distance from the window's start is
    // the filled part.
    streams[s]->Write(windows[s].data(), static_cast<size_t>(encoder.bufs[s] - windows[s].data()));
    ResetWindow(s);
  }

  // Runs the encoder over what it was given until it needs more input (or,
  // when finishing, until it is done), spilling each window that fills up.
  void Run(EBcj2Enc_FinishMode mode) {
    encoder.finishMode = mode;
    for (;;) {
      Bcj2Enc_Encode(&encoder);
      // A state below BCJ2_NUM_STREAMS names the stream whose window is full; spilling it and
      // calling again resumes the encoding.
      if (encoder.state < BCJ2_NUM_STREAMS) {
        Spill(encoder.state);
        continue;
      }
      if (mode == BCJ2_ENC_FINISH_MODE_END_STREAM ? encoder.state == BCJ2_ENC_STATE_FINISHED
                                                  : encoder.src == encoder.srcLim) {
        return;
      }
      throw ToolError("the BCJ2 encoder stopped before the end of its input");
    }
  }
};

// The affinity mask counts the processors this process may run on. If it cannot be read, the
// number of online processors is used instead.
unsigned DefaultEncoderThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) return CPU_COUNT(&cpus) >= 2 ? 2 : 1;
  return ::sysconf(_SC_NPROCESSORS_ONLN) >= 2 ? 2 : 1;
}

StreamedPayloadEncoder::StreamedPayloadEncoder(uint64_t archiveSize, const std::string& temporaryDirectory,
                                               Progress* progress, const EncoderSettings& settings) {
  // Checked before any temporary file is created.
  if (archiveSize > kMax32)
    throw ToolError("archive of " + std::to_string(archiveSize) +
                    " bytes is too large: the payload records its size in 32 bits");
  state_ = std::make_unique<State>(archiveSize, temporaryDirectory, progress);
  state_->settings = settings;
  if (progress != nullptr) progress->Stage("filtering  ", archiveSize);
}

StreamedPayloadEncoder::~StreamedPayloadEncoder() = default;

void StreamedPayloadEncoder::Write(const uint8_t* data, size_t size) {
  State& s = *state_;
  // received never exceeds archiveSize, so this subtraction cannot wrap, whereas received + size
  // could overflow.
  if (size > s.archiveSize - s.received)
    throw ToolError("the archive grew past its announced " + std::to_string(s.archiveSize) + " bytes");
  s.encoder.src = data;
  s.encoder.srcLim = data + size;
  // Run returns only once src reaches srcLim, so the caller's buffer need live only for this call.
  s.Run(BCJ2_ENC_FINISH_MODE_CONTINUE);
  s.received += size;
  if (s.progress != nullptr) s.progress->Update(s.received);
}

EncodedPayload StreamedPayloadEncoder::Finish(const std::function<void(const uint8_t*, size_t)>& out) {
  State& s = *state_;
  if (s.received != s.archiveSize)
    throw ToolError("the archive ended after " + std::to_string(s.received) + " of its announced " +
                    std::to_string(s.archiveSize) + " bytes");
  // With no input and END_STREAM, the encoder writes out the bytes it still holds and flushes the
  // range coder.
  s.encoder.src = s.encoder.srcLim = nullptr;
  s.Run(BCJ2_ENC_FINISH_MODE_END_STREAM);
  // Partly filled windows are spilled too, so the files hold every byte.
  for (unsigned i = 0; i < BCJ2_NUM_STREAMS; ++i) s.Spill(i);

  EncodedPayload result;
  result.archiveSize = s.archiveSize;
  result.filteredSize = kStreamHeaderSize;
  for (SpillFile* stream : s.streams) result.filteredSize += stream->Size();
  // BCJ2 gives back every input byte in main, call or jump, so these sizes must add up to the
  // archive.
  if (s.main.Size() + s.call.Size() + s.jump.Size() != s.archiveSize)
    throw ToolError("the BCJ2 encoder produced inconsistent streams");
  if (result.filteredSize > kMax32)
    throw ToolError("filtered archive of " + std::to_string(result.filteredSize) +
                    " bytes is too large: the stub reads only the lower 32 bits of its size");

  FilteredInput input{{FilteredInput::Read}, {}, kStreamHeaderSize, s.streams, 0, nullptr};
  WriteLe32(input.header, static_cast<uint32_t>(s.archiveSize));
  for (unsigned i = 0; i < BCJ2_NUM_STREAMS; ++i) {
    // M, C, J, R are written in the order FilteredInput reads the streams. Rewinding after the
    // last write makes each read start at offset 0.
    WriteLe32(input.header + 4 + 4 * i, static_cast<uint32_t>(s.streams[i]->Size()));
    s.streams[i]->Rewind();
  }

  CLzmaEncHandle encoder = LzmaEnc_Create(&kSdkAlloc);
  if (encoder == nullptr) throw ToolError("out of memory for the LZMA encoder");
  // Frees the encoder on every way out, including the throws below.
  struct Destroy {
    CLzmaEncHandle handle;
    ~Destroy() { LzmaEnc_Destroy(handle, &kSdkAlloc, &kSdkAlloc); }
  } destroy{encoder};
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  // The default LzmaOptions (lc 3, lp 0, pb 2) and the dictionary from PayloadDictionarySize match
  // EncodePayload's settings.
  const LzmaOptions options;
  const bool fast = s.settings.fast;
  props.level = fast ? 1 : 9;
  props.fb = fast ? 32 : 273;
  props.lc = static_cast<int>(options.lc);
  props.lp = static_cast<int>(options.lp);
  props.pb = static_cast<int>(options.pb);
  props.dictSize = PayloadDictionarySize(static_cast<size_t>(result.filteredSize));
  // The two-thread match finder finds what the one-thread bt4 finds; the
  // fast mode's hash chain has no such twin.
  props.numThreads = !fast && s.settings.threads >= 2 ? 2 : 1;
  // No end marker is written; the exact size goes into the header instead.
  props.writeEndMark = 0;
  if (LzmaEnc_SetProps(encoder, &props) != SZ_OK) throw ToolError("the LZMA encoder refused its settings");

  uint8_t header[kLzmaHeaderSize] = {};
  SizeT propsSize = LZMA_PROPS_SIZE;
  if (LzmaEnc_WriteProperties(encoder, header, &propsSize) != SZ_OK)
    throw ToolError("the LZMA encoder refused its settings");
  // The 5 property bytes come first. The 64-bit size follows, with its upper half zero because
  // filteredSize was checked against kMax32.
  WriteLe64(header + kLzmaSizeFieldOffset, result.filteredSize);

  PayloadOutput output{{PayloadOutput::Write}, &out, {}, 0, nullptr};
  // The header goes through the same adapter, so it counts toward the CRC and payloadSize.
  output.vt.Write(&output.vt, header, sizeof header);
  if (output.failure) std::rethrow_exception(output.failure);
  if (s.progress != nullptr) s.progress->Stage("compressing", result.filteredSize);
  ProgressBridge progress{{ProgressBridge::Report}, s.progress};
  const SRes res = LzmaEnc_Encode(encoder, &output.vt, &input.vt, &progress.vt, &kSdkAlloc, &kSdkAlloc);
  // A stored input or output exception is rethrown before res is looked at, since the SDK's own
  // error code would hide the real cause.
  if (input.failure) std::rethrow_exception(input.failure);
  if (output.failure) std::rethrow_exception(output.failure);
  if (res == SZ_ERROR_MEM) throw ToolError("out of memory for the LZMA encoder");
  if (res != SZ_OK) throw ToolError("LZMA encoder error " + std::to_string(res));
  // Sets the progress to its full total, whatever count the SDK's last callback gave.
  if (s.progress != nullptr) s.progress->Update(result.filteredSize);
  if (s.progress != nullptr) s.progress->Done();

  result.payloadSize = output.written;
  result.crc = output.crc.Value();
  // Checked only after every byte has already reached `out`.
  if (result.payloadSize > kMax32)
    throw ToolError("payload of " + std::to_string(result.payloadSize) + " bytes is too large for a resource");
  return result;
}
