/*
 * Turns a FileInspection into the two outputs of the inspect command: a plain-text report or one
 * JSON object. The text path appends labelled lines to one string through Line, and the helpers
 * for payload, signature, tag, version, manifest and messages each append to that same string;
 * every byte taken from the file passes through Printable on the way. The JSON path drives a
 * single JsonWriter through matching Begin and End calls, with PayloadJson and
 * VersionAndMessagesJson writing into the same open object. OptionalString turns empty strings
 * into null. Both paths derive the same names and numbers through MachineText, SubsystemText, Crc
 * and VersionNumberText, so the two forms agree.
 */
#include "inspection_report.h"

#include <cstdio>

#include "json_writer.h"
#include "language_names.h"
#include "manifest_xml.h"

namespace {

// Formats with a 0x prefix, zero-padded to `digits`; for example Hex(0x14c, 4) gives "0x014c". The
// 16-byte buffer holds "0x", eight digits and the terminator.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

// Two lowercase digits per byte, high nibble first, so {0xAB, 0x01} gives "ab01". An empty vector
// gives "", which OptionalString writes as null.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// A 32-bit value in eight digits is never truncated, and small values are padded; 0xBEEF prints as
// "0x0000beef".
std::string Crc(uint32_t value) { return Hex(value, 8); }

// When MachineName knows no name for the value it returns an empty string, and the number is shown
// instead; an unknown 0x1234 becomes "0x1234", the "0x...." form named in the help.
std::string MachineText(uint16_t machine) {
  const std::string name = MachineName(machine);
  return name.empty() ? Hex(machine, 4) : name;
}

// Unknown subsystems fall back to the decimal number, for example "17".
std::string SubsystemText(uint16_t subsystem) {
  const std::string name = SubsystemName(subsystem);
  return name.empty() ? std::to_string(subsystem) : name;
}

// None, and any value outside the three listed cases, both give "none".
const char* RecordText(TagRecordKind kind) {
  switch (kind) {
    case TagRecordKind::Reserved: return "reserved";
    case TagRecordKind::Appended: return "appended";
    case TagRecordKind::None: break;
  }
  return "none";
}

// A named type is shown in quotes. A few numbered types are shown by name, and any other number as
// "#n", so type 10 gives "#10".
std::string ResourceTypeText(const ResourceEntry& entry) {
  if (!entry.typeName.empty()) return "\"" + entry.typeName + "\"";
  switch (entry.typeNumber) {
    case 3: return "ICON";
    case 6: return "STRING";
    case 14: return "GROUP_ICON";
    case 16: return "VERSION";
    case 24: return "MANIFEST";
    default: return "#" + std::to_string(entry.typeNumber);
  }
}

// Bytes from the file shown on a terminal: printable ASCII as it is, other
// bytes as \xNN.
std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, as \x5c, so that a literal "\x41" in the file cannot be
    // mistaken for an escape this function produced.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  return shown;
}

// Pads the label on the left to 12 columns plus a space so the values line up: "tag:" becomes
// "tag:" followed by nine spaces. A longer label is printed in full and pushes its value to the
// right.
void Line(std::string& out, const char* label, const std::string& value) {
  char head[32];
  std::snprintf(head, sizeof head, "%-12s ", label);
  out += head + value + "\n";
}

std::string DecodePathText(const DecodeMemory& memory) {
  return memory.inMemory ? "decoded in memory" : "streamed through a scratch file";
}

// Writes the summary line and then, only when each is known, the memory line, the archive line,
// one row per member and a single status line. Without a header only the compressed size appears.
void PayloadText(const PayloadListing& payload, std::string& out) {
  std::string summary = std::to_string(payload.compressedSize) + " bytes compressed";
  if (payload.header) {
    const PayloadHeader& header = *payload.header;
    summary += ", " + std::to_string(header.declaredSize) + " declared (LZMA lc " + std::to_string(header.lc) +
               " lp " + std::to_string(header.lp) + " pb " + std::to_string(header.pb) + ", dictionary " +
               std::to_string(header.dictionarySize) + ")";
  }
  Line(out, "payload:", summary);
  if (payload.memory) {
    const DecodeMemory& memory = *payload.memory;
    std::string text = std::to_string(memory.Peak()) + " bytes at peak, " + DecodePathText(memory) +
                       " (LZMA stage " +
                       std::to_string(memory.lzmaStage) + ", BCJ2 stage " +
                       (memory.bcj2Stage ? std::to_string(*memory.bcj2Stage) : std::string("unknown")) + ")";
    Line(out, "  memory:", text);
  }
  // When there is no end marker, the member count is qualified with "before the damage", because
  // the listing covers only the members read.
  if (payload.archiveSize) {
    Line(out, "  archive:", std::to_string(*payload.archiveSize) + " bytes, " +
                                std::to_string(payload.members.size()) + " members" +
                                (payload.endMarker ? "" : " before the damage"));
  }
  for (size_t i = 0; i < payload.members.size(); ++i) {
    const PayloadMember& member = payload.members[i];
    char row[64];
    // Each row has a 1-based index right-aligned in 4 columns and the size in 10, so member 0
    // prints as "     1" followed by its size.
    std::snprintf(row, sizeof row, "  %4zu  %10u  ", i + 1, member.size);
    // The setup member is tested first, so when the setup member and the content member are the
    // same row, that row is marked only as the setup program.
    const char* mark = payload.setupMember == i ? "  <- setup program"
                       : payload.setupContentMember == i ? "  <- replaces the setup program's content"
                                                         : "";
    out += row + Printable(member.name) + mark + "\n";
  }
  // The order sets priority: damage hides every other status, a missing setup program comes next,
  // and the replacement case is reached only when setupMember is set.
  if (payload.Damaged()) {
    Line(out, "  status:", "DAMAGED: " + Printable(payload.damage));
  } else if (!payload.setupMember) {
    Line(out, "  status:", "NO SETUP PROGRAM: " + Printable(payload.setupProblem) + "; the stub would fail");
  } else if (payload.setupContentMember != payload.setupMember) {
    const size_t content = *payload.setupContentMember;
    Line(out, "  status:", "MEMBER REPLACED: the stub runs " + Printable(payload.members[*payload.setupMember].name) +
                               " with the content of member " + std::to_string(content + 1) + " '" +
                               Printable(payload.members[content].name) +
                               "', which Windows writes over it (one file name, other bytes)");
  } else {
    Line(out, "  status:", "ok, the stub runs " + Printable(payload.members[*payload.setupMember].name));
  }
  // A name clash is reported only for an undamaged payload.
  if (!payload.Damaged() && !payload.nameClash.empty()) Line(out, "  names:", "WARNING: " + Printable(payload.nameClash));
}

// Signer and algorithm are added only when non-empty. On the digest line a recorded problem takes
// precedence, so no comparison is claimed when the digests could not be computed.
void SignatureText(const SignatureReport& signature, std::string& out) {
  if (!signature.present) {
    Line(out, "signature:", "none");
    return;
  }
  std::string text = "present";
  if (!signature.signerSubject.empty()) text += ", signed by " + signature.signerSubject;
  if (!signature.digestAlgorithm.empty()) text += ", " + signature.digestAlgorithm;
  Line(out, "signature:", text);
  if (!signature.problem.empty()) {
    Line(out, "  digest:", "cannot be checked: " + signature.problem);
  } else if (signature.DigestMatches()) {
    Line(out, "  digest:", "matches the signed digest " + HexBytes(signature.signedDigest));
  } else {
    Line(out, "  digest:", "DOES NOT MATCH: signed " + HexBytes(signature.signedDigest) + ", file " +
                               HexBytes(signature.fileDigest) + " (the file changed after signing)");
  }
}

// A byte count for the room is printed only for a reserved record; the other two kinds describe
// themselves in words.
void TagText(const TagReport& tag, std::string& out) {
  switch (tag.record) {
    case TagRecordKind::Reserved:
      Line(out, "tag room:", std::to_string(tag.room) + " bytes (a record reserved inside the signature)");
      break;
    case TagRecordKind::Appended:
      Line(out, "tag room:", "none reserved (the tag record is appended after the signature)");
      break;
    case TagRecordKind::None:
      Line(out, "tag room:", "none reserved");
      break;
  }
  if (tag.text) {
    Line(out, "tag:", Printable(*tag.text));
  } else {
    Line(out, "tag:", "none (" + tag.problem + ")");
  }
}

// An empty value is written as null, so the key is always present; an empty string taken from the
// file therefore looks the same as an absent value.
void OptionalString(JsonWriter& json, const std::string& key, const std::string& value) {
  json.Key(key);
  if (value.empty()) {
    json.Null();
  } else {
    json.String(value);
  }
}

std::string VersionNumberText(uint32_t ms, uint32_t ls) {
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
         std::to_string(ls & 0xFFFF);
}

// An empty execution level reads "none". The DPI setting uses the known name when DpiAwareNameOf
// returns one, and otherwise the raw value in quotes, which is '' when it is empty. Supported OS
// entries are joined with commas, or the list reads "none".
std::string ManifestSummary(const ManifestFacts& facts) {
  std::string text = "execution level " + (facts.executionLevel.empty() ? std::string("none") : facts.executionLevel);
  if (!facts.uiAccess.empty()) text += " (uiAccess " + facts.uiAccess + ")";
  const std::string dpi = DpiAwareNameOf(facts);
  text += ", dpi-aware " + (dpi.empty() ? "'" + facts.dpiAware + "'" : dpi);
  text += ", supported OS";
  if (facts.supportedOs.empty()) text += " none";
  for (size_t i = 0; i < facts.supportedOs.size(); ++i)
    text += (i == 0 ? " " : ", ") + SupportedOsNameOf(facts.supportedOs[i]);
  return text;
}

// The version line appears only when there is fixed version info or a string table, and the word
// "languages" is added even when no translations follow. Each string is printed as "  table key:
// value". The manifest line shows the parsed facts, or DAMAGED with the problem, or nothing when
// there is neither. For messages, one line lists the languages, and each block then gives its
// problem and its texts.
void VersionAndMessagesText(const FileInspection& inspection, std::string& out) {
  const VersionDetails& details = inspection.versionDetails;
  if (details.fixedPresent || !details.tables.empty()) {
    std::string text;
    if (details.fixedPresent)
      text = "file " + VersionNumberText(details.fileVersionMs, details.fileVersionLs) + ", product " +
             VersionNumberText(details.productVersionMs, details.productVersionLs);
    text += text.empty() ? "languages" : "; languages";
    for (size_t i = 0; i < details.translations.size(); ++i)
      text += (i == 0 ? " " : ", ") + LanguageNameOf(details.translations[i].first);
    Line(out, "version:", text);
    for (const auto& [table, strings] : details.tables)
      for (const auto& [key, value] : strings) out += "  " + Printable(table) + " " + Printable(key) + ": " + Printable(value) + "\n";
  }
  if (inspection.manifest) {
    Line(out, "manifest:", ManifestSummary(*inspection.manifest));
  } else if (!inspection.manifestProblem.empty()) {
    Line(out, "manifest:", "DAMAGED: " + Printable(inspection.manifestProblem));
  }
  if (!inspection.messages.empty()) {
    std::string languages;
    for (const MessageBlockReport& block : inspection.messages)
      languages += (languages.empty() ? "" : ", ") + LanguageNameOf(block.language);
    Line(out, "messages:", languages);
    for (const MessageBlockReport& block : inspection.messages) {
      if (!block.problem.empty()) out += "  " + LanguageNameOf(block.language) + " DAMAGED: " + Printable(block.problem) + "\n";
      for (const auto& [key, text] : block.texts)
        out += "  " + LanguageNameOf(block.language) + " " + key + ": " + Printable(text) + "\n";
    }
  }
}

// Writes the keys version_block, manifest, manifest_problem and messages into the top-level object
// that is already open. It must therefore be called between key–value pairs, never right after a
// Key.
void VersionAndMessagesJson(const FileInspection& inspection, JsonWriter& json) {
  const VersionDetails& details = inspection.versionDetails;
  json.Key("version_block");
  json.BeginObject();
  json.Key("file_version");
  if (details.fixedPresent) json.String(VersionNumberText(details.fileVersionMs, details.fileVersionLs)); else json.Null();
  json.Key("product_version");
  if (details.fixedPresent) json.String(VersionNumberText(details.productVersionMs, details.productVersionLs)); else json.Null();
  json.Key("translations");
  json.BeginArray();
  for (const auto& [language, codePage] : details.translations) {
    json.BeginObject();
    json.Key("language");
    json.String(LanguageNameOf(language));
    json.Key("code_page");
    json.Number(codePage);
    json.EndObject();
  }
  json.EndArray();
  json.Key("strings");
  json.BeginObject();
  for (const auto& [table, strings] : details.tables) {
    json.Key(table);
    json.BeginObject();
    for (const auto& [key, value] : strings) {
      json.Key(key);
      json.String(value);
    }
    json.EndObject();
  }
  json.EndObject();
  json.EndObject();

  json.Key("manifest");
  if (inspection.manifest) {
    const ManifestFacts& facts = *inspection.manifest;
    json.BeginObject();
    OptionalString(json, "execution_level", facts.executionLevel);
    OptionalString(json, "ui_access", facts.uiAccess);
    // A recognized DPI name is written if there is one, otherwise the raw value, and a raw value
    // that is empty becomes null.
    OptionalString(json, "dpi_aware", DpiAwareNameOf(facts).empty() ? facts.dpiAware : DpiAwareNameOf(facts));
    json.Key("supported_os");
    json.BeginArray();
    for (const std::string& id : facts.supportedOs) json.String(SupportedOsNameOf(id));
    json.EndArray();
    json.EndObject();
  } else {
    json.Null();
  }
  OptionalString(json, "manifest_problem", inspection.manifestProblem);

  json.Key("messages");
  json.BeginObject();
  for (const MessageBlockReport& block : inspection.messages) {
    json.Key(LanguageNameOf(block.language));
    json.BeginObject();
    for (const auto& [key, text] : block.texts) {
      json.Key(key);
      json.String(text);
    }
    OptionalString(json, "problem", block.problem);
    json.EndObject();
  }
  json.EndObject();
}

// Fields the listing lacks are written as null. declared_size and lzma both depend on the header,
// and decode_path and memory both depend on the memory estimate.
void PayloadJson(JsonWriter& json, const PayloadListing& payload) {
  json.BeginObject();
  json.Key("compressed_size");
  json.Number(payload.compressedSize);
  json.Key("declared_size");
  if (payload.header) {
    json.Number(payload.header->declaredSize);
  } else {
    json.Null();
  }
  json.Key("lzma");
  if (payload.header) {
    json.BeginObject();
    json.Key("lc");
    json.Number(payload.header->lc);
    json.Key("lp");
    json.Number(payload.header->lp);
    json.Key("pb");
    json.Number(payload.header->pb);
    json.Key("dictionary_size");
    json.Number(payload.header->dictionarySize);
    json.EndObject();
  } else {
    json.Null();
  }
  json.Key("archive_size");
  if (payload.archiveSize) {
    json.Number(*payload.archiveSize);
  } else {
    json.Null();
  }
  json.Key("decode_path");
  if (payload.memory) {
    json.String(payload.memory->inMemory ? "in_memory" : "streamed");
  } else {
    json.Null();
  }
  json.Key("memory");
  if (payload.memory) {
    json.BeginObject();
    json.Key("lzma_stage");
    json.Number(payload.memory->lzmaStage);
    json.Key("bcj2_stage");
    if (payload.memory->bcj2Stage) {
      json.Number(*payload.memory->bcj2Stage);
    } else {
      json.Null();
    }
    json.Key("peak");
    json.Number(payload.memory->Peak());
    json.EndObject();
  } else {
    json.Null();
  }
  json.Key("members");
  json.BeginArray();
  for (const PayloadMember& member : payload.members) {
    json.BeginObject();
    json.Key("name");
    json.String(member.name);
    json.Key("size");
    json.Number(member.size);
    json.EndObject();
  }
  json.EndArray();
  json.Key("setup_program");
  if (payload.setupMember) {
    json.String(payload.members[*payload.setupMember].name);
  } else {
    json.Null();
  }
  json.Key("setup_content_member");
  if (payload.setupContentMember) {
    // The index is written 1-based to match the row numbers in the text form.
    json.Number(*payload.setupContentMember + 1);
  } else {
    json.Null();
  }
  OptionalString(json, "setup_problem", payload.setupProblem);
  OptionalString(json, "name_clash", payload.nameClash);
  json.Key("damaged");
  json.Bool(payload.Damaged());
  OptionalString(json, "damage", payload.damage);
  json.EndObject();
}

}  // namespace

// Sections are written in a fixed order: file, image, stub, version, manifest and messages, then
// resources, payload, check, signature and tag.
std::string FormatInspectionText(const FileInspection& inspection) {
  std::string out;
  Line(out, "file:", inspection.path + " (" + std::to_string(inspection.fileSize) + " bytes)");
  Line(out, "image:", MachineText(inspection.machine) + (inspection.pe32Plus ? ", PE32+" : ", PE32") +
                          ", subsystem " + SubsystemText(inspection.subsystem));
  // The FileDescription and FileVersion strings are added whenever FileVersion is non-empty, even
  // when the answer is "no".
  std::string stub = inspection.IsOurStub() ? "yes" : "no";
  const std::string version = inspection.VersionString("FileVersion");
  if (!version.empty()) {
    stub += " (" + Printable(inspection.VersionString("FileDescription")) + " " + Printable(version) + ")";
  }
  Line(out, "our stub:", stub);
  VersionAndMessagesText(inspection, out);

  // The summary shows either the count or the problem, and the entries that were read are listed
  // in both cases.
  if (!inspection.resourceProblem.empty()) {
    Line(out, "resources:", "DAMAGED: " + Printable(inspection.resourceProblem));
  } else {
    Line(out, "resources:", std::to_string(inspection.resources.size()));
  }
  for (const ResourceEntry& entry : inspection.resources) {
    // Names are shown as numbers when there is no string name, otherwise in quotes; the language
    // is shown as four hex digits, for example 0x0409.
    const std::string name = entry.name.empty() ? std::to_string(entry.nameNumber) : "\"" + entry.name + "\"";
    char tail[64];
    std::snprintf(tail, sizeof tail, "  language %s  %u bytes", Hex(entry.language, 4).c_str(), entry.size);
    out += "  " + Printable(ResourceTypeText(entry)) + " " + Printable(name) + tail + "\n";
  }

  if (inspection.payload) {
    PayloadText(*inspection.payload, out);
  } else {
    Line(out, "payload:", "none (no resource \"B\" 102)");
  }
  // Printed indented under the payload. It shows the record's CRC and length, or MALFORMED, and
  // the comparison with the payload is added only when the payload's CRC was computed.
  if (inspection.payloadCheck) {
    const PayloadCheckReport& check = *inspection.payloadCheck;
    std::string text = check.wellFormed ? "CRC-32 " + Crc(check.recordCrc) + " of " +
                                              std::to_string(check.recordLength) + " bytes"
                                        : std::string("MALFORMED");
    if (check.payloadCrc) {
      text += check.matches ? ", matches the payload"
                            : ", DOES NOT MATCH the payload (CRC-32 " + Crc(*check.payloadCrc) + ")";
    }
    Line(out, "  check:", text);
  }
  SignatureText(inspection.signature, out);
  TagText(inspection.tag, out);
  return out;
}

// Keys are written in a fixed order, and "version" holds the pairs from inspection.version. Every
// Begin call here has a matching End call, which Text relies on.
std::string FormatInspectionJson(const FileInspection& inspection) {
  JsonWriter json;
  json.BeginObject();
  json.Key("file");
  json.String(inspection.path);
  json.Key("size");
  json.Number(inspection.fileSize);
  json.Key("machine");
  json.String(MachineText(inspection.machine));
  json.Key("format");
  json.String(inspection.pe32Plus ? "pe32+" : "pe32");
  json.Key("subsystem");
  json.String(SubsystemText(inspection.subsystem));
  json.Key("our_stub");
  json.Bool(inspection.IsOurStub());

  json.Key("version");
  json.BeginObject();
  for (const auto& entry : inspection.version) {
    json.Key(entry.first);
    json.String(entry.second);
  }
  json.EndObject();
  VersionAndMessagesJson(inspection, json);

  json.Key("resources");
  json.BeginArray();
  for (const ResourceEntry& entry : inspection.resources) {
    json.BeginObject();
    json.Key("type");
    if (entry.typeName.empty()) {
      json.Number(entry.typeNumber);
    } else {
      json.String(entry.typeName);
    }
    json.Key("name");
    if (entry.name.empty()) {
      json.Number(entry.nameNumber);
    } else {
      json.String(entry.name);
    }
    json.Key("language");
    json.Number(entry.language);
    json.Key("size");
    json.Number(entry.size);
    json.EndObject();
  }
  json.EndArray();
  // Null when the resource directory was read without a problem.
  OptionalString(json, "resources_error", inspection.resourceProblem);

  json.Key("payload");
  if (inspection.payload) {
    PayloadJson(json, *inspection.payload);
  } else {
    json.Null();
  }

  json.Key("payload_check");
  if (inspection.payloadCheck) {
    const PayloadCheckReport& check = *inspection.payloadCheck;
    json.BeginObject();
    json.Key("well_formed");
    json.Bool(check.wellFormed);
    json.Key("length");
    if (check.wellFormed) {
      json.Number(check.recordLength);
    } else {
      json.Null();
    }
    // The CRC is written only for a well-formed record; otherwise it is null.
    OptionalString(json, "crc", check.wellFormed ? Crc(check.recordCrc) : std::string());
    OptionalString(json, "payload_crc", check.payloadCrc ? Crc(*check.payloadCrc) : std::string());
    json.Key("matches");
    json.Bool(check.matches);
    json.EndObject();
  } else {
    json.Null();
  }

  const SignatureReport& signature = inspection.signature;
  json.Key("signature");
  json.BeginObject();
  json.Key("present");
  json.Bool(signature.present);
  OptionalString(json, "subject", signature.signerSubject);
  OptionalString(json, "digest_algorithm", signature.digestAlgorithm);
  OptionalString(json, "signed_digest", HexBytes(signature.signedDigest));
  OptionalString(json, "file_digest", HexBytes(signature.fileDigest));
  json.Key("digest_matches");
  // Three states: true or false only when a signature is present and its digest could be checked,
  // otherwise null.
  if (signature.present && signature.problem.empty()) {
    json.Bool(signature.DigestMatches());
  } else {
    json.Null();
  }
  OptionalString(json, "error", signature.problem);
  json.EndObject();

  json.Key("tag");
  json.BeginObject();
  json.Key("record");
  json.String(RecordText(inspection.tag.record));
  json.Key("room");
  json.Number(inspection.tag.room);
  json.Key("text");
  if (inspection.tag.text) {
    json.String(*inspection.tag.text);
  } else {
    json.Null();
  }
  // The reason is null whenever there is tag text, even if a problem string was recorded.
  OptionalString(json, "reason", inspection.tag.text ? std::string() : inspection.tag.problem);
  json.EndObject();

  json.EndObject();
  return json.Text();
}
