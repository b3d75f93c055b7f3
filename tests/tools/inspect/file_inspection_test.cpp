// The inspection of whole files: what makes a file one of our stubs, the
// payload found among the resources, and the files that cannot be read.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "check_record.h"
#include "payload_layout.h"
#include "file_inspection.h"
#include "inspect_fixtures.h"
#include "inspection_report.h"
#include "payload_encoder.h"
#include "resource_rewrite.h"
#include "tar_builder.h"
#include "test_data.h"
#include "test_image.h"
#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

TEST(FileInspection, StubLikeImage) {
  const FileInspection inspection = InspectImage(StubLikeImage(SamplePayload()));
  EXPECT_EQ(inspection.machine, kMachineI386);
  EXPECT_FALSE(inspection.pe32Plus);
  EXPECT_TRUE(inspection.IsOurStub());
  EXPECT_EQ(inspection.VersionString("FileVersion"), "1.5.5.5");
  EXPECT_EQ(inspection.resourceProblem, "");
  ASSERT_EQ(inspection.resources.size(), 3u);
  EXPECT_EQ(inspection.resources[0].typeName, "B");
  EXPECT_EQ(inspection.resources[0].nameNumber, 102u);

  ASSERT_TRUE(inspection.payload);
  const PayloadListing& payload = *inspection.payload;
  EXPECT_FALSE(payload.Damaged()) << payload.damage;
  ASSERT_EQ(payload.members.size(), 3u);
  ASSERT_TRUE(payload.setupMember);
  EXPECT_EQ(payload.members[*payload.setupMember].name, "Setup.exe");
  EXPECT_FALSE(inspection.signature.present);
  EXPECT_EQ(inspection.tag.record, TagRecordKind::None);
}

TEST(FileInspection, OurStubNeedsMarkerAndVersion) {
  EXPECT_FALSE(InspectImage(StubLikeImage({}, {{u"OriginalFilename", u"Other.exe"}})).IsOurStub());
  EXPECT_FALSE(InspectImage(MakeImage(ImageSpec())).IsOurStub());
  const FileInspection noPayload = InspectImage(StubLikeImage({}));
  EXPECT_TRUE(noPayload.IsOurStub());
  EXPECT_FALSE(noPayload.payload);
}

// A damaged payload inside an otherwise sound stub is described, in both
// output forms; nothing throws.
TEST(FileInspection, DamagedPayloadIsDescribed) {
  Bytes payload = SamplePayload();
  for (size_t i = 100; i < 140; ++i) payload[i] = static_cast<uint8_t>(~payload[i]);
  const FileInspection inspection = InspectImage(StubLikeImage(payload));
  ASSERT_TRUE(inspection.payload);
  EXPECT_TRUE(inspection.payload->Damaged());
  EXPECT_NE(FormatInspectionText(inspection).find("DAMAGED: "), std::string::npos);
  EXPECT_NE(FormatInspectionJson(inspection).find("\"damaged\": true"), std::string::npos);
}

// A hand-made payload whose second member overwrites the setup program on
// Windows: the report names the member whose bytes the stub really starts.
TEST(FileInspection, ReplacedSetupProgramIsNamed) {
  TarBuilder tar;
  tar.Member("Setup.exe", "first").Member("setup.exe ", "second").End();
  const Bytes payload = EncodePayload(tar.Bytes().data(), tar.Bytes().size());
  const FileInspection inspection = InspectImage(StubLikeImage(payload));
  const std::string text = FormatInspectionText(inspection);
  EXPECT_NE(text.find("MEMBER REPLACED: the stub runs Setup.exe with the content of member 2 'setup.exe '"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<- replaces the setup program's content"), std::string::npos) << text;
  EXPECT_NE(text.find("WARNING: member 2 'setup.exe ' is written to the file of member 1 'Setup.exe'"),
            std::string::npos)
      << text;
  const std::string json = FormatInspectionJson(inspection);
  EXPECT_NE(json.find("\"setup_content_member\": 2"), std::string::npos) << json;
  EXPECT_NE(json.find("\"name_clash\": \"member 2"), std::string::npos) << json;
}

// The stub checks the payload against its check record before decoding and
// refuses it on any mismatch: so does the report.
TEST(FileInspection, CheckRecordVerdict) {
  const Bytes payload = SamplePayload();
  const uint32_t length = static_cast<uint32_t>(payload.size());
  const uint32_t crc = PayloadCrc32(payload.data(), payload.size());
  const auto record = [](uint32_t recordLength, uint32_t recordCrc) {
    Bytes bytes(kCheckRecordSize);
    WriteCheckRecord(recordLength, recordCrc, bytes.data());
    return bytes;
  };
  Bytes badMagic = record(length, crc);
  badMagic[0] = 'X';
  const struct {
    const char* what;
    Bytes record;
    bool matches;
    const char* damage;  // part of the payload's damage, or empty
  } cases[] = {
      {"matching", record(length, crc), true, ""},
      {"other CRC", record(length, crc ^ 1), false, "names another CRC-32"},
      {"other length", record(length + 1, crc), false, "names another length"},
      {"bad magic", badMagic, false, "malformed"},
      {"short", Bytes(8, 0), false, "malformed"},
  };
  for (const auto& c : cases) {
    const FileInspection inspection = InspectImage(StubLikeImage(payload, StubVersionStrings(), c.record));
    ASSERT_TRUE(inspection.payloadCheck) << c.what;
    ASSERT_TRUE(inspection.payload) << c.what;
    EXPECT_EQ(inspection.payloadCheck->matches, c.matches) << c.what;
    EXPECT_EQ(*inspection.payloadCheck->payloadCrc, crc) << c.what;
    EXPECT_EQ(inspection.payload->Damaged(), !c.matches) << c.what;
    EXPECT_NE(inspection.payload->damage.find(c.damage), std::string::npos) << c.what << ": " << inspection.payload->damage;
    // The members still show what the payload holds.
    EXPECT_EQ(inspection.payload->members.size(), 3u) << c.what;
  }
  EXPECT_FALSE(InspectImage(StubLikeImage(payload)).payloadCheck);
}

// InspectFile reads the file in pieces (the payload through a 64 KiB window,
// its CRC-32 1 MiB at a time, only the small resources whole): it must report
// exactly what InspectImage reports for the same bytes held in memory.
TEST(FileInspection, FileReadInPiecesReportsAsTheWholeImage) {
  const Bytes sample = SamplePayload();
  // Noise does not compress: the payload stays above 1 MiB.
  std::mt19937 noise(7);
  std::string data(1300000, '\0');
  for (char& c : data) c = static_cast<char>(noise());
  TarBuilder tar;
  tar.Member("Setup.exe", X86LikeCode(20000)).Member("data.bin", data);
  tar.End();
  const Bytes large = EncodePayload(tar.Bytes().data(), tar.Bytes().size());
  ASSERT_GT(large.size(), 1u << 20);
  const auto record = [](const Bytes& payload, uint32_t crcChange) {
    Bytes bytes(kCheckRecordSize);
    WriteCheckRecord(static_cast<uint32_t>(payload.size()), PayloadCrc32(payload.data(), payload.size()) ^ crcChange,
                     bytes.data());
    return bytes;
  };
  const Bytes cut(large.begin(), large.end() - 5000);
  const struct {
    const char* what;
    Bytes image;
  } cases[] = {
      {"no payload", StubLikeImage({})},
      {"small payload, matching record", StubLikeImage(sample, StubVersionStrings(), record(sample, 0))},
      {"large payload, matching record", StubLikeImage(large, StubVersionStrings(), record(large, 0))},
      {"large payload, other CRC", StubLikeImage(large, StubVersionStrings(), record(large, 1))},
      {"large payload cut short, no record", StubLikeImage(cut)},
  };
  const fs::path path = fs::temp_directory_path() / ("inspect-pieces-" + std::to_string(::getpid()) + ".exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.image.data()), static_cast<std::streamsize>(c.image.size()));
    }
    const FileInspection read = InspectFile(path.string());
    FileInspection whole = InspectImage(c.image);
    whole.path = read.path;
    whole.tag = read.tag;  // the tag's text is read from the file only
    EXPECT_EQ(FormatInspectionJson(read), FormatInspectionJson(whole));
    EXPECT_EQ(FormatInspectionText(read), FormatInspectionText(whole));
  }
  fs::remove(path);
}

// Resources that are a few kilobytes in any real image are read whole only up
// to a limit: one far larger is reported, and the rest of the file still is.
TEST(FileInspection, OversizedSmallResourcesAreReportedNotRead) {
  const Bytes huge(3u << 20, 'x');
  const auto with = [&](uint16_t type, const ResourceId& name) {
    Resource resource;
    resource.type = ResourceId::Number(type);
    resource.name = name;
    resource.bytes = huge;
    Resource payload;
    payload.type = ResourceId::Name(u"B");
    payload.name = ResourceId::Number(102);
    payload.bytes = SamplePayload();
    return RewriteResources(MakeImage(ImageSpec()), {resource, payload});
  };
  const FileInspection manifest = InspectImage(with(kResourceTypeManifest, ResourceId::Number(1)));
  EXPECT_FALSE(manifest.manifest);
  EXPECT_NE(manifest.manifestProblem.find("3145728 bytes, more than"), std::string::npos) << manifest.manifestProblem;
  ASSERT_EQ(manifest.resources.size(), 2u);
  EXPECT_EQ(manifest.resources[1].size, huge.size());
  ASSERT_TRUE(manifest.payload);
  EXPECT_FALSE(manifest.payload->Damaged()) << manifest.payload->damage;

  const FileInspection version = InspectImage(with(kResourceTypeVersion, ResourceId::Number(1)));
  EXPECT_NE(version.resourceProblem.find("#16/#1 holds 3145728 bytes"), std::string::npos) << version.resourceProblem;
  EXPECT_TRUE(version.version.empty());
  ASSERT_TRUE(version.payload);
  EXPECT_EQ(version.payload->members.size(), 3u);
}

TEST(FileInspection, FilesThatAreNotPeImagesAreRefused) {
  const Bytes image = StubLikeImage({});
  const Bytes cases[] = {
      Bytes(),
      Bytes{'M', 'Z'},
      Bytes(image.begin(), image.begin() + 200),  // cut inside the NT headers
      Bytes(100, 'x'),
  };
  for (const Bytes& file : cases) {
    EXPECT_THROW(InspectImage(file), ToolError) << file.size();
  }

  const fs::path missing = fs::temp_directory_path() / ("inspect-missing-" + std::to_string(::getpid()));
  try {
    InspectFile(missing.string());
    ADD_FAILURE() << "no error for a missing file";
  } catch (const ToolError& error) {
    EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos) << error.what();
  }
}

}  // namespace
