// Everything `stubkit inspect` reports about one PE file, gathered as data:
// the headers, the resources, the payload, the signature and the tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "authenticode.h"
#include "manifest_xml.h"
#include "payload_listing.h"
#include "version_strings.h"

struct ResourceEntry {
  // A number (`typeName`/`name` empty) or a string, as in the directory.
  uint16_t typeNumber = 0;
  std::string typeName;  // UTF-8
  uint16_t nameNumber = 0;
  std::string name;  // UTF-8
  uint16_t language = 0;
  uint32_t size = 0;
};

enum class TagRecordKind { None, Reserved, Appended };

struct TagReport {
  TagRecordKind record = TagRecordKind::None;  // the first tag magic in the certificate table
  uint32_t room = 0;          // a reserved record: the longest text it holds
  std::optional<std::string> text;  // what the stub's own reader returns
  // Why there is no text, or why the table could not be read; empty with a text.
  std::string problem;
};

// The payload's check record (resource "B" 103): the stub checks the payload
// resource against it before decoding and refuses a payload that fails.
struct PayloadCheckReport {
  bool wellFormed = false;   // the size, magic and version the stub accepts
  uint32_t recordLength = 0;  // what a well-formed record names
  uint32_t recordCrc = 0;
  std::optional<uint32_t> payloadCrc;  // of the payload resource, when there is one
  bool matches = false;                // the stub would decode the payload
};

// The message texts of one string-table block of the stub's messages.
struct MessageBlockReport {
  uint16_t language = 0;
  std::vector<std::pair<std::string, std::string>> texts;  // key (see MessageKeys), UTF-8; present entries only
  std::string problem;  // the block is malformed: why
};

struct FileInspection {
  std::string path;
  uint64_t fileSize = 0;
  uint16_t machine = 0;
  bool pe32Plus = false;  // a 64-bit optional header
  uint16_t subsystem = 0;

  std::vector<ResourceEntry> resources;
  std::string resourceProblem;  // the resource directory is damaged: why
  VersionStrings version;       // of the first version resource
  VersionDetails versionDetails;  // of the same resource
  std::optional<ManifestFacts> manifest;  // of manifest 1, when it reads
  std::string manifestProblem;  // why manifest 1 does not read
  std::vector<MessageBlockReport> messages;  // by the order of the directory (language ascending)
  bool hasStubMarker = false;   // the "ZINUPDATE" resource 1, holding the 32-bit value 1
  std::optional<PayloadListing> payload;  // resource type "B", id 102
  std::optional<PayloadCheckReport> payloadCheck;  // none without a check record

  SignatureReport signature;
  TagReport tag;
  // An interrupted in-place tag edit left its undo record: what to say about
  // it (inspecting only reports it, never finishes it). Empty without one.
  std::string pendingEdit;

  // One of our stubs: it carries the marker resource and the stub's version
  // block (OriginalFilename "ZinUpdateSetup.exe"), or, when the publisher's
  // version block replaced that, the stub's English message texts.
  bool IsOurStub() const;
  // The value of a version string, or empty.
  std::string VersionString(const std::string& key) const;
};

// Inspects the PE file whose bytes are `file`, decoding its payload with
// memory from `allocator`. The tag's record and room are found here; its text
// needs the file itself (see InspectFile). Throws
// ToolError (without the file's name) when `file` is not a PE image or its
// headers are cut short; every later problem (resources, payload, signature,
// tag) is reported in the result instead.
FileInspection InspectImage(const std::vector<uint8_t>& file, const ByteAllocator& allocator = SystemAllocator());

// Reads the file at `path`, inspects it and reads the tag with the stub's own
// reader, under the file's shared edit lock (see pe_file_snapshot.h); writes
// nothing. The file is read with pread, never whole: its headers and
// certificate table are held, each small resource read when looked into, and
// the payload, its CRC-32 and the signature's digest passed through in
// pieces, so memory does not grow with the file's size. Throws ToolError naming the file when it cannot be read, is not a
// PE image, or changes while being read.
FileInspection InspectFile(const std::string& path);

// Readable names of a machine and a subsystem value ("i386", "windows-gui"),
// or empty for values without one.
std::string MachineName(uint16_t machine);
std::string SubsystemName(uint16_t subsystem);
