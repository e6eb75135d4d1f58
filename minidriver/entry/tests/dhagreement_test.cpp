// CardConstructDHAgreement, CardDeriveKey and CardDestroyDHAgreement over the scripted card object;
// derived keys checked against OpenSSL computing the same KDF.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <string>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/context/cardderivation.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/tests/entryfixture.h"
#include "minidriver/settings/globals.h"
#include "platform/memprotect.h"
#include "tests/host/hostcarddata.h"

namespace kelvane::minidriver::testing {
namespace {

using Bytes = std::vector<BYTE>;
using kelvane::testing::wideBytes;

// Checks how key agreements are made, used and destroyed through the entry points, with a scripted
// card that returns a known secret. Each table row gets a freshly bound context with an agreement
// container at index 0 and a signature container at index 1. A row usually calls agree or
// construct to obtain an agreement index, passes it to derive, and compares the key with one that
// the OpenSSL helpers compute from the same secret. Refusals are checked by their code and often
// by the script's or the allocator's call count, which shows how far the call got. Byte patterns
// rise by 3, so a start of 0x40 gives 40 43 46 49.
Bytes pattern(std::size_t length, BYTE start) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<BYTE>(start + 3 * i);
  return out;
}
// Joins the parts in the given order with nothing between them, which is how the KDF inputs below
// are spelled out.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The name must be one that OpenSSL knows, as the size of the result is taken from the digest it
// finds.
Bytes digest(const char* name, const Bytes& data) {
  const EVP_MD* md = EVP_get_digestbyname(name);
  Bytes out(EVP_MD_get_size(md));
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  return out;
}
Bytes hmac(const char* name, const Bytes& key, const Bytes& data) {
  // The buffer starts at the largest digest size and is cut to the length HMAC reports, for
  // example from 64 to 32 bytes for SHA256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  HMAC(EVP_get_digestbyname(name), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &length);
  out.resize(length);
  return out;
}

// One entry of the KDF parameter list. The order is kept and a type may occur more than once,
// which the rows on repeated buffers depend on.
struct Parameter {
  ULONG type;
  Bytes bytes;
};

// Stands in for the platform's pointer check, where TRUE means that the memory cannot be written,
// so it turns down every buffer.
BOOL notWritable(LPVOID, UINT_PTR) { return TRUE; }

Bytes fromHex(const char* hex) {
  Bytes out;
  // Reads two digits at a time, so "6B17" gives the bytes 6B and 17. An empty text gives no bytes,
  // which the header-only blob below makes use of.
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2)
    out.push_back(static_cast<BYTE>(std::stoi(std::string(p, 2), nullptr, 16)));
  return out;
}

// The P-256 generator (SEC 2) and the field prime.
constexpr char kP256Gx[] = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
constexpr char kP256Gy[] = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
// As a coordinate this value is just out of range, because field elements run from 0 to the prime
// less one.
constexpr char kP256Prime[] = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";

class DhAgreementTest : public EntryFixture {
 public:
  // The rows of the table reach these.
  using EntryFixture::findLine;
  using EntryFixture::hasLineContaining;
  using EntryFixture::m_allocator;
  using EntryFixture::m_cardData;
  using EntryFixture::m_script;

 protected:
  void SetUp() override {
    EntryFixture::SetUp();
    // The capabilities are in place before the context is bound, and TearDown removes them only
    // after the context has been deleted.
    g_capabilities.reset(new TavrinCapabilities);
    bindContext();
    ASSERT_EQ(createContainer(&m_cardData, 0, AT_ECDHE_P256, 256, ROLE_USER, "ecdh", Bytes{0x9D}, Bytes(65, 4)), 0u);
    // A signature key on the same curve. It lets a row show that the key's purpose, and not its
    // curve or size, decides whether an agreement is allowed.
    ASSERT_EQ(createContainer(&m_cardData, 1, AT_ECDSA_P256, 256, ROLE_USER, "ecdsa", Bytes{0x9C}, Bytes(65, 4)), 0u);
    // Construct, derive and destroy all refuse without the user PIN, so the rows start with it
    // authenticated and withdraw it where the refusal is the subject.
    setPinAuthenticated(&m_cardData, ROLE_USER, 1);
    m_script.agreedSecret = pattern(32, 0x40);
  }
  void TearDown() override {
    // The pointer check is process-wide. Resetting it here keeps a row that ended early from
    // leaving it in place for the next test.
    platform::setWritePointerCheck(nullptr);
    if (m_cardData.pvVendorSpecific != nullptr) {
      EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
    }
    g_capabilities.reset();
    EntryFixture::TearDown();
  }

 public:
  // The peer blob: an 8-byte header that is not looked at, then X and Y: the P-256 generator, or
  // a pattern of another length.
  DWORD construct(BYTE& index, std::size_t blobLength = 8 + 64, BYTE container = 0, DWORD version = 2) {
    // A length of 72 selects the real generator point. A row can therefore pass 72 to reach the
    // later arguments and still send a valid peer key; another length gives pattern bytes.
    return constructWith(index, blobLength == 8 + 64 ? p256Blob(kP256Gx, kP256Gy) : pattern(blobLength, 0x10),
                         container, version);
  }
  static Bytes p256Blob(const char* x, const char* y) {
    return concat({{0x45, 0x43, 0x4B, 0x31, 0x20, 0x00, 0x00, 0x00}, fromHex(x), fromHex(y)});
  }
  DWORD constructWith(BYTE& index, Bytes blob, BYTE container = 0, DWORD version = 2) {
    // The fixture keeps the blob, so the pointer in the record stays valid during the call and a
    // row can compare the blob with what the card received.
    m_blob = std::move(blob);
    CARD_DH_AGREEMENT_INFO info{};
    info.dwVersion = version;
    info.bContainerIndex = container;
    info.dwPublicKey = static_cast<DWORD>(m_blob.size());
    info.pbPublicKey = m_blob.data();
    // A marker that tells the outcomes apart: it stays 0xEE when the request is refused before the
    // card is asked, becomes 0 when the card fails, and is the agreement's index on success.
    info.bSecretAgreementIndex = 0xEE;
    const DWORD result = CardConstructDHAgreement(&m_cardData, &info);
    index = info.bSecretAgreementIndex;
    return result;
  }
  BYTE agree() {
    BYTE index = 0;
    EXPECT_EQ(construct(index), 0u);
    return index;
  }

  // CardDeriveKey; the host's buffer is taken and freed.
  DWORD derive(BYTE index, const char16_t* kdf, const std::vector<Parameter>& parameters, DWORD flags = 0,
               Bytes* key = nullptr, DWORD* size = nullptr, DWORD version = 2, ULONG listVersion = 0,
               DWORD keyLenBits = 0) {
    // Owns the bytes that the buffer descriptors point to, so it has to live until CardDeriveKey
    // has returned.
    std::vector<Bytes> storage;
    std::vector<NCryptBuffer> buffers;
    storage.reserve(parameters.size());
    for (const Parameter& parameter : parameters) {
      storage.push_back(parameter.bytes);
      // An empty parameter is passed as length 0 with a null pointer.
      buffers.push_back({static_cast<ULONG>(storage.back().size()), parameter.type,
                         storage.back().empty() ? nullptr : storage.back().data()});
    }
    // Built only after the last descriptor has been added, because a growing vector may move its
    // array and leave this pointer behind.
    NCryptBufferDesc list{listVersion, static_cast<ULONG>(buffers.size()), buffers.data()};
    // The record takes a pointer to writable characters, so the name is copied. A null name stays
    // null in the record, which keeps it distinct from an empty one.
    std::u16string name = kdf != nullptr ? kdf : u"";
    CARD_DERIVE_KEY info{};
    info.dwVersion = version;
    info.dwFlags = flags;
    info.pwszKDF = kdf != nullptr ? name.data() : nullptr;
    info.bSecretAgreementIndex = index;
    info.pParameterList = parameters.empty() ? nullptr : &list;
    // The length is in bits: 384 asks for 48 bytes. Zero leaves the length to the KDF.
    info.dwKeyLen = keyLenBits;
    const std::size_t blocksBefore = m_allocator.liveBlocks();
    const DWORD result = CardDeriveKey(&m_cardData, &info);
    // The size is handed out on failure and for size-only calls too, where there is no key buffer
    // to look at.
    if (size != nullptr) *size = info.cbDerivedKey;
    if (info.pbDerivedKey != nullptr) {
      if (key != nullptr) key->assign(info.pbDerivedKey, info.pbDerivedKey + info.cbDerivedKey);
      m_cardData.pfnCspFree(info.pbDerivedKey);
    }
    // With the key freed, the block count must be back where it was, so every derivation in the
    // table is also a leak check, the refused ones included.
    EXPECT_EQ(m_allocator.liveBlocks(), blocksBefore);
    return result;
  }

  Bytes m_blob;
};

// One row per behaviour: what the row does, and what it must give.
struct DhRow {
  // Also becomes the last part of the test's name, so it has to be unique and may hold only
  // letters, digits and underscores.
  const char* name;
  std::function<void(DhAgreementTest&)> check;
};

class DhAgreementTable : public DhAgreementTest, public ::testing::WithParamInterface<DhRow> {};

// The fixture is set up anew for each row, so no agreement, PIN state or scripted result carries
// over from one row to another.
TEST_P(DhAgreementTable, Behaves) { GetParam().check(*this); }

const DhRow kDhRows[] = {
    // A peer key that is no point of the container key's curve (NIST SP 800-56A 5.6.2.3.4): the
    // bad key blob is refused before the card sees it.
    {"PeerPointsOffTheCurveRefusedBeforeAnyCommand",
     [](DhAgreementTest& t) {
       // Six bad peers: coordinates that do not satisfy the curve equation, all zeros, a valid
       // point with Y raised by one, an X equal to the prime, one byte too many, and a header with
       // no point.
       const Bytes offCurve = concat({Bytes(8, 0x11), Bytes(64, 0x11)});
       const Bytes infinity = concat({Bytes(8, 0x00), Bytes(64, 0x00)});
       Bytes yPlusOne = DhAgreementTest::p256Blob(kP256Gx, kP256Gy);
       ++yPlusOne.back();
       const Bytes xIsThePrime = DhAgreementTest::p256Blob(kP256Prime, kP256Gy);
       const Bytes oneByteLonger = concat({DhAgreementTest::p256Blob(kP256Gx, kP256Gy), {0x00}});
       const Bytes headerOnly = DhAgreementTest::p256Blob("", "");
       for (const Bytes& blob : {offCurve, infinity, yPlusOne, xIsThePrime, oneByteLonger, headerOnly}) {
         SCOPED_TRACE(::testing::PrintToString(blob));
         BYTE index = 0xEE;
         EXPECT_EQ(t.constructWith(index, blob), kInvalidParameter);
         EXPECT_EQ(index, 0xEE);
       }
       // The count covers all six blobs: none of them got as far as the card.
       EXPECT_EQ(t.m_script.count("agreeKey"), 0u);
       EXPECT_TRUE(contextOf(&t.m_cardData)->m_agreements.empty());
     }},
    {"PeerPointIsTheBlobAfterItsHeader",
     [](DhAgreementTest& t) {
       BYTE index = 0;
       ASSERT_EQ(t.construct(index), 0u);
       EXPECT_EQ(index, 1);
       ASSERT_EQ(t.m_script.agreedPoints.size(), 1u);
       // The card is given an uncompressed point: the byte 04, then X and Y. A 72-byte blob loses
       // its 8-byte header and becomes 65 bytes.
       EXPECT_EQ(t.m_script.agreedPoints[0], concat({{0x04}, Bytes(t.m_blob.begin() + 8, t.m_blob.end())}));
     }},
    {"BlobOfSevenBytesRefusedBeforeAnyCommand",
     [](DhAgreementTest& t) {
       BYTE index = 0;
       // Seven bytes do not even fill the header, so the length must be checked before 8 is
       // subtracted from it.
       EXPECT_EQ(t.construct(index, 7), kInvalidParameter);
       EXPECT_EQ(t.m_script.count("agreeKey"), 0u);
       EXPECT_EQ(index, 0xEE);
     }},
    {"IndicesOneTwoThenNotTwoAfterDestroyingOne",
     [](DhAgreementTest& t) {
       EXPECT_EQ(t.agree(), 1);
       EXPECT_EQ(t.agree(), 2);
       EXPECT_EQ(CardDestroyDHAgreement(&t.m_cardData, 1, 0), 0u);
       // After index 1 is destroyed one agreement is left, under index 2. An index computed as
       // count plus one would be 2 again and would overwrite the live agreement.
       const BYTE third = t.agree();
       EXPECT_NE(third, 2);
       EXPECT_EQ(contextOf(&t.m_cardData)->m_agreements.size(), 2u);
     }},
    {"StoredSecretIsProtectedAndClearLengthKept",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       const AgreementRecord& record = contextOf(&t.m_cardData)->m_agreements.at(index);
       EXPECT_EQ(record.dwSecretLength, 32u);
       EXPECT_EQ(record.secret.size(), 32u);
       // The sizes are equal whether or not the secret is protected, so only the differing bytes
       // show that the clear value is not what is stored.
       EXPECT_NE(Bytes(record.secret.begin(), record.secret.end()), t.m_script.agreedSecret);
     }},
    {"SignatureKeyRefused",
     [](DhAgreementTest& t) {
       BYTE index = 0;
       // The length and the point are valid here; container 1 fails only because its key is an
       // ECDSA key.
       EXPECT_EQ(t.construct(index, 72, 1), kInvalidParameter);
       EXPECT_EQ(t.m_script.count("agreeKey"), 0u);
     }},
    {"ContainerBeyondTheMaximum",
     [](DhAgreementTest& t) {
       BYTE index = 0;
       // Index 32 is reported as a missing container and not as a bad parameter.
       EXPECT_EQ(t.construct(index, 72, 32), kNoKeyContainer);
     }},
    {"RecordVersionsOfConstruct",
     [](DhAgreementTest& t) {
       BYTE index = 0;
       EXPECT_EQ(t.construct(index, 72, 0, 3), kRevisionMismatch);
       EXPECT_EQ(t.construct(index, 72, 0, 1), kRevisionMismatch);  // CARD_DATA version 7
       EXPECT_EQ(t.m_script.count("agreeKey"), 0u);
     }},
    {"ConstructNeedsTheContainersPin",
     [](DhAgreementTest& t) {
       setPinAuthenticated(&t.m_cardData, ROLE_USER, 0);
       BYTE index = 0;
       EXPECT_EQ(t.construct(index), kSecurityViolation);
       EXPECT_EQ(t.m_script.count("agreeKey"), 0u);
     }},
    {"CardFailureLeavesIndexZeroAndNoAgreement",
     [](DhAgreementTest& t) {
       // The request passes every check and fails at the card. The card's code is returned
       // unchanged, and the index is cleared to 0 where the earlier refusals leave it untouched.
       t.m_script.results["agreeKey"] = 0x80100014u;
       BYTE index = 0xEE;
       EXPECT_EQ(t.construct(index), 0x80100014u);
       EXPECT_EQ(index, 0);
       EXPECT_TRUE(contextOf(&t.m_cardData)->m_agreements.empty());
     }},
    {"HashSha256OfTheSecret",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       Bytes key;
       ASSERT_EQ(t.derive(index, u"HASH", {{KDF_HASH_ALGORITHM, wideBytes(u"SHA256")}}, 0, &key), 0u);
       EXPECT_EQ(key, digest("SHA256", t.m_script.agreedSecret));
     }},
    {"ConcatWithoutHashOn48BytesIsSha384",
     [](DhAgreementTest& t) {
       // Without a hash parameter the length of the secret picks the hash: 48 bytes give SHA-384,
       // while the 32-byte secret of the next row gives SHA-256.
       t.m_script.agreedSecret = pattern(48, 0x70);
       const BYTE index = t.agree();
       Bytes key;
       ASSERT_EQ(t.derive(index, u"SP800_56A_CONCAT",
                          {{KDF_ALGORITHMID, {0x01}}, {KDF_PARTYUINFO, {0x02}}, {KDF_PARTYVINFO, {0x03}},
                           {KDF_SUPPPUBINFO, {0x04}}, {KDF_SUPPPRIVINFO, {0x05}}},
                          0, &key),
                 0u);
       // The input is the four-byte counter 1, the secret, then the five fields in the order
       // algorithm, party U, party V, public and private information.
       EXPECT_EQ(key, digest("SHA384", concat({{0, 0, 0, 1}, t.m_script.agreedSecret, {1, 2, 3, 4, 5}})));
     }},
    {"ConcatWithoutHashOn32BytesIsSha256",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       Bytes key;
       ASSERT_EQ(t.derive(index, u"SP800_56A_CONCAT", {{KDF_ALGORITHMID, {0x0A}}}, 0, &key), 0u);
       EXPECT_EQ(key, digest("SHA256", concat({{0, 0, 0, 1}, t.m_script.agreedSecret, {0x0A}})));
     }},
    {"ConcatLongerKeyRunsTheCounter",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       Bytes key;
       ASSERT_EQ(t.derive(index, u"SP800_56A_CONCAT", {{KDF_ALGORITHMID, {0x0A}}}, 0, &key, nullptr, 2, 0, 384), 0u);
       const Bytes z = t.m_script.agreedSecret;
       // 384 bits are 48 bytes and SHA-256 gives 32 a round, so two rounds are needed, with
       // counters 1 and 2. The first 48 of the 64 bytes are the key.
       const Bytes two = concat({digest("SHA256", concat({{0, 0, 0, 1}, z, {0x0A}})),
                                 digest("SHA256", concat({{0, 0, 0, 2}, z, {0x0A}}))});
       EXPECT_EQ(key, Bytes(two.begin(), two.begin() + 48));
     }},
    {"ConcatKeyLengthBounded",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       const std::size_t calls = t.m_allocator.calls();
       for (DWORD flags : {DWORD{CARD_BUFFER_SIZE_ONLY}, DWORD{0}}) {
         // The limit is 4096 bytes, or 32768 bits. One bit more is refused, and so is the largest
         // DWORD, which would wrap if it were rounded up to bytes in 32 bits.
         for (DWORD bits : {0xFFFFFFFFu, 4096u * 8 + 1}) {
           DWORD size = 0xAB;
           EXPECT_EQ(t.derive(index, u"SP800_56A_CONCAT", {}, flags, nullptr, &size, 2, 0, bits), kInvalidParameter)
               << bits;
           EXPECT_EQ(size, 0u) << "no length answered";
         }
       }
       // The refusals, size-only or not, come before any host memory is requested.
       EXPECT_EQ(t.m_allocator.calls(), calls);
       Bytes key;
       ASSERT_EQ(t.derive(index, u"SP800_56A_CONCAT", {}, 0, &key, nullptr, 2, 0, 4096u * 8), 0u);
       EXPECT_EQ(key.size(), 4096u);
       // A version-1 record carries no key length: the field is not read.
       EXPECT_EQ(t.derive(index, u"SP800_56A_CONCAT", {}, 0, &key, nullptr, 1, 0, 0xFFFFFFFFu), 0u);
       EXPECT_EQ(key.size(), 32u);
     }},
    {"TwoPrependsConcatenateInOrder",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       Bytes key;
       ASSERT_EQ(t.derive(index, u"HASH",
                          {{KDF_SECRET_PREPEND, {0xA1, 0xA2}},
                           {KDF_SECRET_PREPEND, {0xB1}},
                           {KDF_SECRET_APPEND, {0xC1}}},
                          0, &key),
                 0u);
       // Both prepended buffers go in front of the secret in list order and the appended one
       // follows it. No hash was named, so SHA-1 is used.
       EXPECT_EQ(key, digest("SHA1", concat({{0xA1, 0xA2, 0xB1}, t.m_script.agreedSecret, {0xC1}})));
     }},
    {"SecondHmacKeyReplacesTheFirst",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       Bytes key;
       ASSERT_EQ(t.derive(index, u"HMAC",
                          {{KDF_HASH_ALGORITHM, wideBytes(u"SHA256")}, {KDF_HMAC_KEY, {1, 1, 1}}, {KDF_HMAC_KEY, {2, 2}}},
                          0,
                          &key),
                 0u);
       EXPECT_EQ(key, hmac("SHA256", {2, 2}, t.m_script.agreedSecret));
     }},
    {"SecretAsHmacKeyIgnoresTheKeyBuffer",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       Bytes key;
       ASSERT_EQ(t.derive(index, u"HMAC", {{KDF_HMAC_KEY, {1, 1, 1}}}, KDF_USE_SECRET_AS_HMAC_KEY_FLAG, &key), 0u);
       // With this flag the secret is both the HMAC key and the message, and the key 1, 1, 1 from
       // the list has no part in the result.
       EXPECT_EQ(key, hmac("SHA1", t.m_script.agreedSecret, t.m_script.agreedSecret));
     }},
    {"TlsPrfLabelAndSeedReplaced",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       Bytes first;
       ASSERT_EQ(t.derive(index, u"TLS_PRF",
                          {{KDF_TLS_PRF_LABEL, {'x'}}, {KDF_TLS_PRF_LABEL, {'l'}}, {KDF_TLS_PRF_SEED, {1}},
                           {KDF_TLS_PRF_SEED, {2}}, {KDF_TLS_PRF_PROTOCOL, dword(0x0301)}},
                          0, &first),
                 0u);
       Bytes second;
       // Gives only the label and seed that came last in the first list, and no protocol. Equal
       // keys show that later values replace earlier ones and that 0x0301 is the default.
       ASSERT_EQ(t.derive(index, u"TLS_PRF", {{KDF_TLS_PRF_LABEL, {'l'}}, {KDF_TLS_PRF_SEED, {2}}}, 0, &second), 0u);
       EXPECT_EQ(first.size(), 48u);
       EXPECT_EQ(first, second);
     }},
    {"TlsPrfProtocols",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       const std::vector<Parameter> base = {{KDF_TLS_PRF_LABEL, {'l'}}, {KDF_TLS_PRF_SEED, {2}}};
       auto with = [&](Parameter extra) {
         std::vector<Parameter> list = base;
         list.push_back(extra);
         return list;
       };
       // A well-formed protocol that is not supported gets a different code from a malformed one:
       // 0x0303 is unexpected, while a two-byte value is an invalid parameter. A missing seed or
       // label is invalid too.
       EXPECT_EQ(t.derive(index, u"TLS_PRF", with({KDF_TLS_PRF_PROTOCOL, dword(0x0303)})), kUnexpected);
       EXPECT_EQ(t.derive(index, u"TLS_PRF", with({KDF_TLS_PRF_PROTOCOL, {0x01, 0x03}})), kInvalidParameter);
       EXPECT_EQ(t.derive(index, u"TLS_PRF", {{KDF_TLS_PRF_LABEL, {'l'}}}), kInvalidParameter);
       EXPECT_EQ(t.derive(index, u"TLS_PRF", {{KDF_TLS_PRF_SEED, {2}}}), kInvalidParameter);
     }},
    {"KdfNamesCompareExactly",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       // Names are compared with their case and over their whole length, so neither lower case nor
       // an extra character at the end matches.
       EXPECT_EQ(t.derive(index, u"tls_prf", {}), kInvalidParameter);
       EXPECT_EQ(t.derive(index, u"SP800_56A_CONCATX", {}), kInvalidParameter);  // 17 characters
       EXPECT_EQ(t.derive(index, u"", {}), kInvalidParameter);
       EXPECT_EQ(t.derive(index, nullptr, {}), kInvalidParameter);
     }},
    {"SizeOnlyAllocatesNothing",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       const std::size_t calls = t.m_allocator.calls();
       DWORD size = 0;
       Bytes key;
       // The answer is the digest length of the chosen hash, 48 bytes for SHA384, and the
       // allocator's count at the end shows that no buffer was made to find it.
       ASSERT_EQ(t.derive(index, u"HMAC", {{KDF_HASH_ALGORITHM, wideBytes(u"SHA384")}}, CARD_BUFFER_SIZE_ONLY, &key,
                          &size),
                 0u);
       EXPECT_EQ(size, 48u);
       // The concatenation KDF answers the length it would give.
       ASSERT_EQ(t.derive(index, u"SP800_56A_CONCAT", {}, CARD_BUFFER_SIZE_ONLY, &key, &size, 2, 0, 384 + 8), 0u);
       EXPECT_EQ(size, 49u);
       EXPECT_TRUE(key.empty());
       EXPECT_EQ(t.m_allocator.calls(), calls);
     }},
    {"FlagsListVersionAndBufferTypes",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       // Each line changes one thing in a request that would otherwise succeed: the list version,
       // an unknown buffer type, an unknown flag, then the record version. The key handle flag and
       // the secret handle buffer are accepted.
       EXPECT_EQ(t.derive(index, u"HASH", {{KDF_SECRET_APPEND, {1}}}, 0, nullptr, nullptr, 2, 1), kInvalidParameter);
       EXPECT_EQ(t.derive(index, u"HASH", {{13, {1}}}), kInvalidParameter);
       EXPECT_EQ(t.derive(index, u"HASH", {}, 0x2u), kInvalidParameter);
       EXPECT_EQ(t.derive(index, u"HASH", {}, CARD_RETURN_KEY_HANDLE), 0u);
       EXPECT_EQ(t.derive(index, u"HASH", {}, 0, nullptr, nullptr, 3), kRevisionMismatch);
       EXPECT_EQ(t.derive(index, u"HASH", {}, 0, nullptr, nullptr, 0), kRevisionMismatch);
       EXPECT_EQ(t.derive(index, u"HASH", {{KDF_SECRET_HANDLE, {1, 2}}}, 0, nullptr, nullptr, 1), 0u);
     }},
    {"AdministratorRefusedWithOrWithoutUser",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       // The user PIN is still authenticated at this point, so the administrator's presence alone
       // is enough for the refusal.
       setPinAuthenticated(&t.m_cardData, ROLE_ADMIN, 1);
       EXPECT_EQ(t.derive(index, u"HASH", {}), kSecurityViolation);
       setPinAuthenticated(&t.m_cardData, ROLE_USER, 0);
       EXPECT_EQ(t.derive(index, u"HASH", {}), kSecurityViolation);
       setPinAuthenticated(&t.m_cardData, ROLE_ADMIN, 0);
       EXPECT_EQ(t.derive(index, u"HASH", {}), kSecurityViolation);  // nobody
       // Destroying is bound to the PIN as well. The agreement exists, and the call still answers
       // a security violation.
       EXPECT_EQ(CardDestroyDHAgreement(&t.m_cardData, index, 0), kSecurityViolation);
     }},
    {"UnknownAgreementAndDestroyChecks",
     [](DhAgreementTest& t) {
       EXPECT_EQ(t.derive(5, u"HASH", {}), kInvalidParameter);
       const BYTE index = t.agree();
       // A nonzero flags value is refused and leaves the agreement alone, which the successful
       // destroy two lines below confirms.
       EXPECT_EQ(CardDestroyDHAgreement(&t.m_cardData, index, 1), kInvalidParameter);
       EXPECT_EQ(CardDestroyDHAgreement(&t.m_cardData, 9, 0), kInvalidParameter);
       EXPECT_EQ(CardDestroyDHAgreement(&t.m_cardData, index, 0), 0u);
       EXPECT_EQ(t.derive(index, u"HASH", {}), kInvalidParameter);
     }},
    {"DerivingLeavesTheTableAsItWas",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       // A copy, not a reference, so that it cannot follow a change in the table. The stored bytes
       // must be the same after two derivations, so use must not leave the secret unprotected
       // there.
       const CspBytes before = contextOf(&t.m_cardData)->m_agreements.at(index).secret;
       ASSERT_EQ(t.derive(index, u"HASH", {}), 0u);
       ASSERT_EQ(t.derive(index, u"HASH", {}), 0u);
       EXPECT_EQ(contextOf(&t.m_cardData)->m_agreements.at(index).secret, before);
     }},
    {"UnwritableResultBufferIsNoMemory",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       // The allocation itself succeeds here and the pointer check then turns the buffer down. The
       // helper's block count shows that this buffer is given back.
       platform::setWritePointerCheck(notWritable);
       EXPECT_EQ(t.derive(index, u"HASH", {}), kNoMemory);
       platform::setWritePointerCheck(nullptr);
       // With the normal check restored, a failed allocation leads to the same code.
       t.m_allocator.failCall(1);
       EXPECT_EQ(t.derive(index, u"HASH", {}), kNoMemory);
     }},
    {"BuffersPastTheAddressSpaceRefused",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       // 0x100 bytes starting 0x10 below the highest address would end past it: the sum wraps
       // round to 0xEF. The range has to be refused before a byte is read.
       NCryptBuffer wrapping{0x100, KDF_SECRET_APPEND, reinterpret_cast<PVOID>(UINTPTR_MAX - 0x10)};
       NCryptBuffer nullWithLength{4, KDF_SECRET_APPEND, nullptr};
       for (NCryptBuffer* buffer : {&wrapping, &nullWithLength}) {
         NCryptBufferDesc list{0, 1, buffer};
         std::u16string name = u"HASH";
         CARD_DERIVE_KEY info{};
         info.dwVersion = 2;
         info.pwszKDF = name.data();
         info.bSecretAgreementIndex = index;
         info.pParameterList = &list;
         // The record is filled in by hand because derive builds its descriptors from real vectors
         // and cannot express such pointers.
         EXPECT_EQ(CardDeriveKey(&t.m_cardData, &info), kInvalidParameter);
       }
       // Here the descriptor array itself is the problem: a count whose total size runs past the
       // address space, and a count of 2 with no array.
       NCryptBufferDesc tooMany{0, 0xFFFFFFFFu, reinterpret_cast<PNCryptBuffer>(UINTPTR_MAX - 0x1000)};
       NCryptBufferDesc noArray{0, 2, nullptr};
       for (NCryptBufferDesc* list : {&tooMany, &noArray}) {
         std::u16string name = u"HASH";
         CARD_DERIVE_KEY info{};
         info.dwVersion = 2;
         info.pwszKDF = name.data();
         info.bSecretAgreementIndex = index;
         info.pParameterList = list;
         EXPECT_EQ(CardDeriveKey(&t.m_cardData, &info), kInvalidParameter);
       }
     }},
    {"LogsLengthsNotSecrets",
     [](DhAgreementTest& t) {
       const BYTE index = t.agree();
       ASSERT_EQ(t.derive(index, u"HMAC", {{KDF_HMAC_KEY, {0xAB, 0xCD, 0xEF}}, {KDF_SECRET_PREPEND, {1, 2}}}), 0u);
       // The log names each buffer type with its length, so a request can be followed without its
       // contents.
       EXPECT_GE(t.findLine("\tKDF_HMAC_KEY (buffer->cbBuffer = 3)"), 0);
       EXPECT_GE(t.findLine("\tKDF_SECRET_PREPEND (buffer->cbBuffer = 2)"), 0);
       EXPECT_FALSE(t.hasLineContaining("ABCDEF"));
       // The scripted secret starts at 0x40 and rises by 3, which gives 40 43 46 49 as its first
       // four bytes.
       EXPECT_FALSE(t.hasLineContaining("40434649"));  // the secret's first bytes
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, DhAgreementTable, ::testing::ValuesIn(kDhRows),
                         [](const ::testing::TestParamInfo<DhRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::minidriver::testing
