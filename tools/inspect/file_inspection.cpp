#include "file_inspection.h"

#include "byte_order.h"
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
#include "utf16_text.h"

namespace {

// The stub's marker resource: type "ZINUPDATE", id 1, the 32-bit value 1.
const char16_t kMarkerType[] = u"ZINUPDATE";
constexpr uint16_t kMarkerId = 1;
constexpr uint32_t kMarkerValue = 1;

bool Is(const ResourceId& id, const char16_t* name) { return id.IsName() && id.name == name; }
bool Is(const ResourceId& id, uint16_t number) { return !id.IsName() && id.number == number; }

ResourceEntry Summarize(const Resource& resource) {
  ResourceEntry entry;
  if (resource.type.IsName()) entry.typeName = resource.type.Text();
  entry.typeNumber = resource.type.number;
  if (resource.name.IsName()) entry.name = resource.name.Text();
  entry.nameNumber = resource.name.number;
  entry.language = resource.language;
  entry.size = static_cast<uint32_t>(resource.bytes.size());
  return entry;
}

// The stub refuses a payload that fails its check record before decoding
// anything, so a failed check is the payload's damage.
void InspectCheckRecord(const std::vector<uint8_t>& record, const Resource* payload, FileInspection& inspection) {
  PayloadCheckReport check;
  CheckRecord fields{};
  check.wellFormed = ParseCheckRecord(record.data(), record.size(), fields);
  if (check.wellFormed) {
    check.recordLength = fields.payloadLength;
    check.recordCrc = fields.crc;
  }
  if (payload != nullptr) {
    const std::vector<uint8_t>& bytes = payload->bytes;
    check.payloadCrc = PayloadCrc32(bytes.data(), bytes.size());
    const PayloadCheck verdict =
        VerifyPayload(record.data(), record.size(), bytes.data(), static_cast<uint32_t>(bytes.size()));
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

MessageBlockReport ReadMessageBlock(const Resource& resource) {
  MessageBlockReport report;
  report.language = resource.language;
  try {
    const std::array<std::u16string, 16> entries = ReadStringBlock(resource.bytes);
    for (const MessageInfo& info : MessageKeys()) {
      const std::u16string& text = entries[info.stringId % 16];
      if (!text.empty()) report.texts.emplace_back(info.name, Utf16ToUtf8(text));
    }
  } catch (const ToolError& error) {
    report.problem = error.what();
  }
  return report;
}

void InspectResources(const std::vector<uint8_t>& file, const PeFile& pe, const ByteAllocator& allocator,
                      FileInspection& inspection) {
  std::vector<Resource> resources;
  try {
    resources = ReadResources(file, pe);
  } catch (const PeFormatError& error) {
    inspection.resourceProblem = error.what();
    return;
  }
  bool versionSeen = false;
  const Resource* payload = nullptr;
  const Resource* checkRecord = nullptr;
  for (const Resource& resource : resources) {
    inspection.resources.push_back(Summarize(resource));
    const std::vector<uint8_t>& bytes = resource.bytes;
    if (Is(resource.type, kResourceTypeVersion) && !versionSeen) {
      versionSeen = true;
      inspection.version = ReadVersionStrings(bytes.data(), bytes.size());
      inspection.versionDetails = ReadVersionDetails(bytes.data(), bytes.size());
    } else if (Is(resource.type, kResourceTypeManifest) && Is(resource.name, 1) && !inspection.manifest &&
               inspection.manifestProblem.empty()) {
      try {
        inspection.manifest = ReadManifest(bytes);
      } catch (const ToolError& error) {
        inspection.manifestProblem = error.what();
      }
    } else if (Is(resource.type, kResourceTypeString) && Is(resource.name, StringBlockOf(IDS_PRODUCT_WORD))) {
      inspection.messages.push_back(ReadMessageBlock(resource));
    } else if (Is(resource.type, kMarkerType) && Is(resource.name, kMarkerId)) {
      inspection.hasStubMarker = bytes.size() == 4 && ReadLe32(bytes.data()) == kMarkerValue;
    } else if (Is(resource.type, kPayloadResourceTypeName) && Is(resource.name, kPayloadResourceNumber) &&
               !inspection.payload) {
      payload = &resource;
      inspection.payload = InspectPayload(bytes.data(), static_cast<uint32_t>(bytes.size()), allocator);
    } else if (Is(resource.type, kPayloadResourceTypeName) && Is(resource.name, kCheckRecordResourceId) &&
               checkRecord == nullptr) {
      checkRecord = &resource;
    }
  }
  if (checkRecord != nullptr) InspectCheckRecord(checkRecord->bytes, payload, inspection);
}

void InspectTagRecord(const std::vector<uint8_t>& file, FileInspection& inspection) {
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

FileInspection InspectImage(const std::vector<uint8_t>& file, const ByteAllocator& allocator) {
  const PeFile pe = ParsePeFile(file);
  FileInspection inspection;
  inspection.fileSize = file.size();
  inspection.machine = pe.machine;
  inspection.pe32Plus = !pe.Is32Bit();
  inspection.subsystem = pe.subsystem;

  InspectResources(file, pe, allocator, inspection);

  const PeDataDirectory security = pe.Directory(kPeDirectorySecurity);
  if (pe.directories.size() > kPeDirectorySecurity && security.address != 0) {
    AuthenticodeLayout layout;
    layout.checksumOffset = pe.ChecksumOffset();
    layout.securityEntryOffset = pe.directoryTableOffset + 8 * kPeDirectorySecurity;
    layout.tableOffset = security.address;
    layout.tableSize = security.size;
    inspection.signature = InspectSignature(file, layout);
  }
  InspectTagRecord(file, inspection);
  return inspection;
}

FileInspection InspectFile(const std::string& path) {
  // Under the shared edit lock an in-place tag edit in progress finishes
  // first; a writer that takes no lock is seen by the check at the end.
  const LockedFile locked(path, EditLock::Shared);
  const std::vector<uint8_t> file = ReadWholeFile(path);
  FileInspection inspection;
  try {
    inspection = InspectImage(file);
  } catch (const ToolError& error) {
    throw ToolError(path + ": " + error.what());
  }
  inspection.path = path;
  const TagText text(ReadTagFromFile(path.c_str()));
  inspection.pendingEdit = PendingEditNotice(path);
  locked.CheckUnchanged();
  if (text) {
    inspection.tag.text = std::string(text.get());
  } else if (inspection.tag.problem.empty()) {
    inspection.tag.problem = ExplainMissingTag(file);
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
