/*
 * Reads the Authenticode signature in the first entry of a PE file's certificate table and
 * recomputes the digest that signature covers. InspectSignature checks the table's bounds and the
 * entry header, then decodes the PKCS#7 SignedData with OpenSSL. It takes the signer's subject
 * from the certificate that the first signer info names, and it takes the algorithm and the signed
 * digest from the SpcIndirectDataContent. It then passes that algorithm to AuthenticodeDigest,
 * which hashes the byte ranges that DigestedRanges derives from the layout. Each step writes its
 * failure to the report's problem and stops there; the vector overloads read through a memcpy from
 * memory.
 */
#include "authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "byte_order.h"
#include "pe_layout.h"

namespace {

// SpcIndirectDataContent: the content type of an Authenticode signature.
const char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";

// Gives one overload per OpenSSL type, so that OpenSslPtr frees each object with its own free
// function; the stack overload also frees every ASN1_TYPE element.
struct OpenSslDeleter {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(STACK_OF(ASN1_TYPE)* p) const { sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free); }
};
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter>;

// [begin, end) ranges of the file, in order, that the digest covers.
struct Range {
  uint64_t begin;
  uint64_t end;
};

// Fills `ranges` with the hashed ranges and returns false when the layout does not fit the file.
// For example, checksum 216, entry 408, table 1000 with size 200 and fileSize 1200 give [0,216),
// [220,408), [416,1000) and [1200,1200); the last range is empty and hashes nothing.
bool DigestedRanges(uint64_t fileSize, const AuthenticodeLayout& layout, std::vector<Range>& ranges) {
  const uint64_t checksum = layout.checksumOffset;
  const uint64_t entry = layout.securityEntryOffset;
  // The 4-byte CheckSum must end at or before the security entry, and the 8-byte entry must lie
  // inside the file. The sums are done in uint64, so they cannot wrap.
  if (checksum + 4 > entry || entry + 8 > fileSize) return false;
  ranges = {{0, checksum}, {checksum + 4, entry}};
  // An unsigned file has no table to skip, so everything after the security entry is hashed.
  if (layout.tableOffset == 0) {
    ranges.push_back({entry + 8, fileSize});
    return true;
  }
  const uint64_t table = layout.tableOffset;
  const uint64_t tableEnd = table + layout.tableSize;
  // The table must start after the security entry and end inside the file; any bytes after the
  // table are still hashed.
  if (table < entry + 8 || tableEnd > fileSize) return false;
  ranges.push_back({entry + 8, table});
  ranges.push_back({tableEnd, fileSize});
  return true;
}

// Returns an empty string when the BIO cannot be made or printing fails.
std::string SubjectLine(X509* certificate) {
  OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  // Separates fields with a comma and a space and uses short field names. It escapes as RFC 2253
  // does, except that bytes with the high bit set are left as they are.
  const unsigned long flags =
      XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, flags) < 0) return "";
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &text);
  // The text belongs to the BIO, so it is copied before the BIO is freed at return.
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

// The certificate that signed: the one the first signer info names by
// issuer and serial number.
X509* SignerCertificate(PKCS7* signature) {
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(signature);
  // A signature without signer infos has no signing certificate.
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) return nullptr;
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  STACK_OF(X509)* certificates = signature->d.sign->cert;
  if (signer->issuer_and_serial == nullptr || certificates == nullptr) return nullptr;
  return X509_find_by_issuer_and_serial(certificates, signer->issuer_and_serial->issuer,
                                        signer->issuer_and_serial->serial);
}

// Reads the digest algorithm and the digest out of the SpcIndirectDataContent
// of `signature`: SEQUENCE { data SpcAttributeTypeAndOptionalValue,
// messageDigest DigestInfo }. Empty `problem` on success.
void ReadSignedDigest(PKCS7* signature, SignatureReport& report) {
  PKCS7* content = signature->d.sign->contents;
  // The last argument 1 makes OBJ_txt2obj accept only the dotted numeric form.
  OpenSslPtr<ASN1_OBJECT> indirectData(OBJ_txt2obj(kSpcIndirectDataOid, 1));
  if (content == nullptr || content->type == nullptr || !indirectData ||
      OBJ_cmp(content->type, indirectData.get()) != 0) {
    report.problem = "the signed content is not Authenticode's SpcIndirectDataContent";
    return;
  }
  const ASN1_TYPE* value = content->d.other;
  if (value == nullptr || value->type != V_ASN1_SEQUENCE || value->value.sequence == nullptr) {
    report.problem = "the SpcIndirectDataContent is not a SEQUENCE";
    return;
  }
  const unsigned char* cursor = value->value.sequence->data;
  // Splits the SEQUENCE into its elements; element 1 is the messageDigest.
  OpenSslPtr<STACK_OF(ASN1_TYPE)> fields(d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, value->value.sequence->length));
  if (!fields || sk_ASN1_TYPE_num(fields.get()) < 2) {
    report.problem = "the SpcIndirectDataContent does not hold a data field and a message digest";
    return;
  }
  const ASN1_TYPE* digestField = sk_ASN1_TYPE_value(fields.get(), 1);
  if (digestField->type != V_ASN1_SEQUENCE || digestField->value.sequence == nullptr) {
    report.problem = "the SpcIndirectDataContent's message digest is not a DigestInfo";
    return;
  }
  cursor = digestField->value.sequence->data;
  OpenSslPtr<X509_SIG> digestInfo(d2i_X509_SIG(nullptr, &cursor, digestField->value.sequence->length));
  if (!digestInfo) {
    report.problem = "the SpcIndirectDataContent's message digest is not a DigestInfo";
    return;
  }
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(digestInfo.get(), &algorithm, &digest);
  const ASN1_OBJECT* algorithmId = nullptr;
  X509_ALGOR_get0(&algorithmId, nullptr, nullptr, algorithm);
  const int nid = algorithmId != nullptr ? OBJ_obj2nid(algorithmId) : NID_undef;
  // Also rejects an OID that OpenSSL names but has no digest implementation for.
  if (nid == NID_undef || EVP_get_digestbynid(nid) == nullptr) {
    char oid[80] = "";
    if (algorithmId != nullptr) OBJ_obj2txt(oid, sizeof oid, algorithmId, 1);
    report.problem = std::string("the signed digest's algorithm (") + oid + ") is not one this tool knows";
    return;
  }
  report.digestAlgorithm = OBJ_nid2sn(nid);
  // The short name is lowercased, so "SHA256" becomes "sha256", the name that AuthenticodeDigest
  // later passes to EVP_get_digestbyname.
  for (char& c : report.digestAlgorithm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  report.signedDigest.assign(ASN1_STRING_get0_data(digest), ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest));
}

}  // namespace

std::vector<uint8_t> AuthenticodeDigest(const std::vector<uint8_t>& file, const AuthenticodeLayout& layout,
                                        const std::string& algorithm) {
  // The copy stays in bounds only because DigestedRanges has checked every range against
  // file.size() before any read.
  return AuthenticodeDigest(
      [&file](uint64_t offset, uint8_t* out, size_t size) { std::memcpy(out, file.data() + offset, size); },
      file.size(), layout, algorithm);
}

std::vector<uint8_t> AuthenticodeDigest(const FileReader& read, uint64_t fileSize, const AuthenticodeLayout& layout,
                                        const std::string& algorithm) {
  std::vector<Range> ranges;
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  if (md == nullptr || !DigestedRanges(fileSize, layout, ranges)) return {};
  OpenSslPtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return {};
  // The file is hashed through one 1 MiB buffer that is reused. A 2.5 MiB range, for example, is
  // read as 1 MiB, 1 MiB and then 0.5 MiB.
  constexpr size_t kChunk = 1u << 20;
  std::vector<uint8_t> chunk;
  for (const Range& range : ranges) {
    for (uint64_t at = range.begin; at < range.end;) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(kChunk, range.end - at));
      chunk.resize(count);
      // The reader returns no status, so a read that fails is not seen here.
      read(at, chunk.data(), count);
      if (EVP_DigestUpdate(context.get(), chunk.data(), count) != 1) return {};
      at += count;
    }
  }
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return {};
  digest.resize(length);
  return digest;
}

SignatureReport InspectSignature(const std::vector<uint8_t>& file, const AuthenticodeLayout& layout) {
  return InspectSignature(
      file.data(), [&file](uint64_t offset, uint8_t* out, size_t size) { std::memcpy(out, file.data() + offset, size); },
      file.size(), layout);
}

SignatureReport InspectSignature(const uint8_t* file, const FileReader& read, uint64_t fileSize,
                                 const AuthenticodeLayout& layout) {
  SignatureReport report;
  // An unsigned file gives present false with an empty problem.
  if (layout.tableOffset == 0) return report;
  report.present = true;
  // The sum is done in uint64, so a large offset plus size cannot wrap past the check.
  const uint64_t tableEnd = uint64_t{layout.tableOffset} + layout.tableSize;
  if (tableEnd > fileSize) {
    report.problem = "the certificate table runs past the end of the file";
    return report;
  }
  if (layout.tableSize < kPeCertificateHeaderSize) {
    report.problem = "the certificate table is too short for an entry";
    return report;
  }
  // `file` must hold the table bytes at tableOffset. The entry's length is at offset 0 and its
  // certificate type at offset 6.
  const uint8_t* entry = file + layout.tableOffset;
  const uint32_t entryLength = ReadLe32(entry);
  if (ReadLe16(entry + 6) != kPeCertificateTypePkcsSignedData) {
    report.problem = "the certificate table's first entry is not a PKCS#7 SignedData signature";
    return report;
  }
  // The length counts the 8-byte header, so it can be no smaller than the header and no larger
  // than the table.
  if (entryLength < kPeCertificateHeaderSize || entryLength > layout.tableSize) {
    report.problem = "the certificate table's first entry has a length outside the table";
    return report;
  }
  const unsigned char* cursor = entry + kPeCertificateHeaderSize;
  // The DER parse is limited to the entry's bytes after its header.
  OpenSslPtr<PKCS7> signature(d2i_PKCS7(nullptr, &cursor, static_cast<long>(entryLength - kPeCertificateHeaderSize)));
  if (!signature || !PKCS7_type_is_signed(signature.get()) || signature->d.sign == nullptr) {
    report.problem = "the signature is not a readable PKCS#7 SignedData structure";
    return report;
  }
  // A signer certificate that cannot be found leaves the subject empty and is not counted as a
  // problem.
  if (X509* signer = SignerCertificate(signature.get())) report.signerSubject = SubjectLine(signer);
  ReadSignedDigest(signature.get(), report);
  if (!report.problem.empty()) return report;
  // The digest is computed only once the signed digest has been read, because its algorithm
  // chooses the hash. An empty result here means the layout did not fit the file.
  report.fileDigest = AuthenticodeDigest(read, fileSize, layout, report.digestAlgorithm);
  if (report.fileDigest.empty()) report.problem = "the file's digest could not be computed";
  return report;
}
