#include "file_inspection.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "partial_file_copy.h"
#include "check_record.h"
#include "pe_file.h"
#include "pe_file_snapshot.h"
#include "pe_layout.h"
#include "payload_layout.h"
#include "pe_resources.h"
#include "self_copy_name.h"
#include "tag/read_tag.h"
#include "tag_file.h"
#include "tag_journal.h"
#include "tag_record.h"
#include "message_texts.h"
#include "string_ids.h"
#include "tool_error.h"

namespace {

// The stub's marker resource: type "ZINUPDATE", id 1, the 32-bit value 1.
const char16_t kMarkerType[] = u"ZINUPDATE";
constexpr uint16_t kMarkerId = 1;
constexpr uint32_t kMarkerValue = 1;

// The most of one resource's data that inspection reads into memory (a
// version block, a manifest, a string block, the marker, the check record):
// any of them is a few kilobytes in a real image.
constexpr uint32_t kResourceReadLimit = 1u << 20;
// The most of a certificate table read into memory for the signature and the
// tag (a signature with its chain is a few kilobytes, a reserved tag a few more).
constexpr uint32_t kCertificateTableLimit = 16u << 20;
// The piece of the payload read at a time for its CRC-32.
constexpr size_t kCrcChunk = 1u << 20;

// How one PE file is read: `view` holds its headers, section table and (when
// not over the limit) its certificate table at their offsets; `read` reads
// any other part.
struct ImageAccess {
  const uint8_t* view;
  uint64_t size;
  FileReader read;
};

bool Is(const ResourceId& id, const char16_t* name) { return id.IsName() && id.name == name; }
bool Is(const ResourceId& id, uint16_t number) { return !id.IsName() && id.number == number; }

ResourceEntry Summarize(const Resource& resource) {
  ResourceEntry entry;
  if (resource.type.IsName()) entry.typeName = resource.type.Text();
  entry.typeNumber = resource.type.number;
  if (resource.name.IsName()) entry.name = resource.name.Text();
  entry.nameNumber = resource.name.number;
  entry.language = resource.language;
  entry.size = resource.dataSize;
  return entry;
}

// The stub refuses a payload that fails its check record before decoding
// anything, so a failed check is the payload's damage.
uint32_t StreamedCrc32(const ImageAccess& access, const Resource& resource) {
  Crc32 crc;
  std::vector<uint8_t> chunk;
  for (uint32_t done = 0; done < resource.dataSize;) {
    const size_t count = std::min<size_t>(kCrcChunk, resource.dataSize - done);
    chunk.resize(count);
    access.read(uint64_t{resource.fileOffset} + done, chunk.data(), count);
    crc.Update(chunk.data(), count);
    done += static_cast<uint32_t>(count);
  }
  return crc.Value();
}

// VerifyPayload's verdict for a payload whose CRC-32 is known.
PayloadCheck Verdict(const std::vector<uint8_t>& record, uint32_t payloadLength, uint32_t payloadCrc) {
  CheckRecord parsed{};
  if (!ParseCheckRecord(record.data(), record.size(), parsed)) return PayloadCheck::kMalformedRecord;
  if (parsed.payloadLength != payloadLength) return PayloadCheck::kLengthMismatch;
  if (parsed.crc != payloadCrc) return PayloadCheck::kCrcMismatch;
  return PayloadCheck::kMatches;
}

void InspectCheckRecord(const ImageAccess& access, const std::vector<uint8_t>& record, const Resource* payload,
                        FileInspection& inspection) {
  PayloadCheckReport check;
  CheckRecord fields{};
  check.wellFormed = ParseCheckRecord(record.data(), record.size(), fields);
  if (check.wellFormed) {
    check.recordLength = fields.payloadLength;
    check.recordCrc = fields.crc;
  }
  if (payload != nullptr) {
    check.payloadCrc = StreamedCrc32(access, *payload);
    const PayloadCheck verdict = Verdict(record, payload->dataSize, *check.payloadCrc);
    check.matches = verdict == PayloadCheck::kMatches;
    std::string why;
    switch (verdict) {
      case PayloadCheck::kMatches: break;
      case PayloadCheck::kMalformedRecord: why = "is malformed (size, magic or version)"; break;
      case PayloadCheck::kLengthMismatch: why = "names another length"; break;
      case PayloadCheck::kCrcMismatch: why = "names another CRC-32"; break;
    }
    if (!why.empty()) {
      PayloadListing& listing = *inspection.payload;
      listing.damage = "the stub refuses it before decoding: its check record (resource \"B\" 103) " + why +
                       (listing.Damaged() ? "; besides, " + listing.damage : std::string());
      listing.setupProblem.clear();
    }
  }
  inspection.payloadCheck = check;
}

MessageBlockReport ReadMessageBlock(const Resource& resource, const std::vector<uint8_t>& bytes) {
  MessageBlockReport report;
  report.language = resource.language;
  try {
    const std::array<std::u16string, 16> entries = ReadStringBlock(bytes);
    for (const MessageInfo& info : MessageKeys()) {
      const std::u16string& text = entries[info.stringId % 16];
      if (!text.empty()) report.texts.emplace_back(info.name, Utf16ToUtf8(text));
    }
  } catch (const ToolError& error) {
    report.problem = error.what();
  }
  return report;
}

// The data of `resource`, read when it is within the limit. Over it, says so
// in the resource problem (unless there is one) and gives nothing.
std::vector<uint8_t> SmallResourceData(const ImageAccess& access, const Resource& resource,
                                       FileInspection& inspection) {
  std::vector<uint8_t> bytes;
  if (resource.dataSize > kResourceReadLimit) {
    if (inspection.resourceProblem.empty()) {
      inspection.resourceProblem = "resource " + resource.type.Text() + "/" + resource.name.Text() + " holds " +
                                   std::to_string(resource.dataSize) + " bytes, more than the " +
                                   std::to_string(kResourceReadLimit) + " that inspection reads of such a resource";
    }
    return bytes;
  }
  bytes.resize(resource.dataSize);
  if (!bytes.empty()) access.read(resource.fileOffset, bytes.data(), bytes.size());
  return bytes;
}

// The payload resource's bytes for the streamed decoder, straight from the file.
struct PayloadReader {
  const ImageAccess& access;
  uint32_t fileOffset;
  static bool Read(void* context, uint64_t offset, uint8_t* data, uint32_t size) {
    const auto* self = static_cast<const PayloadReader*>(context);
    self->access.read(self->fileOffset + offset, data, size);
    return true;
  }
};

void InspectResources(const ImageAccess& access, const PeFile& pe, const ByteAllocator& allocator,
                      FileInspection& inspection) {
  std::vector<Resource> resources;
  try {
    // Only where each resource's data lies: what is read of it is read below.
    resources = ReadResources(access.read, pe, 0);
  } catch (const PeFormatError& error) {
    inspection.resourceProblem = error.what();
    return;
  }
  bool versionSeen = false;
  const Resource* payload = nullptr;
  const Resource* checkRecord = nullptr;
  for (const Resource& resource : resources) inspection.resources.push_back(Summarize(resource));
  for (const Resource& resource : resources) {
    if (Is(resource.type, kResourceTypeVersion) && !versionSeen) {
      versionSeen = true;
      const std::vector<uint8_t> bytes = SmallResourceData(access, resource, inspection);
      inspection.version = ReadVersionStrings(bytes.data(), bytes.size());
      inspection.versionDetails = ReadVersionDetails(bytes.data(), bytes.size());
    } else if (Is(resource.type, kResourceTypeManifest) && Is(resource.name, 1) && !inspection.manifest &&
               inspection.manifestProblem.empty()) {
      try {
        if (resource.dataSize > kResourceReadLimit)
          throw ToolError("it holds " + std::to_string(resource.dataSize) + " bytes, more than the " +
                          std::to_string(kResourceReadLimit) + " that inspection reads of a manifest");
        inspection.manifest = ReadManifest(SmallResourceData(access, resource, inspection));
      } catch (const ToolError& error) {
        inspection.manifestProblem = error.what();
      }
    } else if (Is(resource.type, kResourceTypeString) && Is(resource.name, StringBlockOf(IDS_PRODUCT_WORD))) {
      inspection.messages.push_back(ReadMessageBlock(resource, SmallResourceData(access, resource, inspection)));
    } else if (Is(resource.type, kMarkerType) && Is(resource.name, kMarkerId)) {
      if (resource.dataSize == 4) {
        const std::vector<uint8_t> bytes = SmallResourceData(access, resource, inspection);
        inspection.hasStubMarker = ReadLe32(bytes.data()) == kMarkerValue;
      } else {
        inspection.hasStubMarker = false;
      }
    } else if (Is(resource.type, kPayloadResourceTypeName) && Is(resource.name, kPayloadResourceNumber) &&
               !inspection.payload) {
      payload = &resource;
      PayloadReader reader{access, resource.fileOffset};
      inspection.payload = InspectPayload(ByteReader{PayloadReader::Read, &reader}, resource.dataSize, allocator);
    } else if (Is(resource.type, kPayloadResourceTypeName) && Is(resource.name, kCheckRecordResourceId) &&
               checkRecord == nullptr) {
      checkRecord = &resource;
    }
  }
  if (checkRecord != nullptr) {
    // A record over the limit is not the record's size: malformed, as the stub finds it.
    const std::vector<uint8_t> record =
        checkRecord->dataSize > kResourceReadLimit ? std::vector<uint8_t>(1) : SmallResourceData(access, *checkRecord, inspection);
    InspectCheckRecord(access, record, payload, inspection);
  }
}

void InspectTagRecord(ByteView file, FileInspection& inspection) {
  // The stub's reader only looks into the certificate table of a signed
  // image with the 32-bit header layout.
  if (!inspection.signature.present || inspection.pe32Plus || inspection.machine == kPeMachineAmd64) return;
  try {
    const TagRecordInfo record = FindTagRecord(file);
    switch (record.kind) {
      case RecordKind::None: inspection.tag.record = TagRecordKind::None; break;
      case RecordKind::Reserved: inspection.tag.record = TagRecordKind::Reserved; break;
      case RecordKind::Appended: inspection.tag.record = TagRecordKind::Appended; break;
    }
    inspection.tag.room = record.kind == RecordKind::Reserved ? record.room : 0;
  } catch (const ToolError& error) {
    inspection.tag.problem = error.what();
  }
}

}  // namespace

bool FileInspection::IsOurStub() const {
  if (!hasStubMarker) return false;
  if (VersionString("OriginalFilename") == kSelfCopyNameNarrow) return true;
  for (const MessageBlockReport& block : messages)
    if (block.language == kLanguageEnglishUs && block.texts.size() >= 4) return true;
  return false;
}

std::string FileInspection::VersionString(const std::string& key) const {
  for (const auto& entry : version) {
    if (entry.first == key) return entry.second;
  }
  return "";
}

namespace {

FileInspection InspectAccess(const ImageAccess& access, const ByteAllocator& allocator) {
  const PeFile pe = ParsePeFile(access.view, access.size);
  FileInspection inspection;
  inspection.fileSize = access.size;
  inspection.machine = pe.machine;
  inspection.pe32Plus = !pe.Is32Bit();
  inspection.subsystem = pe.subsystem;

  InspectResources(access, pe, allocator, inspection);

  const PeDataDirectory security = pe.Directory(kPeDirectorySecurity);
  if (pe.directories.size() > kPeDirectorySecurity && security.address != 0) {
    if (security.size > kCertificateTableLimit) {
      // Not read: neither the signature nor a tag record can be that large.
      inspection.signature.present = true;
      inspection.signature.problem = "the certificate table holds " + std::to_string(security.size) +
                                     " bytes, more than the " + std::to_string(kCertificateTableLimit) +
                                     " that inspection reads";
      inspection.tag.problem = inspection.signature.problem;
      return inspection;
    }
    AuthenticodeLayout layout;
    layout.checksumOffset = pe.ChecksumOffset();
    layout.securityEntryOffset = pe.directoryTableOffset + 8 * kPeDirectorySecurity;
    layout.tableOffset = security.address;
    layout.tableSize = security.size;
    inspection.signature = InspectSignature(access.view, access.read, access.size, layout);
  }
  InspectTagRecord(ByteView(access.view, static_cast<size_t>(access.size)), inspection);
  return inspection;
}

// Loads into `copy` what InspectAccess reads through its view: the headers,
// the section table and the certificate table (when within the limit).
void LoadHeadersAndTable(PartialFileCopy& copy) {
  const uint8_t* data = copy.Data();
  const uint64_t size = copy.Size();
  copy.Load(0, 4096);
  if (size < kPeDosHeaderSize) return;
  const uint64_t nt = ReadLe32(data + kPeNtHeadersOffsetField);
  copy.Load(nt, kPeOptionalHeader);
  if (nt + kPeOptionalHeader > size) return;
  const uint64_t sections = ReadLe16(data + nt + kPeSectionCountField);
  const uint64_t optional = ReadLe16(data + nt + kPeOptionalHeaderSizeField);
  copy.Load(nt + kPeOptionalHeader, optional + kPeSectionHeaderSize * sections);
  try {
    const PeFile pe = ParsePeFile(data, size);
    const PeDataDirectory security = pe.Directory(kPeDirectorySecurity);
    if (security.address != 0 && security.size <= kCertificateTableLimit) copy.Load(security.address, security.size);
  } catch (const PeFormatError&) {
    // Not an image: inspecting it says why.
  }
}

}  // namespace

FileInspection InspectImage(const std::vector<uint8_t>& file, const ByteAllocator& allocator) {
  const ImageAccess access{
      file.data(), file.size(),
      [&file](uint64_t offset, uint8_t* out, size_t size) { std::memcpy(out, file.data() + offset, size); }};
  return InspectAccess(access, allocator);
}

FileInspection InspectFile(const std::string& path) {
  // Under the shared edit lock an in-place tag edit in progress finishes
  // first; a writer that takes no lock is seen by the check at the end (or
  // by a read that comes up short).
  const LockedFile locked(path, EditLock::Shared);
  PartialFileCopy copy(locked);
  FileInspection inspection;
  try {
    LoadHeadersAndTable(copy);
    inspection = InspectAccess(ImageAccess{copy.Data(), copy.Size(), copy.Reader()}, SystemAllocator());
  } catch (const ToolError& error) {
    locked.CheckUnchanged();
    throw ToolError(path + ": " + error.what());
  }
  inspection.path = path;
  const TagText text(ReadTagFromFile(path.c_str()));
  inspection.pendingEdit = PendingEditNotice(path);
  locked.CheckUnchanged();
  if (text) {
    inspection.tag.text = std::string(text.get());
  } else if (inspection.tag.problem.empty()) {
    inspection.tag.problem = ExplainMissingTag(ByteView(copy.Data(), static_cast<size_t>(copy.Size())));
  }
  return inspection;
}

std::string MachineName(uint16_t machine) {
  switch (machine) {
    case kPeMachineI386: return "i386";
    case kPeMachineAmd64: return "amd64";
    case 0x01C4: return "arm";
    case 0xAA64: return "arm64";
    default: return "";
  }
}

std::string SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case 1: return "native";
    case kPeSubsystemWindowsGui: return "windows-gui";
    case 3: return "windows-console";
    case 10: return "efi-application";
    default: return "";
  }
}
