// stubkit tag's editing functions over crafted images: every edit is read
// back through the stub's own reader from a real file, set-then-clear must
// give back the very bytes that were there before, and each refusal leaves
// the file untouched and says why.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "certificate_insert.h"
#include "command_line.h"
#include "der.h"
#include "pe_image.h"
#include "reserved_certificate.h"
#include "tag/read_tag.h"
#include "tool_error.h"
#include "tag_file.h"
#include "tag_record.h"
#include "test_image.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Helpers

class ToolFiles : public ::testing::Test {
protected:
  // Each test gets its own directory, named from the process id and the test's name, so parallel
  // runs and tests in one run never share files.
  void SetUp() override {
    directory_ = fs::temp_directory_path() /
                 ("tag-tool-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory_);
  }
  void TearDown() override {
    // Errors from removal are ignored so that a cleanup problem cannot turn a passing test into a
    // failing one.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  // The tag the stub's reader finds in `file`, or "<none>".
  std::string ReadBack(const Bytes& file) {
    // The stub's reader takes a path, not bytes, so the image is written to one fixed file that
    // each call overwrites.
    const fs::path path = directory_ / "read-back.exe";
    EXPECT_TRUE(WriteBytes(path, file));
    TagText tag(ReadTagFromFile(path.c_str()));
    return tag ? std::string(tag.get()) : std::string("<none>");
  }

  fs::path directory_;
};

// A signed-looking image with a checksum that is already right, so that an
// edit and its undoing must give back exactly these bytes.
Bytes Finished(Bytes image) {
  // The checksum is computed with its own field skipped and then stored in that field, so a later
  // ComputePeChecksum over the result agrees with the stored value. Tests that undo an edit can
  // therefore compare whole files.
  const uint32_t field = kNtOffset + 88;
  WriteLe32(&image[field], ComputePeChecksum(image, field));
  return image;
}

// Builds an image whose certificate table is `table`, by default for I386, and gives it a correct
// checksum.
Bytes Signed(const Bytes& table, uint16_t machine = kMachineI386) {
  ImageSpec spec;
  spec.machine = machine;
  spec.table = table;
  return Finished(MakeImage(spec));
}

// A DER blob whose certificate bytes hold an OCTET STRING value of
// 14 + `room` bytes that begins with an empty tag record.
Bytes ReservedBlob(uint32_t room) {
  // For room 40, the OCTET STRING value is 54 bytes: the 14-byte empty record followed by 40 zero
  // bytes. 300 bytes of filler come before the header and 50 after the value.
  return SignatureBlob(Concat({Filler(300), DerHeader(0x04, 14 + room), TagRecord(0, ""), Bytes(room, 0), Filler(50)}));
}

// An entry whose length is not padded to 8 (the table's size still is).
Bytes UnpaddedEntry(const Bytes& blob) {
  // The table size is left as CertificateEntry made it, and only the entry's own length is
  // rewritten to the bare 8-byte header plus the blob.
  Bytes entry = CertificateEntry(blob);
  WriteLe32(&entry[0], static_cast<uint32_t>(8 + blob.size()));
  return entry;
}

// The first little-endian 32-bit word of the certificate table is the entry's length.
uint32_t EntryLength(const Bytes& file) { return ReadLe32(&file[SecurityOffset(file)]); }

// ---------------------------------------------------------------------------
// The PE checksum

TEST(PeChecksum, AddsWordsWithEndAroundCarrySkippingItsField) {
  // The sum runs over 16-bit little-endian words, treats the field's four bytes as zero, folds
  // each carry back into the low 16 bits, and finally adds the file length.
  struct Case {
    const char* name;
    Bytes file;
    uint32_t field;
    uint32_t expected;
  };
  const Case cases[] = {
      // 0x0201 + 0x0403 + (field skipped) + 0x0005 (odd byte), plus the length 9.
      {"odd length", {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0x05}, 4, 0x0609 + 9},
      // 0xFFFF + 0xFFFF + 0x0002 carries twice round to 0x0002, plus the length 10.
      {"carries", {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x12, 0x34, 0x56, 0x78}, 6, 0x0002 + 10},
      // An odd field offset: the field's bytes count as zero inside their words.
      {"odd field offset", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 1, 0x0001 + 0x0200 + 6},
  };
  // Each case carries its own name so a failing line says which case failed.
  for (const Case& c : cases) EXPECT_EQ(ComputePeChecksum(c.file, c.field), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// Writing and clearing the tag

TEST_F(ToolFiles, ReservedRecordIsWrittenInPlaceAndClearedBackToTheOriginal) {
  // Room for 40 text bytes follows the empty record inside the signature blob.
  const Bytes original = Signed(CertificateEntry(ReservedBlob(40)));
  Bytes file = original;

  // A reserved record is rewritten in place, so neither the file size nor the security directory
  // size may change.
  ASSERT_EQ(SetTag(file, "appguid={A}&needsadmin=true"), RecordKind::Reserved);
  EXPECT_EQ(file.size(), original.size());
  EXPECT_EQ(SecuritySize(file), SecuritySize(original));
  EXPECT_EQ(ReadBack(file), "appguid={A}&needsadmin=true");

  ASSERT_EQ(SetTag(file, "short"), RecordKind::Reserved);
  EXPECT_EQ(ReadBack(file), "short");
  // The text starts 14 bytes after the record's offset, past the record header.
  const TagRecordInfo record = FindTagRecord(file);
  const auto text = file.begin() + record.offset + 14;
  // After "appguid={A}&needsadmin=true" (27 bytes) is replaced by "short", bytes 5 to 39 of the
  // room must all be zero again.
  EXPECT_TRUE(std::all_of(text + 5, text + record.room, [](uint8_t b) { return b == 0; }))
      << "the rest of the longer text must be zeroed";

  // Exactly 40 bytes in a room of 40 is accepted; the refusal case below shows that 11 bytes in a
  // room of 10 is not.
  ASSERT_EQ(SetTag(file, std::string(40, 'r')), RecordKind::Reserved) << "a text that fills the room fits";
  EXPECT_EQ(ReadBack(file), std::string(40, 'r'));

  // Clearing zeroes the text, and the checksum matches again, so the file equals the original byte
  // for byte.
  ASSERT_EQ(ClearTag(file), RecordKind::Reserved);
  EXPECT_EQ(file, original);
  EXPECT_EQ(ReadBack(file), "<none>");
}

TEST_F(ToolFiles, AppendedRecordGrowsTheTableAndIsRemovedAgain) {
  // The same steps run over an entry padded to 8 and one whose length is not.
  const struct {
    const char* name;
    Bytes original;
  } cases[] = {
      {"padded entry", Signed(CertificateEntry(SignatureBlob(Filler(301))))},
      {"unpadded entry", Signed(UnpaddedEntry(SignatureBlob(Filler(301))))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.original;
    // Without a reserved record, the record is appended after the entry and the entry grows.
    ASSERT_EQ(SetTag(file, "lang=en"), RecordKind::Appended);
    EXPECT_EQ(ReadBack(file), "lang=en");
    // The growth is the 14-byte record header plus the 7 bytes of "lang=en".
    EXPECT_EQ(EntryLength(file), EntryLength(c.original) + 14 + 7);
    // For example, an entry length of 333 would give a table size of (333 + 7) / 8 * 8 = 336.
    EXPECT_EQ(SecuritySize(file), (EntryLength(file) + 7) / 8 * 8) << "the size is the entry's length rounded to 8";
    // The table must stay the last thing in the file, with nothing after it.
    EXPECT_EQ(file.size(), SecurityOffset(file) + SecuritySize(file));

    // Tagging again replaces the appended record instead of adding a second.
    ASSERT_EQ(SetTag(file, "x"), RecordKind::Appended);
    EXPECT_EQ(ReadBack(file), "x");
    // The length is measured from the original entry, which proves the earlier "lang=en" record
    // was removed rather than kept.
    EXPECT_EQ(EntryLength(file), EntryLength(c.original) + 14 + 1);

    // The longest tags with which the stub can still start its setup program.
    for (const std::string& longest : {std::string(kMaxStartableTagLength, 'L'),
                                       std::string(kMaxStartableTagLength - 4, 'L') + "\\\\"}) {
      ASSERT_EQ(SetTag(file, longest), RecordKind::Appended);
      EXPECT_EQ(ReadBack(file), longest);
    }

    ASSERT_EQ(ClearTag(file), RecordKind::Appended);
    // Removing the appended record must also undo the growth of the length, the table size and the
    // file size, and it must restore the checksum.
    EXPECT_EQ(file, c.original);
  }
}

// A signed file with no record is reported as RecordKind::None and stays unchanged.
TEST(ClearTag, LeavesAFileWithoutARecordAlone) {
  const Bytes original = Signed(CertificateEntry(SignatureBlob(Filler(300))));
  Bytes file = original;
  EXPECT_EQ(ClearTag(file), RecordKind::None);
  EXPECT_EQ(file, original);
}

TEST(SetTag, RefusesSayingWhyAndLeavesTheFileAlone) {
  const Bytes appendable = Signed(CertificateEntry(SignatureBlob(Filler(300))));
  const Bytes reserved = Signed(CertificateEntry(ReservedBlob(10)));
  Bytes pe32plus = appendable;
  // 0x020B is the PE32+ magic, written at the start of the optional header (NT header + 24); the
  // checksum is not redone.
  WriteLe16(&pe32plus[kNtOffset + 24], 0x020B);
  Bytes trailingData = appendable;
  // The 16 zero bytes after the table make the table no longer end the file.
  trailingData.resize(trailingData.size() + 16, 0);
  const Bytes twoEntries = Signed(Concat({CertificateEntry(SignatureBlob(Filler(300))), CertificateEntry(SignatureBlob(Filler(300)))}));

  struct Case {
    const char* name;
    Bytes file;
    std::string text;
    const char* reason;
  };
  // In the backslash case, kMaxStartableTagLength - 3 letters plus two backslashes make
  // kMaxStartableTagLength - 1 bytes; doubling the trailing backslashes adds 2, one byte over the
  // limit.
  const Case cases[] = {
      {"not a PE image", Filler(600), "t", "not a PE image"},
      {"unsigned", MakeImage({}), "t", "not signed"},
      {"AMD64", Signed(CertificateEntry(SignatureBlob(Filler(300))), kMachineAmd64), "t", "AMD64"},
      {"PE32+ layout", pe32plus, "t", "not a PE32 image"},
      {"table not 30 82", Signed(CertificateEntry(Concat({{0x30, 0x83, 0, 0, 0}, Filler(300)}))), "t", "30 82"},
      {"empty text", appendable, "", "empty"},
      {"double quote", appendable, "a\"b", "double quote"},
      {"NUL", appendable, std::string("a\0b", 3), "NUL"},
      // The stub could never start its setup program with these.
      {"one byte too long to start", appendable, std::string(kMaxStartableTagLength + 1, 'x'), "at most 32469"},
      {"trailing backslashes count twice", appendable, std::string(kMaxStartableTagLength - 3, 'x') + "\\\\",
       "32470 with its trailing backslashes doubled"},
      {"longer than the reader takes", appendable, std::string(kMaxTagLength + 1, 'x'), "at most 32469"},
      {"longer than the reserved room", reserved, std::string(11, 'x'), "room for 10"},
      {"magic in the blob outside a reserved value",
       Signed(CertificateEntry(SignatureBlob(Concat({Filler(300), TagRecord(0, ""), Filler(20, 0)})))), "t",
       "not as a reserved record"},
      {"data after the table", trailingData, "t", "data follows"},
      {"two certificate entries", twoEntries, "t", "more than one entry"},
  };
  for (const Case& c : cases) {
    // Each case edits a copy, so the comparison below can check that a refusal changed nothing.
    Bytes file = c.file;
    try {
      SetTag(file, c.text);
      // Reaching this line means SetTag returned without throwing.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ToolError& error) {
      // Only a part of the message is matched: the reason words, not the whole text.
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << c.name << ": " << error.what();
    }
    // The check runs whether or not SetTag threw, so a refusal that changed bytes before throwing
    // is caught.
    EXPECT_EQ(file, c.file) << c.name;
  }
}

// The stub widens the tag with the user's ANSI code page: only printable
// ASCII arrives the same everywhere, other bytes need the explicit opt-in.
TEST(CheckTagText, PrintableAsciiUnlessAnyByteIsAsked) {
  // Each text is tried under both charsets and must be accepted or refused as these two flags say.
  const struct {
    std::string text;
    bool printableAscii;  // accepted by default
    bool anyByte;         // accepted with the opt-in
  } cases[] = {
      {"brand=Zurich&lang=de", true, true},
      {"brand=Z%C3%BCrich", true, true},
      {" ~!#$%'()*+,-./09:;<=>?@AZ[\\]^_`az{|}", true, true},
      {"brand=Z\xC3\xBCrich", false, true},
      {"brand=Z\xFCrich", false, true},
      {"tab\there", false, true},
      {"line\nbreak", false, true},
      {"del\x7f", false, true},
      {"quote\"", false, false},  // the structural rules hold either way
      {std::string("nul\0", 4), false, false},
  };
  for (const auto& c : cases) {
    // Every case is checked against both TagCharset values, so one table covers the default rules
    // and the opt-in.
    for (const TagCharset charset : {TagCharset::PrintableAscii, TagCharset::AnyByte}) {
      const bool expected = charset == TagCharset::PrintableAscii ? c.printableAscii : c.anyByte;
      try {
        CheckTagText(c.text, charset);
        EXPECT_TRUE(expected) << c.text << ": accepted";
      } catch (const ToolError& error) {
        EXPECT_FALSE(expected) << c.text << ": " << error.what();
        // When a text is refused only because it is not printable ASCII, the message must point to
        // percent-encoding and to the --non-ascii opt-in.
        if (c.anyByte && charset == TagCharset::PrintableAscii) {
          EXPECT_NE(std::string(error.what()).find("Percent-encode"), std::string::npos) << error.what();
          EXPECT_NE(std::string(error.what()).find("--non-ascii"), std::string::npos) << error.what();
        }
      }
    }
  }
}

// Each case gives a file where the reader finds nothing, and the explanation must name the reason.
TEST(ExplainMissingTag, SaysWhyTheReaderFindsNothing) {
  const struct {
    Bytes file;
    const char* reason;
  } cases[] = {
      {MakeImage({}), "not signed"},
      {Signed(CertificateEntry(SignatureBlob(Filler(300)))), "no tag record"},
      {Signed(CertificateEntry(ReservedBlob(10))), "empty (room for 10 bytes)"},
      {Signed(Concat({CertificateEntry(SignatureBlob(Filler(300))), TagRecord("a\"")})), "double quote"},
      {Signed(Concat({CertificateEntry(SignatureBlob(Filler(300))), TagRecord(0xFFFF, std::string(0xFFFF, 'x'))})),
       "65,535"},
  };
  for (const auto& c : cases) {
    // The explanation is searched for a fragment, not compared as a whole string.
    const std::string explanation = ExplainMissingTag(c.file);
    EXPECT_NE(explanation.find(c.reason), std::string::npos) << explanation;
  }
}

// ---------------------------------------------------------------------------
// The reserved certificate and its insertion into a signature

template <typename T, void (*Free)(T*)>
struct Deleter {
  // A stateless deleter that calls the OpenSSL free function given as a template argument, so each
  // unique_ptr alias frees its object the right way.
  void operator()(T* object) const { Free(object); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

X509Ptr ParseCertificate(const Bytes& der) {
  // d2i_X509 moves the pointer it is given, so a local copy is passed instead of der.data().
  const unsigned char* in = der.data();
  // On bad DER, d2i_X509 returns null, and the test sees an empty pointer.
  return X509Ptr(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
}

Pkcs7Ptr ParsePkcs7(const Bytes& der) {
  const unsigned char* in = der.data();
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &in, static_cast<long>(der.size())));
}

// Both the signing and the verifying read sizeof(kContent) - 1 bytes, which leaves out the
// terminating NUL.
const char kContent[] = "the signed content";

// A detached PKCS#7 SignedData over kContent by a throwaway signer, with or
// without the signer's certificate in its set.
Bytes MakeSignature(bool withCertificates) {
  // The key and the self-signed certificate are made fresh on each call, with serial 7, valid for
  // one hour, and the issuer set to the subject.
  KeyPtr key(EVP_RSA_gen(2048));
  X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test Publisher"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  X509_set_pubkey(certificate.get(), key.get());
  X509_sign(certificate.get(), key.get(), EVP_sha256());

  BioPtr data(BIO_new_mem_buf(kContent, sizeof(kContent) - 1));
  // PKCS7_NOCERTS leaves the signer's certificate out of the set; PKCS7_DETACHED keeps the content
  // out of the signature.
  const int flags = PKCS7_DETACHED | PKCS7_BINARY | (withCertificates ? 0 : PKCS7_NOCERTS);
  Pkcs7Ptr signature(PKCS7_sign(certificate.get(), key.get(), nullptr, data.get(), flags));
  EXPECT_NE(signature, nullptr);
  // The first i2d_PKCS7 call, with no output buffer, only returns the length; the second writes
  // into the buffer of that size.
  const int length = i2d_PKCS7(signature.get(), nullptr);
  Bytes der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  i2d_PKCS7(signature.get(), &out);
  return der;
}

// The DER blob of the sole entry of `file`.
Bytes BlobOf(const Bytes& file) {
  const uint32_t table = SecurityOffset(file);
  // The blob starts at table + 8 with 30 82 and a big-endian 16-bit length at table + 10. The
  // whole blob is that length plus the 4 header bytes, which holds only for that two-byte length
  // form.
  const uint32_t size = 4 + uint32_t{ReadBe16(&file[table + 10])};
  return Bytes(file.begin() + table + 8, file.begin() + table + 8 + size);
}

TEST(ReservedCertificate, CarriesAnEmptyRecordInANonCriticalExtension) {
  // The same 14-byte header comes first; 8206 - 14 = 8192 zero bytes follow it for the default
  // size.
  const Bytes der = MakeReservedCertificate(kDefaultReservedSize);
  X509Ptr certificate = ParseCertificate(der);
  ASSERT_NE(certificate, nullptr);

  char subject[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, subject, sizeof(subject));
  EXPECT_STREQ(subject, "Dummy certificate");

  // The certificate must carry exactly one extension, the reserved one, and it must not be
  // critical.
  ASSERT_EQ(X509_get_ext_count(certificate.get()), 1);
  X509_EXTENSION* extension = X509_get_ext(certificate.get(), 0);
  char oid[80] = {};
  OBJ_obj2txt(oid, sizeof(oid), X509_EXTENSION_get_object(extension), 1);
  EXPECT_STREQ(oid, kReservedExtensionOid);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  ASSERT_EQ(ASN1_STRING_length(value), 8206);
  const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), 8206);
  // The first 14 bytes must be the empty record exactly as TagRecord(0, "") writes it, and every
  // byte after them must be zero.
  EXPECT_EQ(bytes.substr(0, 14), std::string("Gact2.0Kexta\0\0", 14));
  EXPECT_EQ(bytes.find_first_not_of('\0', 14), std::string::npos);

  // Sizes one below the minimum or one above the maximum are refused with a ToolError.
  EXPECT_THROW(MakeReservedCertificate(kMinReservedSize - 1), ToolError);
  EXPECT_THROW(MakeReservedCertificate(kMaxReservedSize + 1), ToolError);
}

TEST_F(ToolFiles, InsertedCertificateGivesARecordAndKeepsTheSignature) {
  // This runs both with and without the signer's certificate in the set, because insertion must
  // also create the set when there is none.
  for (bool withCertificates : {true, false}) {
    SCOPED_TRACE(withCertificates ? "signature with a certificate set" : "signature without one");
    const Bytes signature = MakeSignature(withCertificates);
    Bytes file = Signed(CertificateEntry(signature));
    InsertCertificate(file, MakeReservedCertificate(100));

    const PeLayout layout = ReadPeLayout(file);
    // Insertion changes the file, so the stored checksum must be computed again over the new
    // bytes.
    EXPECT_EQ(ReadLe32(file.data() + layout.checksumOffset), ComputePeChecksum(file, layout.checksumOffset));
    EXPECT_EQ(file.size(), layout.tableOffset + layout.tableSize);
    EXPECT_EQ(layout.tableSize % 8, 0u);

    Pkcs7Ptr parsed = ParsePkcs7(BlobOf(file));
    ASSERT_NE(parsed, nullptr);
    STACK_OF(X509)* certificates = parsed->d.sign->cert;
    ASSERT_NE(certificates, nullptr);
    // The reserved certificate is added to whatever set there was: 1 + 1 = 2 certificates, or 0 +
    // 1 = 1.
    EXPECT_EQ(sk_X509_num(certificates), withCertificates ? 2 : 1);

    // The signature itself still verifies over the same content.
    BioPtr data(BIO_new_mem_buf(kContent, sizeof(kContent) - 1));
    // PKCS7_verify finds the signer's certificate in the set, which holds it only when the
    // signature was made with certificates.
    if (withCertificates) {
      EXPECT_EQ(PKCS7_verify(parsed.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY), 1);
    }

    const TagRecordInfo record = FindTagRecord(file);
    EXPECT_EQ(record.kind, RecordKind::Reserved);
    // MakeReservedCertificate(100) leaves 100 - 14 = 86 bytes of room after the record header.
    EXPECT_EQ(record.room, 86u);
    // An empty reserved record reads back as no tag.
    EXPECT_EQ(ReadBack(file), "<none>");
    ASSERT_EQ(SetTag(file, "in=the&certificate=set"), RecordKind::Reserved);
    EXPECT_EQ(ReadBack(file), "in=the&certificate=set");
    // Writing the tag in place must keep the DER parseable, so the blob is parsed again after
    // SetTag.
    EXPECT_NE(ParsePkcs7(BlobOf(file)), nullptr) << "tagging in place keeps the DER intact";
  }
}

// A DER SET OF must list its elements in order of their encodings; the reserved certificate must
// be put where that order places it.
TEST(InsertCertificate, KeepsTheSetInDerOrder) {
  Bytes file = Signed(CertificateEntry(MakeSignature(true)));
  InsertCertificate(file, MakeReservedCertificate(100));
  const Bytes blob = BlobOf(file);
  Pkcs7Ptr parsed = ParsePkcs7(blob);
  ASSERT_NE(parsed, nullptr);
  STACK_OF(X509)* certificates = parsed->d.sign->cert;
  ASSERT_EQ(sk_X509_num(certificates), 2);
  Bytes encodings[2];
  for (int i = 0; i < 2; ++i) {
    unsigned char* out = nullptr;
    // i2d_X509 with a null output pointer allocates the buffer, which must then be freed with
    // OPENSSL_free.
    const int length = i2d_X509(sk_X509_value(certificates, i), &out);
    encodings[i].assign(out, out + length);
    OPENSSL_free(out);
  }
  EXPECT_TRUE(DerSetOrderLess(encodings[0].data(), encodings[0].size(), encodings[1].data(), encodings[1].size()));
}

TEST(InsertCertificate, RefusesSayingWhyAndLeavesTheFileAlone) {
  const Bytes signature = MakeSignature(true);
  Bytes alreadyReserved = Signed(CertificateEntry(signature));
  // This file already has a reserved record, so a second insertion must be refused.
  InsertCertificate(alreadyReserved, MakeReservedCertificate(100));
  // The huge certificate is 4 + 0xFF00 = 65284 bytes, so with the signature it cannot stay under
  // 64 KiB.
  const Bytes huge = Concat({{0x30, 0x82, 0xFF, 0x00}, Bytes(0xFF00, 0)});

  struct Case {
    const char* name;
    Bytes file;
    Bytes certificate;
    const char* reason;
  };
  const Case cases[] = {
      {"unsigned", MakeImage({}), MakeReservedCertificate(100), "not signed"},
      {"already reserved", alreadyReserved, MakeReservedCertificate(100), "already holds a tag record"},
      {"signature reaching 64 KiB", Signed(CertificateEntry(signature)), huge, "under 64 KiB"},
      {"not SignedData", Signed(CertificateEntry(SignatureBlob(Filler(300, 0x05)))), MakeReservedCertificate(100),
       "not PKCS#7 SignedData"},
      {"not a certificate", Signed(CertificateEntry(signature)), Bytes{0x04, 0x01, 0x00}, "not one DER SEQUENCE"},
  };
  for (const Case& c : cases) {
    // Each case works on a copy; the file is compared after the attempt, whether InsertCertificate
    // threw or not.
    Bytes file = c.file;
    try {
      InsertCertificate(file, c.certificate);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ToolError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << c.name << ": " << error.what();
    }
    EXPECT_EQ(file, c.file) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Replacing a file

TEST_F(ToolFiles, ReplacingAFileIsAllOrNothing) {
  // The stub.exe file is the only entry in the directory, so any leftover temporary file shows up
  // in the entry count.
  const std::string target = (directory_ / "stub.exe").string();
  ASSERT_TRUE(WriteBytes(target, {1, 2, 3}));
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);

  // A check callback that throws must abort the whole replacement.
  EXPECT_THROW(ReplaceFileInOneStep(target, {9, 9}, FileMode(target),
                           [](const std::string&) { throw ToolError("refused"); }),
               ToolError);
  // The target keeps its old contents, and the temporary file is removed.
  EXPECT_EQ(ReadWholeFile(target), (Bytes{1, 2, 3}));
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1)
      << "no temporary file is left behind";

  std::string checked;
  // The callback receives the path of the written temporary file before it replaces the target.
  ReplaceFileInOneStep(target, {4, 5}, FileMode(target), [&](const std::string& written) {
    checked = written;
    EXPECT_EQ(ReadWholeFile(written), (Bytes{4, 5}));
  });
  EXPECT_NE(checked, target) << "the check sees the temporary file";
  EXPECT_EQ(ReadWholeFile(target), (Bytes{4, 5}));
  // The mode given by FileMode(target) carries over to the new file.
  EXPECT_EQ(FileMode(target), 0750u);
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1);

  // A missing file to read, and a target in a directory that does not exist, are both reported as
  // ToolError.
  EXPECT_THROW(ReadWholeFile((directory_ / "missing").string()), ToolError);
  EXPECT_THROW(ReplaceFileInOneStep((directory_ / "no-such-dir" / "x").string(), {1}, 0644, [](const std::string&) {}),
               ToolError);
}

}  // namespace
