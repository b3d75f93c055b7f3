// The PE reader, the resource directory reader and writer, and the resource
// section rewrite: on small images made in memory and on the release stub.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <iterator>

#include "byte_order.h"
#include "pe_file.h"
#include "pe_image.h"
#include "pe_layout.h"
#include "pe_resources.h"
#include "resource_rewrite.h"
#include "test_image.h"

namespace {

// Reads the file named by RELEASE_STUB_FILE; a missing file gives an empty vector, which each test
// using it asserts against.
Bytes ReleaseStub() {
  std::ifstream in(RELEASE_STUB_FILE, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Arguments are put in Resource's field order: type, name, language, code page, data. The code
// page defaults to 0.
Resource Make(ResourceId type, ResourceId name, uint16_t language, Bytes bytes, uint32_t codePage = 0) {
  return {std::move(type), std::move(name), language, codePage, std::move(bytes)};
}

ResourceId N(uint16_t number) { return ResourceId::Number(number); }
ResourceId S(const std::u16string& name) { return ResourceId::Name(name); }

// Each key is "type/name/language", built with Text(), which writes numbers as "#n", so whole
// lists can be compared in order.
std::vector<std::string> Keys(const std::vector<Resource>& resources) {
  std::vector<std::string> keys;
  for (const Resource& r : resources)
    keys.push_back(r.type.Text() + "/" + r.name.Text() + "/" + std::to_string(r.language));
  return keys;
}

// Parses the headers and reads the resource tree back from the same bytes.
std::vector<Resource> Reread(const Bytes& file) { return ReadResources(file, ParsePeFile(file)); }

// A set of resources with every kind of key, given in no particular order.
std::vector<Resource> MixedResources() {
  // Covers named and numbered types and names, two languages of one name, an empty resource, code
  // page 1252, and sizes that are not multiples of 8. "Alpha", "b" and "ZINUPDATE" mix upper and
  // lower case, so the ordering must ignore case.
  return {
      Make(N(3), N(2), 0x0409, Bytes(300, 2)),
      Make(S(u"ZINUPDATE"), N(1), 0, {1, 0, 0, 0}),
      Make(N(3), N(1), 0x0409, Bytes(17, 1), 1252),
      Make(S(u"b"), N(102), 0, Bytes(1000, 0xB0)),
      Make(S(u"Alpha"), S(u"second"), 0, {}),
      Make(S(u"Alpha"), S(u"First"), 0x0407, {7}),
      Make(S(u"Alpha"), S(u"First"), 0x0409, {9}),
      Make(S(u"Alpha"), N(5), 0, {5}),
      Make(N(24), N(1), 0, Bytes(33, 'x')),
  };
}

TEST(ResourceSection, RoundTripsInTheOrderTheLoaderSearches) {
  // MakeImage({}) has no resources, so the rewrite appends a resource section as the last section.
  const Bytes image = RewriteResources(MakeImage({}), MixedResources());
  const std::vector<Resource> back = Reread(image);
  // Named before numbered at every level, names without regard to case,
  // numbers and languages ascending.
  EXPECT_EQ(Keys(back), (std::vector<std::string>{"Alpha/First/1031", "Alpha/First/1033", "Alpha/second/0",
                                                  "Alpha/#5/0", "b/#102/0", "ZINUPDATE/#1/0", "#3/#1/1033",
                                                  "#3/#2/1033", "#24/#1/0"}));
  // Every input comes back with its bytes and code page, including the empty resource.
  for (const Resource& want : MixedResources()) {
    const Resource* got = FindResource(back, want.type, want.name, want.language);
    ASSERT_NE(got, nullptr) << want.type.Text() << "/" << want.name.Text();
    EXPECT_EQ(got->bytes, want.bytes);
    EXPECT_EQ(got->codePage, want.codePage);
  }
  // Data starts 8-byte aligned.
  const PeFile pe = ParsePeFile(image);
  const Resource* big = FindResource(back, S(u"b"), N(102), 0);
  ASSERT_NE(big, nullptr);
  // The first place the run of 1000 0xB0 bytes appears in the file is taken as that resource's
  // data.
  const auto at = std::search(image.begin(), image.end(), big->bytes.begin(), big->bytes.end());
  // Alignment is measured from the start of the resource section, the last one in this image.
  EXPECT_EQ((at - image.begin() - pe.sections.back().rawOffset) % 8, 0);
}

TEST(ResourceSection, SameSetGivesTheSameBytes) {
  std::vector<Resource> reversed = MixedResources();
  std::reverse(reversed.begin(), reversed.end());
  // Building from the reversed list must give identical bytes, so output depends on the set and
  // not on input order.
  EXPECT_EQ(BuildResourceSection(MixedResources(), 0x5000), BuildResourceSection(reversed, 0x5000));
}

TEST(ResourceSection, RefusesTwoResourcesWithOneKey) {
  std::vector<Resource> resources = MixedResources();
  resources.push_back(Make(S(u"B"), N(102), 0, {1}));  // "b" and "B" are one type to the loader
  EXPECT_THROW(BuildResourceSection(resources, 0x1000), ToolError);
}

TEST(ResourceList, PutReplacesOrAppendsAndRemoveTakesEveryLanguage) {
  std::vector<Resource> resources = MixedResources();
  // The same key as an existing resource replaces it; 103 is new and is appended, so the count
  // rises by exactly one.
  PutResource(resources, Make(S(u"b"), N(102), 0, {42}));
  PutResource(resources, Make(S(u"b"), N(103), 0, {43}));
  EXPECT_EQ(resources.size(), MixedResources().size() + 1);
  EXPECT_EQ(FindResource(resources, S(u"b"), N(102), 0)->bytes, Bytes{42});
  // Both languages of Alpha/First go, and the call returns how many it removed.
  EXPECT_EQ(RemoveResources(resources, S(u"Alpha"), S(u"First")), 2u);
  EXPECT_EQ(FindResource(resources, S(u"Alpha"), S(u"First"), 0x0409), nullptr);
}

TEST(ResourceId, TextOfNumbersAndNames) {
  EXPECT_EQ(N(102).Text(), "#102");
  EXPECT_EQ(S(u"B").Text(), "B");
  // Names are turned from UTF-16 into UTF-8; a lone high surrogate becomes U+FFFD, the bytes EF BF
  // BD.
  EXPECT_EQ(S(u"Caf\u00e9").Text(), "Caf\xc3\xa9");
  EXPECT_EQ(S(std::u16string(1, char16_t(0xD800))).Text(), "\xef\xbf\xbd");
}

// Damaged headers: each is refused with PeFormatError, never read past.
TEST(PeFile, RefusesDamagedHeaders) {
  const Bytes good = MakeImage({});
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  // Each case damages one field of a copy of a good image, at offsets counted from kNtOffset.
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }},
      {"no MZ", [](Bytes& b) { b[0] = 'X'; }},
      {"PE offset past the end", [](Bytes& b) { WriteLe32(b.data() + 60, 0xFFFFFFF0); }},
      {"no PE signature", [](Bytes& b) { b[kNtOffset] = 'X'; }},
      {"optional header past the end", [](Bytes& b) { WriteLe16(b.data() + kNtOffset + kPeOptionalHeaderSizeField, 0xFFFF); }},
      {"unknown magic", [](Bytes& b) { WriteLe16(b.data() + kNtOffset + kPeMagicField, 0x0107); }},
      {"too many directories", [](Bytes& b) { WriteLe32(b.data() + kNtOffset + kPeDirectoryCountField, 17); }},
      {"section table past the end", [](Bytes& b) { WriteLe16(b.data() + kNtOffset + kPeSectionCountField, 2000); }},
      {"truncated section data", [](Bytes& b) { b.resize(b.size() - 1); }},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    c.damage(bytes);
    EXPECT_THROW(ParsePeFile(bytes), PeFormatError) << c.what;
  }
  // The undamaged image parses, so each throw above comes from its own damage.
  EXPECT_NO_THROW(ParsePeFile(good));
}

TEST(PeFile, MapsRvasOnlyInsideLoadedFileData) {
  Bytes image = MakeImage({});
  const PeFile pe = ParsePeFile(image);
  const PeSection& text = pe.sections[0];
  // An RVA at the section start maps to its raw offset, while a range one byte longer than
  // virtualSize, or one wrapping past 2^32, maps to nothing.
  EXPECT_EQ(pe.RvaToOffset(text.virtualAddress, 1), std::optional<uint32_t>(text.rawOffset));
  EXPECT_EQ(pe.RvaToOffset(0, 64), std::optional<uint32_t>(0)) << "headers map 1:1";
  EXPECT_EQ(pe.RvaToOffset(text.virtualAddress, text.virtualSize + 1), std::nullopt);
  EXPECT_EQ(pe.RvaToOffset(0xFFFFFFFF, 2), std::nullopt);

  // Headers said to cover 1 MiB map only as far as the file goes, and
  // sections come first.
  WriteLe32(image.data() + kNtOffset + kPeSizeOfHeadersField, 0x100000);
  const PeFile overstated = ParsePeFile(image);
  EXPECT_EQ(overstated.RvaToOffset(text.virtualAddress, 1), std::optional<uint32_t>(text.rawOffset));
  EXPECT_EQ(overstated.RvaToOffset(0x4000, 4), std::nullopt);
  // An RVA four bytes short of the file size maps to the same offset, since header mapping is cut
  // at the file's end.
  EXPECT_EQ(overstated.RvaToOffset(static_cast<uint32_t>(image.size()) - 4, 4),
            std::optional<uint32_t>(image.size() - 4));
}

// A resource directory damaged in one place: read without crashing and
// refused.
TEST(ResourceDirectory, RefusesDamagedTrees) {
  // Two resources make a tree small enough to follow by hand in the lines below.
  const Bytes good = RewriteResources(MakeImage({}), {Make(S(u"B"), N(102), 0, {1, 2, 3}), Make(N(3), N(1), 0, {4})});
  const PeFile pe = ParsePeFile(good);
  const uint32_t root = pe.sections.back().rawOffset;
  // Root table: one named type ("B") and one numbered (3). Its first entry's
  // subdirectory is the type table of "B", whose entry leads to the name
  // table of 102, whose entry names the data entry.
  const uint32_t rootEntry = root + kPeResourceTableSize;
  // Subdirectory offsets are relative to the section start and carry the high bit, which is masked
  // off; the language entry's offset has no high bit, because it names a data entry.
  const uint32_t typeTable = root + (ReadLe32(&good[rootEntry + 4]) & ~kPeResourceHighBit);
  const uint32_t nameTable = root + (ReadLe32(&good[typeTable + kPeResourceTableSize + 4]) & ~kPeResourceHighBit);
  const uint32_t languageEntry = nameTable + kPeResourceTableSize;
  const uint32_t dataEntry = root + ReadLe32(&good[languageEntry + 4]);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"a loop back to the root", [&](Bytes& b) { WriteLe32(b.data() + typeTable + kPeResourceTableSize + 4, kPeResourceHighBit); }},
      {"a table past the section", [&](Bytes& b) { WriteLe32(b.data() + rootEntry + 4, kPeResourceHighBit | 0x7FFFFFF0); }},
      {"a name past the section", [&](Bytes& b) { WriteLe32(b.data() + rootEntry, kPeResourceHighBit | 0x7FFFFFF0); }},
      {"a name longer than the section", [&](Bytes& b) { WriteLe16(b.data() + root + (ReadLe32(&b[rootEntry]) & 0xFFFF), 0xFFFF); }},
      {"entry counts past the section", [&](Bytes& b) { WriteLe16(b.data() + root + kPeResourceIdCountField, 0xFFFF); }},
      {"a fourth level", [&](Bytes& b) { WriteLe32(b.data() + languageEntry + 4, kPeResourceHighBit); }},
      {"a named language", [&](Bytes& b) { WriteLe32(b.data() + languageEntry, kPeResourceHighBit); }},
      {"data outside the file", [&](Bytes& b) { WriteLe32(b.data() + dataEntry, 0x7FFFFF00); }},
      {"data longer than its section", [&](Bytes& b) { WriteLe32(b.data() + dataEntry + 4, 0x10000); }},
      {"data where a table belongs", [&](Bytes& b) { WriteLe32(b.data() + rootEntry + 4, ReadLe32(&b[rootEntry + 4]) & ~kPeResourceHighBit); }},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    c.damage(bytes);
    EXPECT_THROW(Reread(bytes), PeFormatError) << c.what;
  }
  // The undamaged tree reads back both resources, so each throw above comes from its own damage.
  EXPECT_EQ(Reread(good).size(), 2u);
}

TEST(ResourceRewrite, AppendsASectionToAnImageWithoutResources) {
  const Bytes program = {0x55, 0x89, 0xE5, 0xC3};
  // One code section, no resources and no certificate.
  const Bytes image = MakeImage({kMachineI386, program, {}});
  const PeFile before = ParsePeFile(image);
  const Bytes out = RewriteResources(image, {Make(S(u"B"), N(102), 0, Bytes(5000, 0x5A))});
  const PeFile after = ParsePeFile(out);
  ASSERT_EQ(after.sections.size(), 2u);
  EXPECT_EQ(after.sections[0].rawOffset, before.sections[0].rawOffset);
  EXPECT_TRUE(std::equal(image.begin() + before.sections[0].rawOffset, image.end(),
                         out.begin() + before.sections[0].rawOffset))
      << "the code section's bytes stay where they were";
  const PeSection& rsrc = after.sections[1];
  EXPECT_EQ(rsrc.name, ".rsrc");
  EXPECT_EQ(rsrc.virtualAddress, 0x2000u);
  EXPECT_EQ(rsrc.rawOffset % after.fileAlignment, 0u);
  EXPECT_EQ(rsrc.rawSize % after.fileAlignment, 0u);
  EXPECT_EQ(after.sizeOfImage, 0x2000u + 0x2000u) << "5000 bytes and the directory take two pages";
  EXPECT_EQ(after.Directory(kPeDirectoryResource).address, rsrc.virtualAddress);
  EXPECT_EQ(after.Directory(kPeDirectoryResource).size, rsrc.virtualSize);
  // The header checksum is recomputed over the whole new file.
  EXPECT_EQ(after.checksum, ComputePeChecksum(out, after.ChecksumOffset()));
  // SizeOfInitializedData grows by exactly the new section's raw size.
  EXPECT_EQ(ReadLe32(&out[after.ntOffset + kPeSizeOfInitializedDataField]),
            ReadLe32(&image[before.ntOffset + kPeSizeOfInitializedDataField]) + rsrc.rawSize);
  EXPECT_EQ(Reread(out).size(), 1u);
}

TEST(ResourceRewrite, AppendedSectionGoesAfterTheHeadersWhateverSizeOfImageSays) {
  Bytes image = MakeImage({});
  // Zero sections and SizeOfImage 0, cut to 0x200 bytes of headers, with everything after the NT
  // headers zeroed so no old section header remains.
  WriteLe16(image.data() + kNtOffset + kPeSectionCountField, 0);
  WriteLe32(image.data() + kNtOffset + kPeSizeOfImageField, 0);
  image.resize(0x200);  // the headers alone, the old section header cleared
  std::fill(image.begin() + kNtOffset + kPeNtHeaders32Size, image.end(), 0);
  const Bytes out = RewriteResources(image, {Make(S(u"B"), N(102), 0, {7})});
  const PeFile pe = ParsePeFile(out);
  ASSERT_EQ(pe.sections.size(), 1u);
  EXPECT_EQ(pe.sections[0].virtualAddress, 0x1000u) << "not at RVA 0, which means no resources";
  EXPECT_EQ(pe.sizeOfImage, 0x2000u);
  EXPECT_EQ(Reread(out).size(), 1u);
}

TEST(ResourceRewrite, RefusesWhatItCannotRewriteSafely) {
  struct Case {
    const char* what;
    Bytes image;
  };
  Bytes withSymbols = MakeImage({});
  WriteLe32(withSymbols.data() + kNtOffset + kPeSymbolTableField, 0x200);
  Bytes appended = MakeImage({});
  appended.push_back(0);
  Bytes pe32Plus = MakeImage({});
  WriteLe16(pe32Plus.data() + kNtOffset + kPeMagicField, kPe32PlusMagic);
  Bytes badAlignment = MakeImage({});
  WriteLe32(badAlignment.data() + kNtOffset + kPeFileAlignmentField, 0x300);
  Bytes smallSections = MakeImage({});
  WriteLe32(smallSections.data() + kNtOffset + kPeSectionAlignmentField, 0x100);
  Bytes noRoom = MakeImage({});
  noRoom[kNtOffset + kPeNtHeaders32Size + kPeSectionHeaderSize] = 1;  // where a second header would go
  // A TLS directory (9) whose size runs far past the image, and a bound-import
  // directory (11) of size 0 that points past it: each would keep the
  // resource section from ever being rewritten in place.
  Bytes directoryPastImage = MakeImage({});
  WriteLe32(directoryPastImage.data() + kNtOffset + PeDataDirectoryField(9), 0x1000);
  WriteLe32(directoryPastImage.data() + kNtOffset + PeDataDirectoryField(9) + 4, 0x310018);
  Bytes emptyDirectoryPastImage = MakeImage({});
  WriteLe32(emptyDirectoryPastImage.data() + kNtOffset + PeDataDirectoryField(11), 0xF60000);
  const Case cases[] = {
      {"signed", MakeImage({kMachineI386, {}, CertificateEntry(SignatureBlob(Filler(40)))})},
      {"a symbol table", withSymbols},
      {"data after the last section", appended},
      {"PE32+", pe32Plus},
      {"file alignment not a power of two", badAlignment},
      {"section alignment below the file alignment", smallSections},
      {"no room for a section header", noRoom},
      {"a data directory past the image", directoryPastImage},
      {"an empty data directory pointing past the image", emptyDirectoryPastImage},
  };
  // An empty resource list is enough, because each refusal comes from the image and not from the
  // resources.
  for (const Case& c : cases) EXPECT_THROW(RewriteResources(c.image, {}), ToolError) << c.what;
}

// Headers that promise more than the file holds: refused or rewritten, never
// read or written past the end.
TEST(ResourceRewrite, StaysInsideFilesWhoseHeadersOverstate) {
  // No sections, headers said to be 1 MiB, the file ending inside the slot
  // where a section header would go.
  Bytes shortHeaders = MakeImage({});
  WriteLe16(shortHeaders.data() + kNtOffset + kPeSectionCountField, 0);
  WriteLe32(shortHeaders.data() + kNtOffset + kPeSizeOfHeadersField, 0x100000);
  shortHeaders.resize(kNtOffset + kPeNtHeaders32Size + 20);
  // Refused, because the file ends inside the slot for the new section header.
  EXPECT_THROW(RewriteResources(shortHeaders, {}), ToolError);

  // A resource section whose data starts inside the headers.
  Bytes overlapping = RewriteResources(MakeImage({}), {Make(S(u"B"), N(102), 0, {1})});
  const uint32_t secondHeader = kNtOffset + kPeNtHeaders32Size + kPeSectionHeaderSize;
  WriteLe32(overlapping.data() + secondHeader + kPeSectionRawOffsetField, 0x100);
  // Either a refusal or a correct rewrite passes; what must not happen is a crash or wrong bytes.
  try {
    const Bytes out = RewriteResources(overlapping, {Make(S(u"B"), N(102), 0, {2})});
    EXPECT_EQ(FindResource(Reread(out), S(u"B"), N(102), 0)->bytes, Bytes{2});
  } catch (const ToolError&) {
  }
}

// The release stub: the resource section is rewritten in place and the
// relocation section after it moves, bytes unchanged.
// The installer too large to hold: one resource's data left out, put back in
// the gap and the checksum summed over the pieces as they are written, gives
// the very file that the in-memory rewrite makes. Both layouts (the section
// rewritten in place with the relocations moved behind it, and a section
// appended), the held data first, amid or last among the data, odd sizes
// that shift every later byte's place in its checksum word.
TEST(ResourceRewrite, DataHeldOutsideGivesTheSameFile) {
  const Bytes releaseStub = ReleaseStub();
  ASSERT_FALSE(releaseStub.empty()) << RELEASE_STUB_FILE;
  const struct {
    const char* what;
    Bytes image;
  } images[] = {{"release stub (in place)", releaseStub}, {"image without resources (appended)", MakeImage({})}};
  const struct {
    ResourceId type;
    ResourceId name;
    size_t size;
  } helds[] = {{S(u"Alpha"), S(u"First"), 100001}, {S(u"b"), N(102), 5}, {N(24), N(1), 70000}, {N(3), N(2), 0}};
  for (const auto& image : images) {
    for (const auto& held : helds) {
      SCOPED_TRACE(std::string(image.what) + ", held " + held.type.Text() + "/" + held.name.Text());
      // The release stub keeps its own resources, while the image without resources starts empty;
      // MixedResources is then put on top of either.
      std::vector<Resource> resources = image.image == releaseStub ? Reread(releaseStub) : std::vector<Resource>{};
      for (Resource& r : MixedResources()) PutResource(resources, std::move(r));
      Bytes data(held.size);
      // Bytes vary so that a misplaced gap shows; the i / 251 term stops the pattern from
      // repeating every 256 bytes.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
      // Type 3 resources in MixedResources use 0x0409, so the held #3/#2 replaces that entry
      // rather than adding a language.
      PutResource(resources, Make(held.type, held.name, held.type == N(3) ? 0x0409 : 0, data));
      const Bytes whole = RewriteResources(image.image, resources);

      // index starts at resources.size(), so if no resource matches, the assert below stops the
      // test.
      HeldOutside outside{resources.size(), static_cast<uint32_t>(data.size())};
      for (size_t i = 0; i < resources.size(); ++i)
        if (resources[i].bytes == data && resources[i].type == held.type && resources[i].name == held.name) {
          outside.index = i;
          resources[i].bytes.clear();
        }
      ASSERT_LT(outside.index, resources.size());
      const BytesWithGap gapped = RewriteResourcesWithGap(image.image, resources, outside);
      ASSERT_EQ(gapped.gapSize, data.size());
      EXPECT_EQ(gapped.gapAt % 8, 0u);
      // Splices the held data into the gap to rebuild the whole file.
      Bytes filled(gapped.bytes.begin(), gapped.bytes.begin() + static_cast<std::ptrdiff_t>(gapped.gapAt));
      filled.insert(filled.end(), data.begin(), data.end());
      filled.insert(filled.end(), gapped.bytes.begin() + static_cast<std::ptrdiff_t>(gapped.gapAt), gapped.bytes.end());
      // The checksum, summed in pieces of odd and even sizes as a writer
      // hands them over.
      const uint32_t checksumOffset = ParsePeFile(whole).ChecksumOffset();
      StreamedPeChecksum sum(checksumOffset);
      // Piece sizes run 1, 4, 13, 40, 121 and so on, each three times the last plus one, kept
      // below 4100, so odd and even lengths mix.
      for (size_t at = 0, piece = 1; at < filled.size(); at += piece, piece = piece * 3 % 4099 + 1)
        sum.Add(filled.data() + at, std::min(piece, filled.size() - at));
      // Writing the streamed sum into the checksum field must give exactly the file that the
      // in-memory rewrite made.
      WriteLe32(filled.data() + checksumOffset, sum.Value());
      EXPECT_TRUE(filled == whole);
    }
  }
}

TEST(ResourceRewrite, ReleaseStubKeepsCodeDataImportsAndRelocations) {
  const Bytes stub = ReleaseStub();
  ASSERT_FALSE(stub.empty()) << RELEASE_STUB_FILE;
  const PeFile before = ParsePeFile(stub);
  std::vector<Resource> resources = Reread(stub);
  const size_t count = resources.size();
  PutResource(resources, Make(S(u"B"), N(102), 0, Bytes(100000, 0x42)));
  const Bytes out = RewriteResources(stub, resources);
  const PeFile after = ParsePeFile(out);

  ASSERT_EQ(after.sections.size(), before.sections.size());
  // In the release stub the last two sections are .rsrc then .reloc, and the asserts below pin
  // that layout.
  const size_t rsrc = after.sections.size() - 2;
  ASSERT_EQ(before.sections[rsrc].name, ".rsrc");
  ASSERT_EQ(before.sections[rsrc + 1].name, ".reloc");
  const uint32_t rsrcOffset = before.sections[rsrc].rawOffset;
  // Compares raw bytes from the first section up to where the old resource section began.
  EXPECT_TRUE(std::equal(stub.begin() + before.sections[0].rawOffset, stub.begin() + rsrcOffset,
                         out.begin() + before.sections[0].rawOffset))
      << "every section before the resources is unchanged";
  for (size_t i = 0; i < rsrc; ++i) {
    EXPECT_EQ(after.sections[i].virtualAddress, before.sections[i].virtualAddress);
    EXPECT_EQ(after.sections[i].rawOffset, before.sections[i].rawOffset);
  }
  EXPECT_EQ(after.entryPoint, before.entryPoint);
  EXPECT_EQ(after.Directory(kPeDirectoryImport).address, before.Directory(kPeDirectoryImport).address);

  const PeSection& oldReloc = before.sections[rsrc + 1];
  const PeSection& newReloc = after.sections[rsrc + 1];
  // The moved relocations start on a section-alignment boundary, at or after the end of the grown
  // resource section.
  EXPECT_EQ(newReloc.virtualAddress % after.sectionAlignment, 0u);
  EXPECT_GE(newReloc.virtualAddress, after.sections[rsrc].virtualAddress + after.sections[rsrc].virtualSize);
  EXPECT_EQ(after.Directory(kPeDirectoryRelocation).address, newReloc.virtualAddress);
  // Only the relocation directory's address changes; its size stays the same.
  EXPECT_EQ(after.Directory(kPeDirectoryRelocation).size, before.Directory(kPeDirectoryRelocation).size);
  // The relocation bytes are copied unchanged to their new raw offset.
  EXPECT_TRUE(std::equal(stub.begin() + oldReloc.rawOffset, stub.begin() + oldReloc.rawOffset + oldReloc.rawSize,
                         out.begin() + newReloc.rawOffset));
  EXPECT_EQ(out.size(), uint64_t{newReloc.rawOffset} + newReloc.rawSize) << "nothing after the relocations";
  // SizeOfImage ends at the relocation section's virtual size rounded up to the section alignment:
  // a 0x1234-byte section at 0x20000 with 0x1000 alignment gives 0x20000 + 0x2000 = 0x22000.
  EXPECT_EQ(after.sizeOfImage,
            newReloc.virtualAddress + (newReloc.virtualSize + after.sectionAlignment - 1) / after.sectionAlignment *
                                          after.sectionAlignment);
  EXPECT_EQ(after.checksum, ComputePeChecksum(out, after.ChecksumOffset()));
  // The stub's resources plus the one added payload read back.
  EXPECT_EQ(Reread(out).size(), count + 1);

  // Rewriting the result with the same resources changes nothing.
  EXPECT_EQ(RewriteResources(out, resources), out);
}

}  // namespace
