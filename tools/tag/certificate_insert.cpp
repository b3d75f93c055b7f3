/*
 * Adds one certificate to an Authenticode signature by rebuilding its DER from the inside out. The
 * PKCS#7 ContentInfo is walked down to the SignedData fields, and a new certificates set is made
 * with the certificate at its DER order place. Each enclosing header is then regenerated with its
 * new length. InsertCertificate puts the new blob into the sole table entry and rewrites the entry
 * length, security directory size and PE checksum, all in a copy swapped in at the end, so a throw
 * leaves the caller's bytes as they were.
 */
#include "certificate_insert.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "byte_order.h"
#include "der.h"
#include "tag/tag_layout.h"
#include "tool_error.h"

namespace {

// 1.2.840.113549.1.7.2, PKCS#7 signedData.
const uint8_t kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kExplicit0 = 0xA0;
constexpr uint8_t kCertificatesTag = 0xA0;  // [0] IMPLICIT SET OF Certificate
constexpr size_t kSignedDataFieldsBeforeCertificates = 3;  // version, digest algorithms, content
// A header of 0x30 0x82 and two length bytes, then at most 0xFFFF content bytes.
constexpr size_t kLargestReadableBlob = 4 + 0xFFFF;

Bytes Wrap(uint8_t tag, const Bytes& content) {
  Bytes element = DerHeader(tag, content.size());
  element.insert(element.end(), content.begin(), content.end());
  return element;
}

void AppendRange(Bytes& to, const Bytes& from, size_t begin, size_t end) {
  to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(begin), from.begin() + static_cast<std::ptrdiff_t>(end));
}

// The certificate set's content with `certificate` inserted in order.
Bytes SetWithCertificate(const Bytes& blob, const DerElement* set, const Bytes& certificate) {
  Bytes content;
  bool inserted = false;
  if (set != nullptr) {
    // Inserts before the first member that the new certificate sorts under. An equal encoding is
    // not less, so a duplicate lands after it and both stay. With no set, or no larger member, the
    // certificate goes last.
    for (size_t at = set->ContentOffset(); at < set->End();) {
      const DerElement member = ReadDerElement(blob, at, set->End(), "certificate set member");
      if (!inserted &&
          DerSetOrderLess(certificate.data(), certificate.size(), &blob[member.offset], member.End() - member.offset)) {
        content.insert(content.end(), certificate.begin(), certificate.end());
        inserted = true;
      }
      AppendRange(content, blob, member.offset, member.End());
      at = member.End();
    }
  }
  if (!inserted) content.insert(content.end(), certificate.begin(), certificate.end());
  return content;
}

Bytes BlobWithCertificate(const Bytes& blob, const Bytes& certificate) {
  const DerElement contentInfo = ReadDerElement(blob, 0, blob.size(), "ContentInfo");
  if (contentInfo.tag != kSequence) throw ToolError("malformed signature: the ContentInfo is not a SEQUENCE");
  const DerElement oid = ReadDerElement(blob, contentInfo.ContentOffset(), contentInfo.End(), "content type");
  if (oid.tag != kOid || oid.contentSize != sizeof(kSignedDataOid) ||
      std::memcmp(&blob[oid.ContentOffset()], kSignedDataOid, sizeof(kSignedDataOid)) != 0) {
    throw ToolError("the signature is not PKCS#7 SignedData");
  }
  const DerElement content = ReadDerElement(blob, oid.End(), contentInfo.End(), "content");
  if (content.tag != kExplicit0) throw ToolError("malformed signature: the SignedData is missing");
  const DerElement signedData = ReadDerElement(blob, content.ContentOffset(), content.End(), "SignedData");
  if (signedData.tag != kSequence) throw ToolError("malformed signature: the SignedData is not a SEQUENCE");

  std::vector<DerElement> fields;
  for (size_t at = signedData.ContentOffset(); at < signedData.End();) {
    fields.push_back(ReadDerElement(blob, at, signedData.End(), "SignedData field"));
    at = fields.back().End();
  }
  // Field 3 must exist: version, digest algorithms and content come first, and something must
  // follow them for the set to precede.
  if (fields.size() <= kSignedDataFieldsBeforeCertificates) {
    throw ToolError("malformed signature: the SignedData has too few fields");
  }
  const DerElement* set = nullptr;
  // When field 3 is not [0] there is no set yet: the new one goes in at that field's offset, and
  // that field and all after it are copied unchanged.
  if (fields[kSignedDataFieldsBeforeCertificates].tag == kCertificatesTag) set = &fields[kSignedDataFieldsBeforeCertificates];

  Bytes signedContent;
  AppendRange(signedContent, blob, signedData.ContentOffset(), fields[kSignedDataFieldsBeforeCertificates].offset);
  const Bytes newSet = Wrap(kCertificatesTag, SetWithCertificate(blob, set, certificate));
  signedContent.insert(signedContent.end(), newSet.begin(), newSet.end());
  const size_t rest = set != nullptr ? set->End() : fields[kSignedDataFieldsBeforeCertificates].offset;
  AppendRange(signedContent, blob, rest, signedData.End());

  Bytes infoContent;
  AppendRange(infoContent, blob, oid.offset, oid.End());
  // Every enclosing length changes with the set, so the [0] and the SEQUENCE are rewrapped, while
  // the content-type OID is copied verbatim.
  const Bytes explicitContent = Wrap(kExplicit0, Wrap(kSequence, signedContent));
  infoContent.insert(infoContent.end(), explicitContent.begin(), explicitContent.end());
  return Wrap(kSequence, infoContent);
}

}  // namespace

void InsertCertificate(Bytes& file, const Bytes& certificate) {
  const DerElement parsed = ReadDerElement(certificate, 0, certificate.size(), "certificate");
  if (parsed.tag != kSequence || parsed.End() != certificate.size()) {
    throw ToolError("the certificate to insert is not one DER SEQUENCE");
  }
  PeLayout layout = ReadPeLayout(file);
  const SignatureEntry entry = ReadSoleSignatureEntry(file, layout);
  const uint32_t table = layout.tableOffset;
  const auto tableBegin = file.begin() + table;
  // The tag magic found anywhere from the table to the end of the file refuses the insert.
  if (std::search(tableBegin, file.end(), kTagMagic, kTagMagic + kTagMagicSize) != file.end()) {
    throw ToolError("the certificate table already holds a tag record; clear it before reserving another");
  }
  // The 8 bytes skipped are the WIN_CERTIFICATE header: its length, revision and certificate type.
  const auto blobBegin = tableBegin + 8;
  const auto blobEnd = blobBegin + entry.blobSize;
  // Bytes between the blob and the entry's stated length may only be zero padding, since the
  // rebuild keeps none of them.
  if (std::any_of(blobEnd, tableBegin + entry.entryLength, [](uint8_t b) { return b != 0; })) {
    throw ToolError("data follows the signature inside its certificate entry");
  }

  const Bytes blob = BlobWithCertificate(Bytes(blobBegin, blobEnd), certificate);
  // blob[1] must be 0x82: a blob with under 256 content bytes would start 0x30 0x81, which the
  // reader does not take. A 296-byte content gives 30 82 01 28 and 300 bytes in all.
  if (blob.size() > kLargestReadableBlob || blob[1] != 0x82) {
    throw ToolError("the signature would grow to " + std::to_string(blob.size()) +
                   " bytes; the stub's reader needs it under 64 KiB (reserve less room with --size)");
  }
  // An entry longer than its header plus blob was padded, and stays padded. A 1001-byte blob gives
  // 1009, written as 1016 when padded and 1009 otherwise; the file ends at table + 1016 either
  // way.
  const bool padded = entry.entryLength != 8 + entry.blobSize;
  const uint32_t entryLength = static_cast<uint32_t>(8 + blob.size());
  const uint32_t newEntryLength = padded ? RoundUpTo8(entryLength) : entryLength;

  Bytes edited(file.begin(), tableBegin + 8);
  edited.insert(edited.end(), blob.begin(), blob.end());
  // Resizing from the table's start drops whatever followed the old entry and zero-fills up to the
  // 8-byte boundary.
  edited.resize(table + RoundUpTo8(entryLength), 0);
  WriteLe32(edited.data() + table, newEntryLength);
  SetSecurityEntry(edited, layout, table, RoundUpTo8(entryLength));
  // The checksum is summed over the finished copy, after every other change to it.
  UpdatePeChecksum(edited, layout);
  file.swap(edited);
}
