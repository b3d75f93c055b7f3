// The Authenticode check on an image signed by osslsigncode with a throwaway
// certificate: which bytes the digest covers, and signatures that cannot be
// read.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "authenticode.h"
#include "test_image.h"

namespace fs = std::filesystem;

namespace {

// In the PE layout the optional header's CheckSum lies 88 bytes after the NT signature (a 4-byte
// signature, the 20-byte file header, then 64 bytes into the optional header), and it is 4 bytes
// wide.
constexpr uint32_t kChecksumOffset = kNtOffset + 88;

// The checksum and security entry offsets are fixed, but the table's place is read from the image
// itself, so a layout taken from an unchanged image can be reused on copies with bytes flipped
// inside it.
AuthenticodeLayout LayoutOf(const Bytes& image) {
  AuthenticodeLayout layout;
  layout.checksumOffset = kChecksumOffset;
  layout.securityEntryOffset = kSecurityEntryOffset;
  layout.tableOffset = SecurityOffset(image);
  layout.tableSize = SecuritySize(image);
  return layout;
}

// Both output streams go to /dev/null, so only the exit status of openssl and osslsigncode counts;
// a failure reports the full command.
void RunQuietly(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The certificate, the unsigned image and its two signed copies are made once in a per-process
// directory and shared by every test through directory_.
class AuthenticodeTest : public ::testing::Test {
protected:
  // One certificate and one signed image for the whole suite.
  static void SetUpTestSuite() {
    directory_ = fs::temp_directory_path() / ("inspect-authenticode-" + std::to_string(::getpid()));
    fs::create_directories(directory_);
    const std::string d = directory_.string();
    // -nodes leaves the key unencrypted so osslsigncode can use it without a passphrase; the CN
    // and O set here are what ReadsSignerAlgorithmAndMatchingDigest looks for.
    RunQuietly("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
        "/cert.pem -days 30 -subj '/CN=Inspect Test Publisher/O=Test Org' -addext extendedKeyUsage=codeSigning");
    ASSERT_TRUE(WriteBytes(directory_ / "plain.exe", MakeLargeImage(20000)));
    // One signed copy per digest, named signed-sha256.exe and signed-sha1.exe, the names the tests
    // Load.
    for (const char* digest : {"sha256", "sha1"}) {
      RunQuietly(std::string("osslsigncode sign -certs ") + d + "/cert.pem -key " + d + "/key.pem -h " + digest +
          " -in " + d + "/plain.exe -out " + d + "/signed-" + digest + ".exe");
    }
  }
  static void TearDownTestSuite() { fs::remove_all(directory_); }

  // A missing file gives an empty Bytes rather than an error, which is why the tests assert that
  // the image is not empty.
  static Bytes Load(const std::string& name) {
    std::ifstream in(directory_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static fs::path directory_;
};
fs::path AuthenticodeTest::directory_;

TEST_F(AuthenticodeTest, ReadsSignerAlgorithmAndMatchingDigest) {
  for (const std::string digest : {"sha256", "sha1"}) {
    const Bytes image = Load("signed-" + digest + ".exe");
    ASSERT_FALSE(image.empty());
    const SignatureReport report = InspectSignature(image, LayoutOf(image));
    EXPECT_TRUE(report.present);
    EXPECT_EQ(report.problem, "");
    EXPECT_EQ(report.digestAlgorithm, digest);
    EXPECT_NE(report.signerSubject.find("CN=Inspect Test Publisher"), std::string::npos) << report.signerSubject;
    EXPECT_NE(report.signerSubject.find("O=Test Org"), std::string::npos) << report.signerSubject;
    // A SHA-256 digest is 32 bytes and a SHA-1 digest is 20.
    EXPECT_EQ(report.signedDigest.size(), digest == "sha256" ? 32u : 20u);
    EXPECT_TRUE(report.DigestMatches());
  }
}

// The checksum, the security entry and the table are outside the digest;
// every other byte is inside it.
TEST_F(AuthenticodeTest, DigestCoversEverythingButTheExcludedFields) {
  const Bytes signed_ = Load("signed-sha256.exe");
  const AuthenticodeLayout layout = LayoutOf(signed_);
  struct Case {
    const char* what;
    size_t offset;
    bool matches;
  };
  // Each row flips one bit; matches is true only where the byte lies outside the digest. The rows
  // just before the checksum and just after the 8-byte security entry pin down the edges of each
  // excluded range.
  const Case cases[] = {
      {"checksum field", kChecksumOffset + 1, true},
      {"certificate table", layout.tableOffset + layout.tableSize - 1, true},
      {"DOS header", 2, false},
      {"byte before the checksum", kChecksumOffset - 1, false},
      {"byte after the security entry", kSecurityEntryOffset + 8, false},
      {"section data", 0x200 + 100, false},
      {"last byte before the table", layout.tableOffset - 1, false},
  };
  for (const Case& c : cases) {
    Bytes changed = signed_;
    changed[c.offset] ^= 0x01;
    const SignatureReport report = InspectSignature(changed, layout);
    // A flipped bit changes only the digest, so the signature must still parse, even at the
    // table's last byte.
    EXPECT_EQ(report.problem, "") << c.what;
    EXPECT_EQ(report.DigestMatches(), c.matches) << c.what;
  }
  Bytes appended = signed_;
  appended.push_back(0);
  EXPECT_FALSE(InspectSignature(appended, layout).DigestMatches()) << "bytes after the table are covered";
}

TEST_F(AuthenticodeTest, UnreadableSignaturesSayWhy) {
  const Bytes signed_ = Load("signed-sha256.exe");
  const AuthenticodeLayout layout = LayoutOf(signed_);
  struct Case {
    const char* what;
    size_t offset;  // byte changed
    uint8_t value;
    const char* expected;
  };
  // In the certificate entry, offset 3 is the high byte of the little-endian length, offset 6 the
  // certificate type (PKCS#7 signed data is type 2), and offset 8 the first DER tag, a SEQUENCE
  // (0x30) that 0x31 turns into a SET.
  const Case cases[] = {
      {"certificate type", layout.tableOffset + 6, 1, "not a PKCS#7"},
      {"DER tag", layout.tableOffset + 8, 0x31, "not a readable PKCS#7"},
      {"entry length", layout.tableOffset + 3, 0x7F, "length outside the table"},
  };
  for (const Case& c : cases) {
    Bytes changed = signed_;
    changed[c.offset] = c.value;
    const SignatureReport report = InspectSignature(changed, layout);
    // The entry is still there, only unreadable, so present stays true alongside the problem.
    EXPECT_TRUE(report.present) << c.what;
    EXPECT_NE(report.problem.find(c.expected), std::string::npos) << c.what << ": " << report.problem;
    EXPECT_FALSE(report.DigestMatches()) << c.what;
  }
  AuthenticodeLayout pastEnd = layout;
  // Growing the declared size by 8 makes the table reach beyond the image's last byte.
  pastEnd.tableSize += 8;
  EXPECT_NE(InspectSignature(signed_, pastEnd).problem.find("past the end"), std::string::npos);

  const Bytes unsigned_ = Load("plain.exe");
  const SignatureReport none = InspectSignature(unsigned_, LayoutOf(unsigned_));
  // An image with no signature has no problem to report; being unsigned is not an error.
  EXPECT_FALSE(none.present);
  EXPECT_EQ(none.problem, "");
}

}  // namespace
