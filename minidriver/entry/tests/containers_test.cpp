// The container functions and the container properties over the scripted card object, with key
// blobs written by OpenSSL and the counting host allocator.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/keyblobs.h"
#include "minidriver/entry/tests/entryfixture.h"
#include "minidriver/entry/tests/opensslkeys.h"
#include "minidriver/settings/globals.h"
#include "platform/sync.h"

namespace kelvane::minidriver::testing {
namespace {

using Bytes = std::vector<BYTE>;
using kelvane::testing::makeContainer;

// Writes the value low byte first, the order the DWORD fields of the key blobs have: 4096 (0x1000)
// becomes 00 10 00 00. The four bytes must already exist, since the vector is not grown.
void putDword(Bytes& bytes, std::size_t offset, DWORD value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<BYTE>(value >> (8 * i));
}

// The key is made on the first call and kept for the life of the process, so blobs and public keys
// taken from it in separate calls belong to the same pair and can be compared. The static owns it;
// callers must not free it.
EVP_PKEY* p256Key() {
  static Pkey key = generateKey("EC", "prime256v1");
  return key.get();
}
EVP_PKEY* p384Key() {
  static Pkey key = generateKey("EC", "secp384r1");
  return key.get();
}

// The key blobs a host may hand in, by name.
Bytes keyBlob(const std::string& kind) {
  // Each kind is written afresh from a shared key, so a caller may alter its copy without touching
  // another test's blob.
  if (kind == "rsa2048") return bioBytes(&i2b_PrivateKey_bio, sharedRsaKey());
  if (kind == "rsa public") return bioBytes(&i2b_PublicKey_bio, sharedRsaKey());
  if (kind == "rsa with bType 6") {
    Bytes blob = bioBytes(&i2b_PrivateKey_bio, sharedRsaKey());
    // The first byte of the blob header is bType. The blob still holds a whole private key but
    // calls itself a public one, so a refusal has to come from the header and not from the
    // contents.
    blob[0] = PUBLICKEYBLOB;
    return blob;
  }
  if (kind == "rsa claiming 4096 bits") {
    Bytes blob = bioBytes(&i2b_PrivateKey_bio, sharedRsaKey());
    // Offset 12 is the bitlen field: an 8-byte blob header, 4 bytes of magic, then the bit length.
    // The blob itself stays as long as a 2048-bit key needs, so code that trusted the header would
    // read past its end.
    putDword(blob, 12, 4096);
    return blob;
  }
  if (kind == "ECS2") return eccPrivateBlob(p256Key(), BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32);
  // The same key and curve as "ECS2" with the ECDH magic in front, which shows that an import goes
  // by the curve and lets the key spec settle the use.
  if (kind == "ECK2") return eccPrivateBlob(p256Key(), BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32);
  if (kind == "ECS1") return eccPublicBlob(p256Key(), BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32);
  if (kind == "ECS4") return eccPrivateBlob(p384Key(), BCRYPT_ECDSA_PRIVATE_P384_MAGIC, 48);
  if (kind == "ECS2 claiming cbKey 48") {
    Bytes blob = eccPrivateBlob(p256Key(), BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32);
    // cbKey is the second DWORD of the ECC blob, after the magic. The magic still says P-256,
    // whose numbers take 32 bytes, so the two fields contradict each other.
    putDword(blob, 4, 48);
    return blob;
  }
  if (kind == "other magic") return eccPrivateBlob(p256Key(), 0x32415352u, 32);
  // The kinds "" and "null" end here with an empty vector, and so does a misspelt kind. A new
  // row's kind must therefore match one of the names above exactly.
  return {};
}

class ContainerTest : public EntryFixture {
 protected:
  // Tests start on capabilities that allow changes to the card; those about a read-only card put
  // another object in its place.
  void SetUp() override {
    EntryFixture::SetUp();
    g_capabilities.reset(new WritableCapabilities);
  }
  // The context is deleted while the capabilities object and the base fixture still stand. A test
  // that has no context bound at its end skips this step.
  void TearDown() override {
    if (m_cardData.pvVendorSpecific != nullptr) {
      EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
    }
    g_capabilities.reset();
    EntryFixture::TearDown();
  }

  // Marks the PINs as verified straight in the context, with no PIN presented to the scripted
  // card. Call it after bindContext; an empty list leaves the session without a PIN.
  void authenticate(const std::vector<DWORD>& pinIds) {
    for (DWORD pinId : pinIds) setPinAuthenticated(&m_cardData, pinId, 1);
  }
  // Adds up the four scripted operations that alter keys on the card. A sum of 0 shows that a
  // refused call stopped before it reached any of them.
  std::size_t cardChanges() const {
    return m_script.count("generateKey") + m_script.count("replaceKey") + m_script.count("importKey") +
           m_script.count("deleteContainer");
  }
  // Turns an error of the lookup into a null pointer, so a test can ask for presence and contents
  // with one call. Ask again after a change to the container instead of keeping the pointer.
  ContainerRecord* record(BYTE index) {
    ContainerRecord* found = nullptr;
    return getContainerRecord(&m_cardData, index, &found) == 0 ? found : nullptr;
  }

  // CardGetContainerInfo, the blob of the chosen pair copied out and both blocks given back.
  DWORD containerInfo(BYTE index, Bytes& signature, Bytes& exchange, DWORD version = 1) {
    // Zeroed first, so that after a refused call takeBlobs finds null pointers and neither copies
    // nor frees anything.
    CONTAINER_INFO info{};
    info.dwVersion = version;
    const DWORD result = CardGetContainerInfo(&m_cardData, index, 0, &info);
    takeBlobs(info, signature, exchange);
    return result;
  }
  void takeBlobs(CONTAINER_INFO& info, Bytes& signature, Bytes& exchange) {
    // The length counts only when there is a pointer, so a missing blob becomes an empty vector.
    // The bytes must be copied before the blocks go back to the host's allocator below.
    signature.assign(info.pbSigPublicKey, info.pbSigPublicKey + (info.pbSigPublicKey ? info.cbSigPublicKey : 0));
    exchange.assign(info.pbKeyExPublicKey,
                    info.pbKeyExPublicKey + (info.pbKeyExPublicKey ? info.cbKeyExPublicKey : 0));
    if (info.pbSigPublicKey != nullptr) m_cardData.pfnCspFree(info.pbSigPublicKey);
    if (info.pbKeyExPublicKey != nullptr) m_cardData.pfnCspFree(info.pbKeyExPublicKey);
  }
};

// ---- CardCreateContainer and CardCreateContainerEx --------------------------------------------

struct CreateRow {
  const char* name;
  std::vector<DWORD> pins;
  DWORD flags;
  DWORD keySpec;
  // The size the host passes, which may differ from cardKeySize: for an EC key spec the curve
  // decides, so a host's 0 becomes 256 for P-256.
  DWORD keySize;
  const char* blob;  // "" none; "null" a NULL pointer
  bool ex;
  DWORD pinId;
  DWORD result;
  const char* cardCall;  // the card object's operation reached, "" none
  DWORD cardKeySize;     // the size handed to it
  // Most rows use this index, which no script here fills beforehand, so a record found there
  // afterwards was made by the call. The rows at the limits give their own.
  BYTE index = 4;
};

// Exactly one of the two must be given: the rows "flags 0" and "flags 3", neither and both, are
// refused.
constexpr DWORD kGen = CARD_CREATE_CONTAINER_KEY_GEN;
constexpr DWORD kImport = CARD_CREATE_CONTAINER_KEY_IMPORT;

// The create functions get no blob length, so an import has to be checked against what the host
// says: the key size for RSA, the curve of the key spec for EC. A 2048-bit blob with a host size
// of 1024 is refused, and so is a P-384 blob for a P-256 key spec. PIN 1 must be verified and the
// administrator's PIN 2 must not be, since {1, 2} is refused too. Index 31 is the last one taken;
// 32, 200 and 255 are out of range.
const CreateRow kCreateRows[] = {
    {"user generates RSA", {1}, kGen, AT_KEYEXCHANGE, 2048, "", false, 0, 0, "generateKey", 2048},
    {"administrator only", {2}, kGen, AT_KEYEXCHANGE, 2048, "", false, 0, kSecurityViolation, "", 0},
    {"user and administrator", {1, 2}, kGen, AT_KEYEXCHANGE, 2048, "", false, 0, kSecurityViolation, "", 0},
    {"no PIN", {}, kGen, AT_KEYEXCHANGE, 2048, "", false, 0, kSecurityViolation, "", 0},
    {"Ex with PIN id 1", {1}, kGen, AT_SIGNATURE, 2048, "", true, 1, 0, "generateKey", 2048},
    {"Ex with PIN id 3 on this family", {1}, kGen, AT_SIGNATURE, 2048, "", true, 3, kUnsupported, "", 0},
    {"Ex with PIN id 0", {1}, kGen, AT_SIGNATURE, 2048, "", true, 0, kUnsupported, "", 0},
    {"Ex with PIN id 9", {1}, kGen, AT_SIGNATURE, 2048, "", true, 9, kInvalidParameter, "", 0},
    {"ECDSA P-256 with size 0 takes the curve's", {1}, kGen, AT_ECDSA_P256, 0, "", false, 0, 0, "generateKey", 256},
    {"ECDH P-384 with another size takes the curve's", {1}, kGen, AT_ECDHE_P384, 256, "", false, 0, 0, "generateKey",
     384},
    {"RSA with size 0", {1}, kGen, AT_KEYEXCHANGE, 0, "", false, 0, kInvalidParameter, "", 0},
    {"flags 0", {1}, 0, AT_KEYEXCHANGE, 2048, "", false, 0, kInvalidParameter, "", 0},
    {"flags 3", {1}, 3, AT_KEYEXCHANGE, 2048, "rsa2048", false, 0, kInvalidParameter, "", 0},
    {"key spec 0", {1}, kGen, 0, 2048, "", false, 0, kInvalidParameter, "", 0},
    {"key spec 9", {1}, kGen, 9, 2048, "", false, 0, kInvalidParameter, "", 0},
    {"import without data", {1}, kImport, AT_KEYEXCHANGE, 2048, "null", false, 0, kInvalidParameter, "", 0},
    {"import RSA-2048", {1}, kImport, AT_KEYEXCHANGE, 2048, "rsa2048", false, 0, 0, "importKey", 2048},
    {"import RSA public blob", {1}, kImport, AT_KEYEXCHANGE, 2048, "rsa public", false, 0, kInvalidParameter, "", 0},
    {"import RSA blob of type 6", {1}, kImport, AT_SIGNATURE, 2048, "rsa with bType 6", false, 0, kInvalidParameter,
     "", 0},
    {"RSA header claims more bits than the host gave", {1}, kImport, AT_KEYEXCHANGE, 2048, "rsa claiming 4096 bits",
     false, 0, kInvalidParameter, "", 0},
    {"RSA key larger than the host said", {1}, kImport, AT_KEYEXCHANGE, 1024, "rsa2048", false, 0, kInvalidParameter,
     "", 0},
    {"import P-256 ECDSA", {1}, kImport, AT_ECDSA_P256, 0, "ECS2", false, 0, 0, "importKey", 256},
    {"ECDH blob for an ECDSA key spec of its curve", {1}, kImport, AT_ECDSA_P256, 0, "ECK2", false, 0, 0, "importKey",
     256},
    {"ECC public blob", {1}, kImport, AT_ECDSA_P256, 0, "ECS1", false, 0, kInvalidParameter, "", 0},
    {"P-384 blob for a P-256 key spec", {1}, kImport, AT_ECDSA_P256, 0, "ECS4", false, 0, kInvalidParameter, "", 0},
    {"EC header claims a longer cbKey than its magic", {1}, kImport, AT_ECDSA_P256, 0, "ECS2 claiming cbKey 48", false,
     0, kInvalidParameter, "", 0},
    {"EC key spec with an RSA magic", {1}, kImport, AT_ECDHE_P256, 0, "other magic", false, 0, kInvalidParameter, "",
     0},
    {"last index", {1}, kGen, AT_ECDSA_P256, 0, "", false, 0, 0, "generateKey", 256, 31},
    {"index at the container count", {1}, kGen, AT_ECDSA_P256, 0, "", false, 0, kInvalidParameter, "", 0, 32},
    {"index 200", {1}, kGen, AT_ECDSA_P256, 0, "", false, 0, kInvalidParameter, "", 0, 200},
    {"Ex with index 32", {1}, kGen, AT_SIGNATURE, 2048, "", true, 1, kInvalidParameter, "", 0, 32},
    {"import at index 255", {1}, kImport, AT_KEYEXCHANGE, 2048, "rsa2048", false, 0, kInvalidParameter, "", 0, 255},
};

// Joins the container fixture with the row parameter, so each row runs as a test of its own with a
// fresh SetUp and TearDown.
class CreateTableTest : public ContainerTest, public ::testing::WithParamInterface<CreateRow> {};

TEST_P(CreateTableTest, Row) {
  const CreateRow& row = GetParam();
  bindContext();
  authenticate(row.pins);
  Bytes blob = keyBlob(row.blob);
  // A null pointer and an empty blob are different inputs. "null" passes a real null, while a
  // generation row passes whatever data() gives for the empty vector.
  PBYTE data = std::string(row.blob) == "null" ? nullptr : blob.data();
  const DWORD result = row.ex ? CardCreateContainerEx(&m_cardData, row.index, row.flags, row.keySpec, row.keySize,
                                                      data, row.pinId)
                              : CardCreateContainer(&m_cardData, row.index, row.flags, row.keySpec, row.keySize, data);
  EXPECT_EQ(result, row.result);
  // A refused row must leave no trace on either side: no changing operation on the card and no
  // record in the context. The lookup also gives null for the rows whose index is out of range.
  if (std::string(row.cardCall).empty()) {
    EXPECT_EQ(cardChanges(), 0u);
    EXPECT_EQ(record(row.index), nullptr);
    return;
  }
  ASSERT_EQ(m_script.keyCreations.size(), 1u);
  const auto& creation = m_script.keyCreations.front();
  EXPECT_EQ(creation.operation, row.cardCall);
  EXPECT_EQ(creation.keySpec, row.keySpec);
  // The size is checked twice, here as handed to the card and below as recorded. For "ECDH P-384
  // with another size" both must be 384, although the host passed 256.
  EXPECT_EQ(creation.keySize, row.cardKeySize);
  // The plain function has no PIN parameter, and its containers belong to PIN id 1; the Ex
  // function passes on the id it was given.
  EXPECT_EQ(creation.pinId, row.ex ? row.pinId : 1u);
  ContainerRecord* created = record(row.index);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->dwKeySpec, row.keySpec);
  EXPECT_EQ(created->dwKeySize, row.cardKeySize);
  EXPECT_EQ(created->bPinId, row.ex ? row.pinId : 1u);
}

// GoogleTest takes only letters, digits and underscores in these names, so "RSA with size 0"
// becomes "RSA_with_size_0". Row names must still differ after the replacement, because duplicate
// test names are rejected.
INSTANTIATE_TEST_SUITE_P(Rows, CreateTableTest, ::testing::ValuesIn(kCreateRows), [](const auto& info) {
  std::string name = info.param.name;
  // The cast in the loop matters: std::isalnum is undefined for a negative char.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

TEST_F(ContainerTest, ReadOnlyCardCreatesAndDeletesNothing) {
  g_capabilities.reset(new TavrinCapabilities);  // no card service: read-only
  bindContext();
  // With the user PIN verified, the refusals below can come from the read-only capabilities and
  // not from a missing PIN.
  authenticate({1});
  EXPECT_EQ(CardCreateContainer(&m_cardData, 0, kGen, AT_KEYEXCHANGE, 2048, nullptr), kUnsupported);
  EXPECT_EQ(CardDeleteContainer(&m_cardData, 0, 0), kUnsupported);
  EXPECT_EQ(cardChanges(), 0u);
}

// A generation or an import over an index in use asks the card object to replace the old key,
// which goes only once the card took the new one; the record changes only then (before: an
// import had the old key deleted first).
TEST_F(ContainerTest, CreatingOverAnIndexInUseReplacesTheOldKeyAndTakesANewName) {
  // Both ways of creating a key run through the same steps: first a replacement the card refuses,
  // then one it accepts over the same container.
  for (const DWORD flags : {kGen, kImport}) {
    SCOPED_TRACE(flags == kGen ? "generation" : "import");
    // Clears the counts, recorded creations and results of the pass before, so the checks see this
    // pass alone.
    m_script = {};
    m_script.containers = {makeContainer(1, "old-name", {0x9C}, AT_SIGNATURE, 2048)};
    bindContext();
    authenticate({1});
    Bytes blob = keyBlob("ECS2");
    PBYTE data = flags == kImport ? blob.data() : nullptr;
    // The card refuses first. The old record must outlive this, because the old key is still on
    // the card.
    m_script.results["replaceKey"] = kCardFailure;
    EXPECT_EQ(CardCreateContainer(&m_cardData, 1, flags, AT_ECDSA_P256, 0, data), kCardFailure);
    ASSERT_NE(record(1), nullptr) << "a refused change leaves the container";
    EXPECT_STREQ(record(1)->szName, "old-name");
    EXPECT_EQ(m_script.count("deleteContainer"), 0u);

    // The failure and the recorded creations go, but the call counts stay. The zero counts checked
    // below therefore cover the refused attempt as well as the accepted one.
    m_script.results.clear();
    m_script.keyCreations.clear();
    m_script.replacedContainers.clear();
    // The name and key id the scripted card gives the new key. Both differ from the old ones, so a
    // record left as it was would show.
    m_script.createdName = "new-name";
    m_script.createdKeyId = {0x1A};
    ASSERT_EQ(CardCreateContainer(&m_cardData, 1, flags, AT_ECDSA_P256, 0, data), 0u);
    EXPECT_EQ(m_script.count("deleteContainer"), 0u);
    EXPECT_EQ(m_script.count("generateKey") + m_script.count("importKey"), 0u);
    ASSERT_EQ(m_script.replacedContainers.size(), 1u);
    // The card is handed the index together with the old key's id, which tells it which key to
    // remove once the new one is in place.
    EXPECT_EQ(m_script.replacedContainers[0], (std::pair<BYTE, Bytes>{1, {0x9C}}));
    ASSERT_EQ(m_script.keyCreations.size(), 1u);
    // Neither the old name nor the old key id is passed on, so the card chooses new ones. A record
    // without a key behaves differently, see EmptyRecordLendsItsNameAndKeyId.
    EXPECT_EQ(m_script.keyCreations[0].name, "");
    EXPECT_EQ(m_script.keyCreations[0].keyId, Bytes{});
    EXPECT_EQ(m_script.keyCreations[0].publicKey.empty(), flags == kGen) << "the host's key goes with an import";
    ContainerRecord* created = record(1);
    ASSERT_NE(created, nullptr);
    EXPECT_STREQ(created->szName, "new-name");
    EXPECT_EQ(Bytes(created->keyId.begin(), created->keyId.end()), Bytes{0x1A});
    EXPECT_EQ(created->dwKeySpec, static_cast<DWORD>(AT_ECDSA_P256));
    // The next pass binds again, so this context has to be deleted inside the loop; TearDown would
    // catch only the last one.
    ASSERT_EQ(CardDeleteContext(&m_cardData), 0u);
  }
}

// The context's certificate files of a container whose key was replaced or deleted go, and the
// card object lists the key files again; a change the card refused leaves them (before: the
// context served the old certificate file on). A replacement the card took but could not finish
// (the old key or its certificate left on the card) answers the card's reason and leaves the
// context as a finished one: the new key's record, no old certificate file, the container map file
// (before: the old record stayed, with its certificate files, over a container holding the new key).
TEST_F(ContainerTest, ReplacedOrDeletedContainerDropsItsCertificateFiles) {
  // Not the same code as kCardFailure, so the check on the result shows that the card's own reason
  // comes back.
  constexpr DWORD kWriteTooMany = 0x80100028u;
  const auto generate = [](CARD_DATA& d) { return CardCreateContainer(&d, 1, kGen, AT_ECDSA_P256, 0, nullptr); };
  const auto import = [](CARD_DATA& d) {
    Bytes blob = keyBlob("ECS2");
    return CardCreateContainer(&d, 1, kImport, AT_ECDSA_P256, 0, blob.data());
  };
  const auto remove = [](CARD_DATA& d) { return CardDeleteContainer(&d, 1, 0); };
  const struct {
    const char* name;
    std::function<DWORD(CARD_DATA&)> change;
    const char* failing;  // the card operation that fails, "" none
    DWORD failure;
    // Separates two kinds of failure with the same operation: the card kept the old key, or it
    // took the new one and then failed. The context must be left alone in the first case and
    // updated in the second.
    bool keyTaken;  // the card took the new key all the same
  } rows[] = {
      {"generation", generate, "", 0, false},
      {"import", import, "", 0, false},
      {"deletion", remove, "", 0, false},
      {"refused generation", generate, "replaceKey", kCardFailure, false},
      {"refused deletion", remove, "deleteContainer", kCardFailure, false},
      {"generation the card could not finish", generate, "replaceKey", kWriteTooMany, true},
      {"import the card could not finish", import, "replaceKey", kSecurityViolation, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_script = {};
    m_script.containers = {makeContainer(1, "old-name", {0x9C}, AT_SIGNATURE, 2048)};
    bindContext();
    authenticate({1});
    // The context's files are put in by hand. ksc01 and kxc01 belong to the container at index 1,
    // ksc02 to another one, and the cmapfile has to be there for the change to refresh it.
    ASSERT_EQ(addContextDirectory(&m_cardData, "mscp", UserCreateDeleteDirAc), 0u);
    for (const char* file : {"ksc01", "kxc01", "ksc02", "cmapfile"})
      ASSERT_EQ(addContextFile(&m_cardData, "mscp", file, EveryoneReadUserWriteAc, Bytes(40, 0x30)), 0u);
    const bool fails = *row.failing != '\0';
    if (fails) m_script.results[row.failing] = row.failure;
    m_script.keyTakenOnFailure = row.keyTaken;
    m_script.createdName = "new-name";
    m_script.createdKeyId = {0x1A};
    // 32 records of 86 bytes, one for each container index, 2752 bytes in all. The filling differs
    // from the 0x30 of the files added above.
    m_script.cmapFile.assign(32 * 86, 0x44);
    // From here on, calls and written files are counted for the change alone, not for binding and
    // preparing the context.
    m_script.calls.clear();
    m_script.writtenFiles.clear();
    EXPECT_EQ(row.change(m_cardData), row.failure);
    // What decides is whether the card's keys changed, not whether the call succeeded. "refused
    // generation" gives false and keeps the files; "generation the card could not finish" gives
    // true and drops them, though both return an error.
    const bool changed = !fails || row.keyTaken;
    for (const char* file : {"ksc01", "kxc01"})
      EXPECT_EQ(findContextFile(&m_cardData, "mscp", file, nullptr, nullptr), changed ? kFileNotFound : 0u) << file;
    EXPECT_EQ(findContextFile(&m_cardData, "mscp", "ksc02", nullptr, nullptr), 0u) << "another container's";
    // Listing the key files anew is tied to a real change: once after one, not at all after a
    // refusal.
    EXPECT_EQ(m_script.count("createKeyFiles"), changed ? 1u : 0u);
    EXPECT_EQ(m_script.writtenFiles.count("mscp/cmapfile"), changed ? 1u : 0u);
    // A failure code comes back here, yet the record must describe the new key, because that is
    // what the container now holds.
    if (row.keyTaken) {
      ContainerRecord* created = record(1);
      ASSERT_NE(created, nullptr);
      EXPECT_STREQ(created->szName, "new-name");
      EXPECT_EQ(Bytes(created->keyId.begin(), created->keyId.end()), Bytes{0x1A});
      EXPECT_EQ(created->dwKeySpec, static_cast<DWORD>(AT_ECDSA_P256));
    }
    ASSERT_EQ(CardDeleteContext(&m_cardData), 0u);
  }
}

TEST_F(ContainerTest, EmptyRecordLendsItsNameAndKeyId) {
  // A key size of 0 marks a record that has a name and key id but no key behind it.
  m_script.containers = {makeContainer(2, "reserved", {0x9D}, AT_KEYEXCHANGE, 0)};
  bindContext();
  authenticate({1});
  ASSERT_EQ(CardCreateContainer(&m_cardData, 2, kGen, AT_ECDHE_P256, 0, nullptr), 0u);
  EXPECT_EQ(m_script.count("deleteContainer"), 0u);
  ASSERT_EQ(m_script.keyCreations.size(), 1u);
  // As there is no old key to replace, the reserved name and key id go to the card with the
  // request, where a container in use sends both empty.
  EXPECT_EQ(m_script.keyCreations[0].name, "reserved");
  EXPECT_EQ(m_script.keyCreations[0].keyId, Bytes{0x9D});
}

TEST_F(ContainerTest, UnusableBlobLeavesTheContainerInUse) {
  m_script.containers = {makeContainer(1, "old-name", {0x9C}, AT_SIGNATURE, 2048)};
  bindContext();
  authenticate({1});
  // A P-384 blob for a P-256 key spec. The blob has to be checked before the replacement starts,
  // or a host's mistake could cost the container its old key.
  Bytes blob = keyBlob("ECS4");
  EXPECT_EQ(CardCreateContainer(&m_cardData, 1, kImport, AT_ECDSA_P256, 0, blob.data()), kInvalidParameter);
  EXPECT_EQ(cardChanges(), 0u);
  ASSERT_NE(record(1), nullptr);
  EXPECT_STREQ(record(1)->szName, "old-name");
}

TEST_F(ContainerTest, FailedGenerationReturnsTheCardsCodeAndRecordsNothing) {
  bindContext();
  authenticate({1});
  m_script.results["generateKey"] = kSecurityViolation;
  EXPECT_EQ(CardCreateContainer(&m_cardData, 5, kGen, AT_KEYEXCHANGE, 2048, nullptr), kSecurityViolation);
  // The record is made only after the card has succeeded; one written earlier would name a key
  // that does not exist.
  EXPECT_EQ(record(5), nullptr);
}

// A cmapfile the context serves follows the container changes; one not read yet is left alone.
TEST_F(ContainerTest, ServedContainerMapFileFollowsCreateAndDelete) {
  m_script.containers = {makeContainer(1, "old-name", {0x9C}, AT_SIGNATURE, 2048)};
  bindContext();
  authenticate({1});
  // No cmapfile is in the context yet, so this create must not fetch one. It also fills index 2,
  // which the "failed delete" row needs later.
  ASSERT_EQ(CardCreateContainer(&m_cardData, 2, kGen, AT_KEYEXCHANGE, 2048, nullptr), 0u);
  EXPECT_EQ(m_script.count("getCMapFile"), 0u);

  ASSERT_EQ(addContextDirectory(&m_cardData, "mscp", UserCreateDeleteDirAc), 0u);
  ASSERT_EQ(addContextFile(&m_cardData, "mscp", "cmapfile", EveryoneReadUserWriteAc, Bytes(32 * 86, 0xAA)), 0u);
  // Returns a copy of the bytes, since a change may replace the content the pointer leads to while
  // the test still needs the earlier state.
  auto served = [this] {
    CspBytes* content = nullptr;
    EXPECT_EQ(findContextFile(&m_cardData, "mscp", "cmapfile", &content, nullptr), 0u);
    return content != nullptr ? Bytes(content->begin(), content->end()) : Bytes();
  };
  // The rows share one context and their order counts: "delete" removes the container that
  // "create" made at index 3, and the failing rows find indexes 1 and 2 in use and 4 empty.
  const struct {
    const char* name;
    std::function<DWORD()> change;
    const char* failing;  // the card operation that fails, "" none
    bool refreshed;
  } rows[] = {
      {"create", [this] { return CardCreateContainer(&m_cardData, 3, kGen, AT_KEYEXCHANGE, 2048, nullptr); }, "", true},
      {"delete", [this] { return CardDeleteContainer(&m_cardData, 3, 0); }, "", true},
      {"failed create", [this] { return CardCreateContainer(&m_cardData, 4, kGen, AT_KEYEXCHANGE, 2048, nullptr); },
       "generateKey", false},
      {"failed create over a container in use, which stays",
       [this] { return CardCreateContainer(&m_cardData, 1, kGen, AT_KEYEXCHANGE, 2048, nullptr); }, "replaceKey",
       false},
      {"failed delete", [this] { return CardDeleteContainer(&m_cardData, 2, 0); }, "deleteContainer", false},
  };
  BYTE fill = 0x10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes before = served();
    // Each row gives the card a map file with a new filling, so a refresh is visible. The two
    // successful rows leave 0x11 and then 0x12 in the context; the failing ones offer 0x13 to
    // 0x15, and 0x12 must stay.
    m_script.cmapFile.assign(32 * 86, ++fill);
    m_script.writtenFiles.clear();
    // Drops the failure of the row before, which would otherwise still strike when a later row
    // reaches the same operation.
    m_script.results.clear();
    if (*row.failing != '\0') m_script.results[row.failing] = kCardFailure;
    EXPECT_EQ(row.change(), *row.failing != '\0' ? kCardFailure : 0u);
    EXPECT_EQ(served(), row.refreshed ? m_script.cmapFile : before);
    EXPECT_EQ(m_script.writtenFiles.count("mscp/cmapfile"), row.refreshed ? 1u : 0u);
    if (row.refreshed) EXPECT_EQ(m_script.writtenFiles["mscp/cmapfile"], m_script.cmapFile);
  }
}

// Import blobs written by OpenSSL come back as the same public key, without asking the card.
TEST_F(ContainerTest, ImportedKeysComeBackAsTheirPublicBlobs) {
  bindContext();
  authenticate({1});
  // One key for each pair of the info record: the RSA key with the exchange spec, the P-256 key
  // with a signature spec. The RSA blob needs no change, because OpenSSL writes the exchange
  // algorithm into it.
  const struct {
    const char* name;
    BYTE index;
    DWORD keySpec;
    DWORD keySize;
    Bytes blob;
    EVP_PKEY* key;
    Bytes publicBlob;
    bool signature;
  } rows[] = {
      {"RSA-2048", 0, AT_KEYEXCHANGE, 2048, keyBlob("rsa2048"), sharedRsaKey(),
       bioBytes(&i2b_PublicKey_bio, sharedRsaKey()), false},
      {"P-256", 1, AT_ECDSA_P256, 0, keyBlob("ECS2"), p256Key(),
       eccPublicBlob(p256Key(), BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows are const and the create function takes a pointer to writable bytes, so it gets a
    // copy.
    Bytes blob = row.blob;
    ASSERT_EQ(CardCreateContainer(&m_cardData, row.index, kImport, row.keySpec, row.keySize, blob.data()), 0u);
    ASSERT_FALSE(m_script.keyCreations.empty());
    // The public key passed to the card along with the import must be the one OpenSSL derives from
    // the same key.
    EXPECT_EQ(m_script.keyCreations.back().publicKey, spkiOf(row.key));
    Bytes signature;
    Bytes exchange;
    ASSERT_EQ(containerInfo(row.index, signature, exchange), 0u);
    EXPECT_EQ(row.signature ? signature : exchange, row.publicBlob);
    EXPECT_TRUE((row.signature ? exchange : signature).empty());
  }
  // The public key was known from the import and kept, so reading it back needs no card access.
  EXPECT_EQ(m_script.count("getContainerInfo"), 0u);
}

// ---- CardDeleteContainer -----------------------------------------------------------------------

TEST_F(ContainerTest, DeleteContainerTable) {
  const struct {
    const char* name;
    std::vector<DWORD> pins;
    BYTE index;
    DWORD reserved;
    DWORD cardResult;
    DWORD result;
    std::size_t cardCalls;
    // Asks about the container at index 1 whatever index the row deletes, so the rows for index 9
    // also show that the neighbour is untouched.
    bool recordLeft;
  } rows[] = {
      {"user PIN deletes", {1}, 1, 0, 0, 0, 1, false},
      {"any PIN id may delete", {3}, 1, 0, 0, 0, 1, false},
      {"no PIN", {}, 1, 0, 0, kSecurityViolation, 0, true},
      {"index without record", {1}, 9, 0, 0, 0, 0, true},
      {"index without record and no PIN", {}, 9, 0, 0, kSecurityViolation, 0, true},
      {"reserved not 0", {1}, 1, 1, 0, kInvalidParameter, 0, true},
      {"card refuses", {1}, 1, 0, kSecurityViolation, kSecurityViolation, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_script.calls.clear();
    m_script.deletedContainers.clear();
    m_script.containers = {makeContainer(1, "c1", {0x9C}, AT_SIGNATURE, 2048)};
    bindContext();
    authenticate(row.pins);
    // Set in each row, 0 for success, which also overwrites the refusal of an earlier row.
    m_script.results["deleteContainer"] = row.cardResult;
    EXPECT_EQ(CardDeleteContainer(&m_cardData, row.index, row.reserved), row.result);
    EXPECT_EQ(m_script.count("deleteContainer"), row.cardCalls);
    if (row.cardCalls != 0) {
      ASSERT_FALSE(m_script.deletedContainers.empty());
      // The card must get the key id of the record along with its index.
      EXPECT_EQ(m_script.deletedContainers.back(), (std::pair<BYTE, Bytes>{1, {0x9C}}));
    }
    EXPECT_EQ(record(1) != nullptr, row.recordLeft);
    ASSERT_EQ(CardDeleteContext(&m_cardData), 0u);
  }
}

// ---- CardGetContainerInfo ----------------------------------------------------------------------

TEST_F(ContainerTest, ContainerInfoFillsThePairOfTheKeySpec) {
  const Bytes p384Spki = spkiOf(p384Key());
  m_script.containers = {makeContainer(0, "c0", {0x9A}, AT_SIGNATURE, 2048),
                         makeContainer(2, "c2", {0x9D}, AT_ECDHE_P384, 384)};
  bindContext();
  // The public keys are put into the context beforehand, so both answers must come from there; the
  // zero count at the end confirms it.
  ASSERT_EQ(setContainerPublicKey(&m_cardData, 0, spkiOf(sharedRsaKey())), 0u);
  ASSERT_EQ(setContainerPublicKey(&m_cardData, 2, p384Spki), 0u);

  Bytes signature;
  Bytes exchange;
  ASSERT_EQ(containerInfo(0, signature, exchange), 0u);
  Bytes expected = bioBytes(&i2b_PublicKey_bio, sharedRsaKey());
  // Offset 4 is the algorithm field of the blob header. For a signature container the function
  // must write the signing algorithm there, so OpenSSL's blob is adjusted before the comparison.
  putDword(expected, 4, CALG_RSA_SIGN);  // OpenSSL writes the exchange algorithm
  EXPECT_EQ(signature, expected);
  EXPECT_TRUE(exchange.empty());

  ASSERT_EQ(containerInfo(2, signature, exchange), 0u);
  EXPECT_TRUE(signature.empty());
  // The P-384 key comes back with the ECDH magic because its key spec is an exchange one. Each
  // coordinate takes 384 / 8 = 48 bytes.
  EXPECT_EQ(exchange, eccPublicBlob(p384Key(), BCRYPT_ECDH_PUBLIC_P384_MAGIC, 48));
  EXPECT_EQ(m_script.count("getContainerInfo"), 0u);
}

TEST_F(ContainerTest, ContainerInfoRefusals) {
  m_script.containers = {makeContainer(0, "c0", {0x9A}, AT_SIGNATURE, 2048)};
  bindContext();
  CONTAINER_INFO later{};
  later.dwVersion = 2;
  // A marker: for a version it does not know, the function must leave the caller's record as it
  // found it, so the 7 has to survive.
  later.cbSigPublicKey = 7;
  EXPECT_EQ(CardGetContainerInfo(&m_cardData, 0, 0, &later), kRevisionMismatch);
  EXPECT_EQ(later.dwVersion, 2u);
  EXPECT_EQ(later.cbSigPublicKey, 7u);
  EXPECT_EQ(later.pbSigPublicKey, nullptr);

  CONTAINER_INFO info{};
  EXPECT_EQ(CardGetContainerInfo(&m_cardData, 0, 1, &info), kInvalidParameter);
  EXPECT_EQ(CardGetContainerInfo(&m_cardData, 0, 0, nullptr), kInvalidParameter);
  EXPECT_EQ(CardGetContainerInfo(&m_cardData, 7, 0, &info), kNoKeyContainer);
  EXPECT_EQ(info.pbSigPublicKey, nullptr);
  EXPECT_EQ(info.pbKeyExPublicKey, nullptr);
  // Beyond the container count nothing is asked of the card.
  const std::size_t asked = m_script.count("getContainerInfo");
  EXPECT_EQ(CardGetContainerInfo(&m_cardData, 32, 0, &info), kNoKeyContainer);
  EXPECT_EQ(CardGetContainerInfo(&m_cardData, 255, 0, &info), kNoKeyContainer);
  EXPECT_EQ(m_script.count("getContainerInfo"), asked);
}

TEST_F(ContainerTest, GeneratedKeyIsAskedOfTheCardOnce) {
  bindContext();
  authenticate({1});
  m_script.createdKeyId = {0x9A};
  ASSERT_EQ(CardCreateContainer(&m_cardData, 0, kGen, AT_ECDSA_P256, 0, nullptr), 0u);
  // A generated key's public half is known only to the card, so the script supplies it for the
  // first question about the container.
  m_script.containerInfo = spkiOf(p256Key());
  Bytes signature;
  Bytes exchange;
  ASSERT_EQ(containerInfo(0, signature, exchange), 0u);
  EXPECT_EQ(signature, eccPublicBlob(p256Key(), BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32));
  ASSERT_EQ(m_script.count("getContainerInfo"), 1u);
  ASSERT_EQ(containerInfo(0, signature, exchange), 0u);
  EXPECT_EQ(signature, eccPublicBlob(p256Key(), BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32));
  // The second answer has to come from the context: the same blob with the count still at 1.
  EXPECT_EQ(m_script.count("getContainerInfo"), 1u);
}

// The function goes on past a failed card read and answers no key; the property returns it.
TEST_F(ContainerTest, CardReadFailureIsReturnedByThePropertyOnly) {
  m_script.containers = {makeContainer(0, "c0", {0x9A}, AT_KEYEXCHANGE, 2048)};
  bindContext();
  m_script.results["getContainerInfo"] = kCardFailure;
  Bytes signature;
  Bytes exchange;
  // Success with both blobs empty is what the host sees here. It cannot tell a failed read from a
  // container without a usable key; for that it needs the property below.
  EXPECT_EQ(containerInfo(0, signature, exchange), 0u);
  EXPECT_TRUE(signature.empty());
  EXPECT_TRUE(exchange.empty());

  CONTAINER_INFO info{};
  DWORD length = 0;
  EXPECT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_CONTAINER_INFO, reinterpret_cast<PBYTE>(&info),
                                     sizeof(info), &length, 0),
            kCardFailure);
  EXPECT_EQ(info.pbKeyExPublicKey, nullptr);
}

// ---- CardGetContainerProperty and CardSetContainerProperty ------------------------------------

TEST_F(ContainerTest, PropertyTable) {
  // Makes the alternate PIN property known. AlternatePinIsUnknownWithoutTheConstructionFlag asks
  // for it without this setting and is refused.
  m_script.packedPinAccepted = true;
  m_script.containers = {makeContainer(0, "c0", {0x9A}, AT_ECDSA_P256, 256),
                         makeContainer(2, "c2", {0x9D}, AT_ECDHE_P256, 256)};
  // 0xFF in the record means no alternate PIN and is answered as a DWORD of four 0xFF bytes, not
  // as 0x000000FF. The other record's 0x03 is answered as the plain number 3.
  m_script.containers[0].altPinId = 0xFF;
  m_script.containers[1].altPinId = 0x03;
  // The card answers with a key id, not an index. The context finds it in the record of container
  // 2, which is why the property's single byte is 2.
  m_script.associatedEcdhKeyId = {0x9D};
  bindContext();
  const struct {
    const char* name;
    BYTE index;
    const char16_t* property;
    DWORD cbData;
    DWORD result;
    // For a buffer that is too small this is the size needed, so the host can ask again. For a
    // container info of 39 bytes it is 40, the size of the record with 8-byte pointers. Other
    // refusals must set it to 0.
    DWORD length;
    Bytes value;  // the first bytes of pbData after the call
  } rows[] = {
      {"Container Info one byte short", 0, CCP_CONTAINER_INFO, 39, kInsufficientBuffer, 40, {}},
      {"PIN Identifier", 0, CCP_PIN_IDENTIFIER, 4, 0, 4, {1, 0, 0, 0}},
      {"PIN Identifier short", 0, CCP_PIN_IDENTIFIER, 3, kInsufficientBuffer, 4, {}},
      {"alternate PIN without one", 0, CCP_KELVANE_PIN_IDENTIFIER_ALT, 4, 0, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"alternate PIN", 2, CCP_KELVANE_PIN_IDENTIFIER_ALT, 4, 0, 4, {3, 0, 0, 0}},
      {"associated ECDH key", 0, CCP_ASSOCIATED_ECDH_KEY, 1, 0, 1, {2}},
      {"associated ECDH key without room", 0, CCP_ASSOCIATED_ECDH_KEY, 0, kInsufficientBuffer, 1, {}},
      {"name in lower case", 0, u"container info", 40, kInvalidParameter, 0, {}},
      {"index 32 before the name", 32, u"no such name", 40, kNoKeyContainer, 0, {}},
      {"index without record", 5, CCP_PIN_IDENTIFIER, 4, kNoKeyContainer, 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The real buffer is larger than any cbData of the rows, and the fillings differ from the
    // expected answers, so a value or length that was not written shows.
    Bytes data(64, 0xEE);
    DWORD length = 0xEEEE;
    EXPECT_EQ(CardGetContainerProperty(&m_cardData, row.index, row.property, data.data(), row.cbData, &length, 0),
              row.result);
    EXPECT_EQ(length, row.length);
    // Compares as many bytes as the row lists. A row with an empty value checks nothing of the
    // buffer here.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(row.value.size())), row.value);
  }
  Bytes data(8);
  DWORD length = 0;
  // Flags other than 0 and a null buffer, name or length pointer are refused one at a time, with
  // the remaining arguments valid.
  EXPECT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_PIN_IDENTIFIER, data.data(), 4, &length, 1),
            kInvalidParameter);
  EXPECT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_PIN_IDENTIFIER, nullptr, 4, &length, 0), kInvalidParameter);
  EXPECT_EQ(CardGetContainerProperty(&m_cardData, 0, nullptr, data.data(), 4, &length, 0), kInvalidParameter);
  EXPECT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_PIN_IDENTIFIER, data.data(), 4, nullptr, 0),
            kInvalidParameter);
}

TEST_F(ContainerTest, AlternatePinIsUnknownWithoutTheConstructionFlag) {
  m_script.containers = {makeContainer(0, "c0", {0x9A}, AT_ECDSA_P256, 256)};
  bindContext();
  Bytes data(4);
  DWORD length = 0;
  // The answer is the one a misspelt property name gets, so to the host the property does not
  // exist.
  EXPECT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_KELVANE_PIN_IDENTIFIER_ALT, data.data(), 4, &length, 0),
            kInvalidParameter);
}

TEST_F(ContainerTest, PinIdentifierOfACreatedContainerIsTheUsers) {
  bindContext();
  authenticate({1});
  ASSERT_EQ(CardCreateContainer(&m_cardData, 3, kGen, AT_KEYEXCHANGE, 2048, nullptr), 0u);
  DWORD pinId = 0;
  DWORD length = 0;
  ASSERT_EQ(CardGetContainerProperty(&m_cardData, 3, CCP_PIN_IDENTIFIER, reinterpret_cast<PBYTE>(&pinId),
                                     sizeof(pinId), &length, 0),
            0u);
  // The create function was given no PIN id, so this value comes from the record it made.
  EXPECT_EQ(pinId, 1u);
}

// The property allocates the chosen pair even for an empty blob; the host frees it.
TEST_F(ContainerTest, ContainerInfoPropertyAllocatesThePairForAnEmptyBlob) {
  m_script.containers = {makeContainer(0, "c0", {0x9A}, AT_ECDSA_P256, 256)};
  m_script.containerInfo = {0x30, 0x00};  // no key can be built of it
  bindContext();
  // One byte more than the record, so it can start at an odd offset. The zeros also mean version 0
  // on input, which the property accepts and answers with 1.
  Bytes data(sizeof(CONTAINER_INFO) + 1, 0);
  DWORD length = 0;
  // pbData one byte past an aligned address: the record is copied, not cast.
  ASSERT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_CONTAINER_INFO, data.data() + 1, sizeof(CONTAINER_INFO),
                                     &length, 0),
            0u);
  EXPECT_EQ(length, 40u);
  CONTAINER_INFO info{};
  // The record lies at an unaligned address, so it is copied out before its fields are read.
  std::memcpy(&info, data.data() + 1, sizeof(info));
  EXPECT_EQ(info.dwVersion, 1u);
  // The pointer is set although the length is 0. A host that looked at the length alone would not
  // free the block.
  EXPECT_NE(info.pbSigPublicKey, nullptr);
  EXPECT_EQ(info.cbSigPublicKey, 0u);
  EXPECT_EQ(info.pbKeyExPublicKey, nullptr);
  EXPECT_EQ(m_allocator.liveBlocks() > 0, true);
  m_cardData.pfnCspFree(info.pbSigPublicKey);

  CONTAINER_INFO later{};
  later.dwVersion = 2;
  // The property reads the version from the host's buffer before filling it. Even when it refuses
  // a version, it reports the 40 bytes the record needs.
  EXPECT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_CONTAINER_INFO, reinterpret_cast<PBYTE>(&later),
                                     sizeof(later), &length, 0),
            kRevisionMismatch);
  EXPECT_EQ(length, 40u);
}

TEST_F(ContainerTest, AfterTheEcdhKeyPropertyTheContextIsFree) {
  m_script.containers = {makeContainer(0, "c0", {0x9A}, AT_ECDSA_P256, 256),
                         makeContainer(2, "c2", {0x9D}, AT_ECDHE_P256, 256)};
  m_script.associatedEcdhKeyId = {0x9D};
  bindContext();
  BYTE index = 0xEE;
  DWORD length = 0;
  ASSERT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_ASSOCIATED_ECDH_KEY, &index, 1, &length, 0), 0u);
  EXPECT_EQ(index, 2);
  bool entered = false;
  // A critical section lets its owning thread enter again, so a lock left held would go unnoticed
  // on this thread. Only another thread can show that the property released it.
  std::thread other([&] {
    MinidriverContext* context = contextOf(&m_cardData);
    entered = TryEnterCriticalSection(&context->m_csLock) != FALSE;
    // The thread that entered has to leave; ending while it owns the lock would block the deletion
    // of the context.
    if (entered) LeaveCriticalSection(&context->m_csLock);
  });
  other.join();
  // Read after the join, so the other thread has finished writing it.
  EXPECT_TRUE(entered);

  m_script.results["getAssociatedEcdhKey"] = kInvalidParameter;
  EXPECT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_ASSOCIATED_ECDH_KEY, &index, 1, &length, 0),
            kInvalidParameter);
  // Without this the scripted failure would answer again, and the lookup of an unknown key id
  // would not be reached.
  m_script.results.erase("getAssociatedEcdhKey");
  m_script.associatedEcdhKeyId = {0x82};  // in no container of the context
  EXPECT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_ASSOCIATED_ECDH_KEY, &index, 1, &length, 0),
            kNoKeyContainer);
}

TEST_F(ContainerTest, SetContainerPropertyChangesNothing) {
  m_script.containers = {makeContainer(0, "c0", {0x9A}, AT_ECDSA_P256, 256)};
  bindContext();
  DWORD value = 2;
  // Passes a valid DWORD and size, so a refusal comes from the index, the name, the flags or the
  // capabilities and not from the data.
  auto set = [&](BYTE index, const char16_t* name, DWORD flags = 0) {
    return CardSetContainerProperty(&m_cardData, index, name, reinterpret_cast<PBYTE>(&value), sizeof(value), flags);
  };
  EXPECT_EQ(set(0, CCP_PIN_IDENTIFIER), kInvalidParameter);
  EXPECT_EQ(set(0, CCP_ASSOCIATED_ECDH_KEY), kUnsupported);
  EXPECT_EQ(set(0, CCP_CONTAINER_INFO), kInvalidParameter);
  // The container is looked up before the property is judged: the name that gives kUnsupported at
  // index 0 gives kNoKeyContainer at 32, which is out of range, and at 5, which has no record.
  EXPECT_EQ(set(32, CCP_ASSOCIATED_ECDH_KEY), kNoKeyContainer);
  EXPECT_EQ(set(5, CCP_ASSOCIATED_ECDH_KEY), kNoKeyContainer);
  EXPECT_EQ(set(0, CCP_PIN_IDENTIFIER, 1), kInvalidParameter);
  EXPECT_EQ(CardSetContainerProperty(&m_cardData, 0, CCP_PIN_IDENTIFIER, nullptr, 0, 0), kInvalidParameter);
  g_capabilities.reset(new TavrinCapabilities);  // read-only
  // The same request gave kInvalidParameter on a writable card. The container info below is
  // refused with the same code on both kinds of card.
  EXPECT_EQ(set(0, CCP_PIN_IDENTIFIER), kUnsupported);
  EXPECT_EQ(set(0, CCP_CONTAINER_INFO), kInvalidParameter);
  ContainerRecord* unchanged = record(0);
  ASSERT_NE(unchanged, nullptr);
  // The value offered was 2, so a PIN id still at 1 shows that none of the calls reached the
  // record.
  EXPECT_EQ(unchanged->bPinId, 1);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
