/*
 * Builds small self-signed X.509 certificates and checks what CertificateHandle,
 * CertificateExtensions and framedPublicKeyInfo read back from their DER bytes. A CertificateSpec
 * goes through makeCertificate, which signs with a key shared by the whole process and returns DER
 * for the table-driven tests. Where both classes can answer a question, they are given the same
 * bytes and must agree. The last fixture takes its certificates from the openssl command instead,
 * so it needs a shell, that command and a writable /tmp.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"

namespace {

using scframework::crypto::CertificateExtensions;
using scframework::crypto::CertificateHandle;

// The bytes reach OpenSSL unconverted, so they must already be in the encoding that the type calls
// for.
struct NameEntry {
  int type;  // V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, ...
  std::string bytes;
};

// The defaults describe a version 3 certificate with an EC key, no common name and no extensions,
// which is what makeCertificate({}) yields.
struct CertificateSpec {
  bool ec = true;
  std::vector<NameEntry> commonNames;
  // The text pointers are borrowed, so they must stay valid until makeCertificate has run; the
  // tests pass string literals.
  std::vector<std::pair<int, const char*>> extensions;  // NID, configuration text
  bool version1 = false;
};

// Both keys are generated on the first call, whichever one is asked for, and live until the
// process ends. Callers borrow the pointer and must not free it. Getting the same key again is
// what lets KeyTypeInfoAndDer compare a certificate with its key.
EVP_PKEY* keyFor(bool ec) {
  static EVP_PKEY* s_ec = EVP_EC_gen("P-256");
  static EVP_PKEY* s_rsa = EVP_RSA_gen(2048);
  return ec ? s_ec : s_rsa;
}

// A self-signed certificate made with OpenSSL's own API.
std::vector<uint8_t> makeCertificate(const CertificateSpec& spec) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  EVP_PKEY* key = keyFor(spec.ec);
  X509_set_version(cert.get(), spec.version1 ? X509_VERSION_1 : X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // This pointer belongs to the certificate: entries added through it change the subject directly,
  // and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The organization entry keeps the subject from being empty, so a spec without common names
  // tests a missing entry and not a missing name.
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  // Location -1 appends, so the subject keeps the order of the spec. The length is passed
  // explicitly because BMPString bytes contain zeros.
  for (const auto& entry : spec.commonNames)
    X509_NAME_add_entry_by_NID(name, NID_commonName, entry.type,
                               reinterpret_cast<const unsigned char*>(entry.bytes.data()),
                               static_cast<int>(entry.bytes.size()), -1, 0);
  // The issuer is a copy of the subject, so this has to follow the last name entry; otherwise the
  // certificate would no longer be self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate. There is no configuration database, so an
  // extension text cannot refer to named sections.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : spec.extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_NE(ext, nullptr) << value;
    // The certificate stores its own copy, which is why the extension is freed right after.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields set above, so signing comes last. A positive result is the
  // signature's size, and 0 means failure.
  EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
  std::vector<uint8_t> der(static_cast<std::size_t>(i2d_X509(cert.get(), nullptr)));
  // The first i2d_X509 call only measures. The second writes and advances the pointer it is given,
  // hence a separate variable.
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

// The last common name wins, the result is UTF-8 whatever string type was stored, and a subject
// without one gives an empty string.
TEST(CertificateHandle, CommonNames) {
  struct Row {
    const char* name;
    std::vector<NameEntry> entries;
    std::string expected;
  };
  // The bmp row holds 8 UTF-16 units, so 16 bytes; the explicit length is needed because the
  // literal starts with a zero byte. In UTF-8 the same text takes 11 bytes.
  const Row rows[] = {
      {"last_of_two", {{V_ASN1_UTF8STRING, "first"}, {V_ASN1_UTF8STRING, "second"}}, "second"},
      {"utf8", {{V_ASN1_UTF8STRING, "J\xC3\xBCrgen"}}, "J\xC3\xBCrgen"},
      // UTF-16BE "Jürgen €"
      {"bmp", {{V_ASN1_BMPSTRING, std::string("\0J\0\xFC\0r\0g\0e\0n\0 \x20\xAC", 16)}}, "J\xC3\xBCrgen \xE2\x82\xAC"},
      {"printable", {{V_ASN1_PRINTABLESTRING, "Card Holder"}}, "Card Holder"},
      {"none", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CertificateSpec spec;
    spec.commonNames = row.entries;
    EXPECT_EQ(CertificateHandle(makeCertificate(spec)).getCommonName(), row.expected);
  }
}

// A usage is matched by dotted OID or by OpenSSL's long name. The short name does not match, even
// though the extension text below is written with it.
TEST(CertificateHandle, ExtendedKeyUsageByNameOrOid) {
  CertificateSpec spec;
  spec.extensions = {{NID_ext_key_usage, "clientAuth,1.3.6.1.4.1.311.20.2.2"}};
  const std::vector<uint8_t> der = makeCertificate(spec);
  const CertificateHandle handle(der);
  const CertificateExtensions extensions(der);
  const char* longName = OBJ_nid2ln(NID_client_auth);  // "TLS Web Client Authentication"
  struct Row {
    const char* name;
    std::string oid;
    bool expected;
  };
  const Row rows[] = {{"smart_card_logon_oid", "1.3.6.1.4.1.311.20.2.2", true},
                      {"smart_card_logon_long_name", OBJ_nid2ln(NID_ms_smartcard_login), true},
                      {"client_auth_oid", "1.3.6.1.5.5.7.3.2", true},
                      {"client_auth_long_name", longName, true},
                      {"client_auth_short_name", "clientAuth", false},
                      {"server_auth_oid", "1.3.6.1.5.5.7.3.1", false},
                      {"empty", "", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(handle.hasExtendedKeyUsage(row.oid), row.expected);
    EXPECT_EQ(extensions.hasExtendedKeyUsage(row.oid), row.expected);
  }
  // Without the extension the answer is false, not an error.
  EXPECT_FALSE(CertificateHandle(makeCertificate({})).hasExtendedKeyUsage("1.3.6.1.5.5.7.3.2"));
  EXPECT_FALSE(CertificateExtensions(makeCertificate({})).hasExtendedKeyUsage("1.3.6.1.5.5.7.3.2"));
}

// The expected values are OR-ed usage bits: 0x80 for digitalSignature, 0x40 for nonRepudiation,
// 0x20 for keyEncipherment, 0x08 for keyAgreement and 0x8000 for decipherOnly. The second row is
// therefore 0x80 + 0x40 + 0x08 + 0x8000 = 0x80C8. A missing extension gives -1, which stays
// distinct from a value with no bits set.
TEST(CertificateHandle, KeyUsageBits) {
  struct Row {
    const char* name;
    const char* usage;  // null: no extension
    int32_t expected;
  };
  const Row rows[] = {{"signature_and_non_repudiation", "digitalSignature,nonRepudiation", 0xC0},
                      {"with_decipher_only", "digitalSignature,nonRepudiation,keyAgreement,decipherOnly", 0x80C8},
                      {"key_encipherment", "keyEncipherment", 0x20},
                      {"absent", nullptr, -1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CertificateSpec spec;
    if (row.usage != nullptr) spec.extensions = {{NID_key_usage, row.usage}};
    const std::vector<uint8_t> der = makeCertificate(spec);
    EXPECT_EQ(CertificateHandle(der).getKeyUsage(), row.expected);
    EXPECT_EQ(CertificateExtensions(der).getKeyUsage(), row.expected);
  }
}

TEST(CertificateHandle, KeyTypeInfoAndDer) {
  for (const bool ec : {true, false}) {
    SCOPED_TRACE(ec ? "ec" : "rsa");
    CertificateSpec spec;
    spec.ec = ec;
    const auto der = makeCertificate(spec);
    const CertificateHandle handle(der.data(), static_cast<int32_t>(der.size()));
    EXPECT_EQ(handle.getPublicKeyType(), ec ? "ecc" : "rsa");
    EXPECT_EQ(handle.toDer(), der);
    // The SubjectPublicKeyInfo is the key's own.
    const auto spki = handle.getPublicKeyInfo();
    // With a null pointer i2d_PUBKEY allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    unsigned char* own = nullptr;
    const int ownLength = i2d_PUBKEY(keyFor(ec), &own);
    ASSERT_GT(ownLength, 0);
    EXPECT_EQ(spki, std::vector<uint8_t>(own, own + ownLength));
    OPENSSL_free(own);
  }
}

TEST(CertificateHandle, CaAnswers) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, const char*>> extensions;
    bool version1;
    bool expected;
  };
  const Row rows[] = {
      {"ca_true", {{NID_basic_constraints, "critical,CA:TRUE"}}, false, true},
      {"ca_false", {{NID_basic_constraints, "CA:FALSE"}}, false, false},
      {"v3_without_constraints", {}, false, false},
      // OpenSSL counts a self-signed version 1 certificate as a CA.
      {"self_signed_v1", {}, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CertificateSpec spec;
    spec.extensions = row.extensions;
    spec.version1 = row.version1;
    EXPECT_EQ(CertificateHandle(makeCertificate(spec)).isCa(), row.expected);
  }
}

TEST(CertificateHandle, UndecodableInputAndMoves) {
  // The second input announces three content bytes but carries two. Both inputs still give a
  // non-null certificate whose getters return their empty answers.
  for (const auto& input : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01}}) {
    const CertificateHandle handle(input);
    EXPECT_NE(handle.get(), nullptr);
    EXPECT_EQ(handle.getCommonName(), "");
    EXPECT_FALSE(handle.hasExtendedKeyUsage("1.3.6.1.5.5.7.3.2"));
    EXPECT_FALSE(handle.isCa());
    EXPECT_EQ(handle.getKeyUsage(), -1);
    EXPECT_EQ(handle.getPublicKeyType(), "");
  }
  // The extensions are found only in a whole certificate frame, the SubjectPublicKeyInfo in one
  // whose frame holds up to it (a version 1 certificate has no extensions).
  CertificateSpec usage;
  usage.extensions = {{NID_key_usage, "keyEncipherment"}};
  const std::vector<uint8_t> whole = makeCertificate(usage);
  CertificateSpec version1;
  version1.version1 = true;
  struct Frame {
    const char* name;
    std::vector<uint8_t> der;
    bool found;
    bool keyFound;
  };
  std::vector<uint8_t> trailing = whole;
  trailing.push_back(0x00);
  std::vector<uint8_t> wrongOuterTag = whole;
  wrongOuterTag[0] = 0x31;
  // The whole certificate's outer header takes four bytes (0x30, 0x82 and a two-byte length), so
  // tbs_alone starts at the inner sequence. A trailing byte is tolerated, while one missing byte
  // hides both the extensions and the key.
  const Frame frames[] = {
      {"whole", whole, true, true},
      {"trailing_byte", trailing, true, true},
      {"truncated", std::vector<uint8_t>(whole.begin(), whole.end() - 1), false, false},
      {"outer_set", wrongOuterTag, false, false},
      {"tbs_alone", std::vector<uint8_t>(whole.begin() + 4, whole.end()), false, false},
      {"version_1", makeCertificate(version1), false, true},
      {"empty", {}, false, false},
      {"short", {0x30, 0x03, 0x02, 0x01}, false, false},
  };
  for (const Frame& frame : frames) {
    SCOPED_TRACE(frame.name);
    const CertificateExtensions extensions(frame.der);
    EXPECT_EQ(extensions.found(), frame.found);
    EXPECT_EQ(extensions.getKeyUsage(), frame.found ? 0x20 : -1);
    EXPECT_FALSE(extensions.hasExtendedKeyUsage("1.3.6.1.5.5.7.3.2"));
    const std::span<const uint8_t> framed = scframework::crypto::framedPublicKeyInfo(frame.der);
    // The span is copied because std::span has no equality operator. A found key must equal the
    // one that the full parse returns.
    EXPECT_EQ(std::vector<uint8_t>(framed.begin(), framed.end()),
              frame.keyFound ? CertificateHandle(frame.der).getPublicKeyInfo() : std::vector<uint8_t>());
  }
  CertificateSpec spec;
  spec.commonNames = {{V_ASN1_UTF8STRING, "moved"}};
  CertificateHandle source(makeCertificate(spec));
  // Moving leaves the source with a null certificate, and its getters must still answer with empty
  // values or -1.
  CertificateHandle target(std::move(source));
  EXPECT_EQ(source.get(), nullptr);  // NOLINT: the moved-from state is what is tested
  EXPECT_EQ(source.getCommonName(), "");
  EXPECT_EQ(source.getKeyUsage(), -1);
  EXPECT_TRUE(source.toDer().empty());
  EXPECT_TRUE(source.getPublicKeyInfo().empty());
  EXPECT_EQ(target.getCommonName(), "moved");
}

// Certificates made by the openssl command in a fresh temporary folder.
class OpensslCommandCertificates : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/certhandleXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }

  // Each call overwrites the same two files, so the bytes are read into memory before returning.
  // The -nodes option avoids a passphrase prompt. If the output cannot be read the vector is
  // empty, which the caller checks.
  std::vector<uint8_t> make(const std::string& keyOptions) {
    const std::string out = (m_folder / "cert.der").string();
    const std::string command = "openssl req -x509 " + keyOptions + " -nodes -keyout '" +
                                (m_folder / "key.pem").string() + "' -outform DER -out '" + out +
                                "' -days 1 -subj '/O=Test/CN=first/CN=Second Holder'"
                                " -addext 'extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2'"
                                " -addext 'keyUsage=digitalSignature,nonRepudiation'"
                                " -addext 'basicConstraints=CA:FALSE' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
  }

  std::filesystem::path m_folder;
};

// Apart from the key type, the answers must be the same for RSA and EC: the last of two common
// names, both extended usages, and 0x80 + 0x40 = 0xC0 for the key usage.
TEST_F(OpensslCommandCertificates, Answers) {
  const struct {
    const char* name;
    const char* keyOptions;
    const char* type;
  } rows[] = {{"rsa", "-newkey rsa:2048", "rsa"}, {"ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "ecc"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto der = make(row.keyOptions);
    ASSERT_FALSE(der.empty());
    const CertificateHandle handle(der);
    EXPECT_EQ(handle.getCommonName(), "Second Holder");
    EXPECT_TRUE(handle.hasExtendedKeyUsage("1.3.6.1.4.1.311.20.2.2"));
    EXPECT_TRUE(handle.hasExtendedKeyUsage("1.3.6.1.5.5.7.3.2"));
    EXPECT_FALSE(handle.hasExtendedKeyUsage("clientAuth"));
    EXPECT_FALSE(handle.hasExtendedKeyUsage("1.3.6.1.5.5.7.3.1"));
    EXPECT_EQ(handle.getKeyUsage(), 0xC0);
    EXPECT_EQ(handle.getPublicKeyType(), row.type);
    EXPECT_FALSE(handle.isCa());
    EXPECT_EQ(handle.toDer(), der);
  }
}

}  // namespace
