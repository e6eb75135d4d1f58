// The container map: its cache record, the numbering of a hand-built card content into
// containers, names and PIN ids, and "cmapfile" from the context's containers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "minidriver/card/containermap.h"
#include "minidriver/card/tests/support/filecardfixture.h"

namespace kelvane::minidriver::testing {
namespace {

using scframework::datamodel::AccessCondition;
using scframework::datamodel::EcPrivateKeyObject;
using scframework::datamodel::KeyUsages;
using scframework::datamodel::PrivateKeyObject;
using scframework::datamodel::RsaPrivateKeyObject;

constexpr BYTE kPinCredential = 0x80;  // the user PIN of modelApplication
// The biometric credential is registered under this value and named as the second credential of
// the signing key's condition, which is how that key gets an alternative PIN id.
constexpr BYTE kBioCredential = 0x88;
// The keys created with this curve pass a key size of 0 and are expected in the map with 521 bits,
// so their size has to come from the curve.
const Bytes kP521Oid = bytes("06052B81040023");

// Gives each field a value other than zero, so that a field dropped on saving or loading shows up
// in the comparison. Both the key id and the name are left to the caller.
ContainerMapEntry entryOf(BYTE index, const std::string& name, const Bytes& keyId) {
  ContainerMapEntry entry;
  entry.index = index;
  setContainerEntryName(entry, name);
  entry.flags = 1;
  entry.keySpec = AT_ECDSA_P384;
  entry.keySize = 384;
  entry.pinId = 1;
  entry.altPinId = 0xFF;
  entry.keyId = keyId;
  entry.auxiliaryId = {0xAA, 0xBB};
  entry.userConsent = 1;
  entry.conditionFlag = 1;
  // Four different bytes make the byte order visible: the saved record must hold them as 04030201.
  entry.mechanism = 0x01020304;
  return entry;
}

// Renders an entry as one line, so that a single string comparison covers all its fields and a
// failure prints both entries in readable form. Numbers come out in decimal and byte strings in
// hex.
std::string describe(const ContainerMapEntry& e) {
  return scframework::core::formatString("%u %s f=%u spec=%u size=%u pin=%u alt=%u id=%s aux=%s uc=%u cf=%u m=%u", e.index,
                                         e.name, e.flags, e.keySpec, e.keySize, e.pinId, e.altPinId, hex(e.keyId).c_str(),
                                         hex(e.auxiliaryId).c_str(), e.userConsent, e.conditionFlag, e.mechanism);
}

std::vector<std::string> describe(const std::vector<ContainerMapEntry>& entries) {
  std::vector<std::string> lines;
  for (const ContainerMapEntry& e : entries) lines.push_back(describe(e));
  return lines;
}

// Pins the exact bytes of a saved record, because a map left in the cache by one card object is
// read by another. A changed field order or width would make existing records unreadable.
TEST(ContainerMapRecord, LayoutIsLittleEndianWithTheKeyByteFirst) {
  ContainerMap map;
  map.emplace(5, entryOf(5, "Key", {0x9D}));
  const Bytes record = saveContainerMapToBytes(map);
  // Three name bytes and 37 zero bytes fill the fixed 40-byte field; the factor 2 is there because
  // a byte takes two hex digits.
  std::string name = hex(Bytes{'K', 'e', 'y'}) + std::string(37 * 2, '0');
  // Integers are stored low byte first, so the size 384 = 0x180 reads 80010000. The entry count
  // and the lengths before the two byte strings take eight bytes, while the index appears twice,
  // as map key and as field of the entry.
  EXPECT_EQ(hex(record), "0100000000000000"  // one entry
                         "05" "05" + name +  // map key, index, 40-byte name
                         "01" "04000000" "80010000" "01" "FF"  // flags, key spec, size, PIN ids
                         "0100000000000000" "9D"  // keyId
                         "0200000000000000" "AABB"  // auxiliaryId
                         "01" "01" "04030201");  // consent, condition, mechanism
  ContainerMap loaded;
  loadContainerMapFromBytes(record, loaded);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(describe(loaded.at(5)), describe(map.at(5)));
}

// Loading must either succeed as a whole or throw std::runtime_error with the target still holding
// its one entry. The two oversized rows check that a count or length is compared with the bytes at
// hand before it is used.
TEST(ContainerMapRecord, DamagedRecordsThrowAndLeaveTheMap) {
  ContainerMap map;
  map.emplace(0, entryOf(0, "A", {0x9A}));
  const Bytes good = saveContainerMapToBytes(map);
  Bytes hugeCount = good;
  // Byte 7 is the high byte of the little-endian count, so one entry becomes 0x1000000000000001.
  hugeCount[7] = 0x10;
  Bytes hugeKeyId = good;
  // The offset skips the 8-byte count and then 53 bytes of the entry: 1 map key, 1 index, 40 name,
  // 1 flags, 4 key spec, 4 size and 2 PIN ids. Adding 7 reaches the last byte of the length.
  hugeKeyId[8 + 53 + 7] = 0x7F;  // the high byte of the keyId length
  const struct {
    const char* name;
    Bytes record;
  } rows[] = {
      {"empty", {}},
      {"count only", Bytes(good.begin(), good.begin() + 8)},
      {"cut in the last field", Bytes(good.begin(), good.end() - 1)},
      {"count larger than the bytes", hugeCount},
      {"keyId longer than the bytes", hugeKeyId},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy per row keeps one row's result from hiding a change made by the next.
    ContainerMap target = map;
    EXPECT_THROW(loadContainerMapFromBytes(row.record, target), std::runtime_error);
    EXPECT_EQ(target.size(), 1u);
  }
  // A name without NUL is cut to 39 characters.
  Bytes unterminated = good;
  // The name starts at offset 10, after the count, the map key and the index. Filling all 40 bytes
  // leaves no terminator, and the loader has to put one in the last place.
  std::memset(unterminated.data() + 10, 'x', 40);
  ContainerMap loaded;
  loadContainerMapFromBytes(unterminated, loaded);
  EXPECT_EQ(std::string(loaded.at(0).name), std::string(39, 'x'));
}

// Keys of a card model, in their order.
std::unique_ptr<PrivateKeyObject> rsaKey(const Bytes& id, const std::string& label, KeyUsages usages, DWORD size,
                                         AccessCondition condition) {
  auto key = std::make_unique<RsaPrivateKeyObject>(label);
  key->setId(id);
  key->setKeySize(size);
  // The one condition given here is set together with the usages; it decides the PIN ids that the
  // entry gets in the map.
  key->setKeyOperations(usages, condition);
  return key;
}
std::unique_ptr<PrivateKeyObject> ecKey(const Bytes& id, const std::string& label, KeyUsages usages, DWORD size,
                                        const Bytes& curve, AccessCondition condition) {
  auto key = std::make_unique<EcPrivateKeyObject>(label);
  key->setId(id);
  key->setKeySize(size);
  key->setEcParams(curve);
  key->setKeyOperations(usages, condition);
  return key;
}

// Takes bit positions, not masks: {1, 2} sets bits 1 and 2. The positions a key has here decide
// its key spec in the map, as with the two P-521 keys that differ in bit 8 or 9.
KeyUsages usages(std::initializer_list<int> bits) {
  KeyUsages set;
  for (int bit : bits) set.set(static_cast<std::size_t>(bit));
  return set;
}

// Supplies a card whose keys cover the cases of the numbering: one without key spec, an exchange
// key, a signing key with two credentials and two curve keys. The content is handed over as a
// callback, so it is made anew whenever the card asks for it, and m_extraKeys must be filled
// before that.
class ContainerMapTest : public FileCardFixture {
 protected:
  void SetUp() override {
    FileCardFixture::SetUp();
    // Container names carry the first ten hex digits of this number, 0123456789, while the MD5
    // name uses all 16 bytes.
    m_files.serialNumber = bytes("0123456789ABCDEF0011223344556677");
    m_files.content = [this] { return content(); };
  }

  std::unique_ptr<CardContent> content() {
    auto content = std::make_unique<CardContent>("card");
    auto application = modelApplication("PIV", kFilePivAid);
    application->addLocalCredential(std::make_unique<scframework::datamodel::BiometricCredential>(
        scframework::datamodel::kSecretBiometric, scframework::datamodel::kPurposeUser, kBioCredential, kBioCredential));
    const AccessCondition pin{2, kPinCredential, 0};
    const AccessCondition pinOrBio{0x12, kPinCredential, kBioCredential};
    // An EC key of 192 bits has no key spec: it takes no index.
    application->addPrivateKey(ecKey({0x9E}, "Card Authentication Key", usages({2}), 192, {}, {}));
    application->addPrivateKey(rsaKey({0x9D}, "Key Management Key", usages({1, 2}), 2048, pin));
    auto signing = rsaKey({0x9C}, "Digital Signature Key", usages({2, 9}), 3072, pinOrBio);
    // This value comes back as mechanism 64 in the expected entry, unless the setting
    // DisableSignatureOnCardHash is on.
    signing->addAllowedMechanisms({0x40});
    application->addPrivateKey(std::move(signing));
    application->addPrivateKey(ecKey({0x82}, "Retired Key Management Key 7", usages({9}), 0, kP521Oid, pin));
    application->addPrivateKey(ecKey({0x83}, "Retired Key Management Key 8", usages({8}), 0, kP521Oid, {0xFF, 0, 0}));
    for (auto& extra : m_extraKeys) application->addPrivateKey(std::move(extra));
    // The loop has moved the keys out and left null pointers behind. Without the clear, the next
    // content would be given those nulls as keys.
    m_extraKeys.clear();
    content->addApplication(std::move(application), false);
    return content;
  }

  // With rebuild false a saved map is taken if there is a usable one; with true the keys are read
  // from the card content again.
  std::vector<ContainerMapEntry> enumerate(FileCard& card, bool rebuild = false) {
    std::vector<ContainerMapEntry> out;
    return card.enumerateContainers(out, rebuild);
  }

  // Returns a copy of the raw record, and nullopt when there is none, so a test can tell an absent
  // record from one that holds an empty map.
  std::optional<Bytes> cachedMap() {
    auto& data = m_cache.reader(kFileReaderName).data;
    const auto it = data.find(kContainerMapRecord);
    if (it == data.end()) return std::nullopt;
    return it->second;
  }

  // Owned here until content() moves them into the application, behind the five fixed keys. They
  // therefore appear in one content only.
  std::vector<std::unique_ptr<PrivateKeyObject>> m_extraKeys;
};

// Indexes run without a gap although the first key, 9E, is skipped: 9D gets 0 and 83 gets 3. Flag
// value 3 marks the valid default container, which is index 0, and 1 a container that is just
// valid. An alternative PIN id of 255 means that there is none.
const std::vector<std::string> kExpected = {
    "0 Key Management (0123456789) f=3 spec=1 size=2048 pin=1 alt=255 id=9D aux= uc=0 cf=0 m=0",
    "1 Digital Signature (0123456789) f=1 spec=2 size=3072 pin=1 alt=255 id=9C aux= uc=0 cf=1 m=64",
    "2 Retired Key Management 7 (0123456789) f=1 spec=5 size=521 pin=1 alt=255 id=82 aux= uc=1 cf=0 m=0",
    "3 Retired Key Management 8 (0123456789) f=1 spec=8 size=521 pin=0 alt=255 id=83 aux= uc=0 cf=0 m=0",
};

TEST_F(ContainerMapTest, NumbersTheKeysInOrderAndSavesTheMap) {
  FileCard& card = build();
  EXPECT_EQ(describe(enumerate(card)), kExpected);
  ASSERT_TRUE(cachedMap());
  ContainerMap saved;
  loadContainerMapFromBytes(*cachedMap(), saved);
  EXPECT_EQ(describe(recordsFromContainerMap(saved)), kExpected);

  // A second card object takes the saved map, even when the card now has another key in front.
  m_extraKeys.push_back(rsaKey({0x9A}, "PIV Authentication Key", usages({2}), 2048, {}));
  FileCard& second = build();
  EXPECT_EQ(describe(enumerate(second)), kExpected);
  EXPECT_EQ(enumerate(second, true).size(), 5u) << "a rebuild reads the card";
  DWORD count = 0;
  EXPECT_EQ(second.getContainerCount(count), 0u);
  // The count is still the four of the map saved first, not the five that the rebuild returned.
  EXPECT_EQ(count, 4u);
}

TEST_F(ContainerMapTest, SignatureOnCardHashOffDropsTheMechanism) {
  useSettings({{u"DisableSM", 1}, {u"DisableSignatureOnCardHash", 1}});
  FileCard& card = build();
  // Index 1 is the signing key, the one key with an allowed mechanism; with default settings the
  // value would be 64.
  EXPECT_EQ(enumerate(card, true).at(1).mechanism, 0u);
}

// Strings in the rows read "PIN id/alternative". The signing key accepts PIN or fingerprint, the
// exchange key the PIN alone, so substitution turns 1/3 into 3/1 for the first and 1/255 into
// 3/255 for the second.
TEST_F(ContainerMapTest, PinIdsFollowTheMapAndTheBioSubstitution) {
  const struct {
    const char* name;
    std::vector<CardSetting> settings;
    std::string signing;  // pin and alt of the signing key
    std::string exchange;
  } rows[] = {
      {"no biometrics: the alternative is not in the map", {}, "1/255", "1/255"},
      {"biometrics: the fingerprint is PIN id 3", {{u"EnableBiometric", 1}}, "1/3", "1/255"},
      {"substituted: the two swap, or the fingerprint takes the PIN's place",
       {{u"EnableBiometric", 1}, {u"SubstitutePinWithBio", 1}},
       "3/1",
       "3/255"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<CardSetting> settings = row.settings;
    settings.push_back({u"DisableSM", 1});
    useSettings(settings);
    FileCard& card = build();
    // The rebuild is needed because the cache outlives the row: the map saved under the previous
    // settings would otherwise be returned.
    const std::vector<ContainerMapEntry> entries = enumerate(card, true);
    EXPECT_EQ(std::to_string(entries.at(1).pinId) + "/" + std::to_string(entries.at(1).altPinId), row.signing);
    EXPECT_EQ(std::to_string(entries.at(0).pinId) + "/" + std::to_string(entries.at(0).altPinId), row.exchange);
  }
}

TEST_F(ContainerMapTest, AnEmptyOrDamagedCachedMapIsRebuilt) {
  FileCard& card = build();
  // A well-formed record with a count of zero must be treated like no record, or the card would
  // appear to have no containers.
  m_cache.reader(kFileReaderName).data[kContainerMapRecord] = saveContainerMapToBytes({});
  EXPECT_EQ(describe(enumerate(card)), kExpected);
  ContainerMap saved;
  loadContainerMapFromBytes(*cachedMap(), saved);
  EXPECT_EQ(saved.size(), 4u);

  // A record that does not read (other processes write the cache) is dropped and built again.
  m_cache.reader(kFileReaderName).data[kContainerMapRecord] = bytes("0500000000000000");
  EXPECT_EQ(describe(enumerate(card)), kExpected);
  loadContainerMapFromBytes(*cachedMap(), saved);
  EXPECT_EQ(saved.size(), 4u);
  m_cache.reader(kFileReaderName).data[kContainerMapRecord] = bytes("0500000000000000");
  // A change of the map replaces the damaged record with the card's numbering.
  EXPECT_EQ(card.removeContainerMapEntry(3), 0u);
  // The target still holds four entries from the load above; three afterwards show that loading
  // replaces the old content instead of adding to it.
  loadContainerMapFromBytes(*cachedMap(), saved);
  EXPECT_EQ(saved.size(), 3u);
}

TEST_F(ContainerMapTest, MaintenanceChangesTheSavedMap) {
  FileCard& card = build();
  ContainerMap saved;
  // Without a record the change starts from the card's numbering.
  EXPECT_EQ(card.setContainerMapEntry(7, entryOf(7, "New", {0x95})), 0u);
  loadContainerMapFromBytes(*cachedMap(), saved);
  EXPECT_EQ(saved.size(), 5u);
  // Success is returned although nothing changes, so a caller cannot tell from the result whether
  // its entry was taken.
  EXPECT_EQ(card.setContainerMapEntry(7, entryOf(7, "Other", {0x96})), 0u);
  loadContainerMapFromBytes(*cachedMap(), saved);
  EXPECT_STREQ(saved.at(7).name, "New") << "adding keeps the entry under the index";

  // Renaming replaces the key identifier along with the name. Fifty characters are cut to 39,
  // which leaves room for the terminator in the 40-byte field.
  EXPECT_EQ(card.renameContainerMapEntry(7, {0x97}, std::string(50, 'n')), 0u);
  loadContainerMapFromBytes(*cachedMap(), saved);
  EXPECT_EQ(std::string(saved.at(7).name), std::string(39, 'n'));
  EXPECT_EQ(hex(saved.at(7).keyId), "97");
  // Renaming an index that has no entry also succeeds, and the check below shows that no entry 9
  // is made by it.
  EXPECT_EQ(card.renameContainerMapEntry(9, {0x98}, "x"), 0u);
  EXPECT_EQ(card.removeContainerMapEntry(0), 0u);
  loadContainerMapFromBytes(*cachedMap(), saved);
  EXPECT_EQ(saved.count(0), 0u);
  EXPECT_EQ(saved.count(9), 0u);
}

// The base card object names a container by its label; an empty label gives the MD5 GUID text of
// the key identifier followed by the card identifier.
class BaseNamedCard : public FileCard {
 public:
  using FileCard::FileCard;
  // The qualified call bypasses the naming of FileCard's own classes, so that enumeration through
  // this virtual method yields the names of the base class.
  void getContainerName(std::string& name, const std::string& label, const Bytes& keyId) override {
    Smartcard::getContainerName(name, label, keyId);
  }
};

TEST_F(ContainerMapTest, BaseNamesAreLabelsOrTheMd5GuidText) {
  m_extraKeys.push_back(rsaKey({0x9A}, "", usages({2}), 2048, {}));
  // Constructed directly instead of through build(), which would return a card without the
  // override.
  BaseNamedCard card(m_context, m_handle, &m_files.calls);
  std::vector<ContainerMapEntry> entries;
  card.enumerateContainers(entries, true);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_STREQ(entries[0].name, "Key Management Key");

  // Hash input is the one-byte key identifier 9A followed by the 16-byte serial number, 17 bytes
  // in all.
  const Bytes input = bytes("9A0123456789ABCDEF0011223344556677");
  unsigned char digest[16];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr), 1);
  std::string h;
  for (unsigned char b : digest) h += scframework::core::formatString("%02x", b);
  // Digits are grouped 8-4-4-4-12 in the order of the digest bytes, without the byte swapping of a
  // binary GUID. With braces and hyphens the text has 38 characters, so the cut to 39 below leaves
  // it whole.
  const std::string guid = "{" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
                           "-" + h.substr(20) + "}";
  EXPECT_EQ(std::string(entries[4].name), guid.substr(0, 39));
}

// A known label is shortened before the serial digits are appended, and an unknown one is used as
// it stands. The empty key identifier shows that these names do not depend on it.
TEST_F(ContainerMapTest, TavrinNamesUseTheShortLabelAndTenDigits) {
  FileCard& card = build();
  std::string name;
  card.getContainerName(name, "Retired Key Management Key 7", {});
  EXPECT_EQ(name, "Retired Key Management 7 (0123456789)");
  card.getContainerName(name, "Something Else", {});
  EXPECT_EQ(name, "Something Else (0123456789)");
}

class CMapFileTest : public ContainerMapTest {};

// The file has 32 records of 86 bytes, one per container index: 80 bytes of UTF-16 name, flags, a
// reserved byte and two 16-bit key sizes, first signature, then exchange.
TEST_F(CMapFileTest, RecordsOfTheContextContainers) {
  FileCard& card = build();
  const BYTE key[] = {0x9C};
  ASSERT_EQ(createContainer(m_cardData, 0, AT_ECDSA_P521, 521, 1, "{abc}", key, {}), 0u);
  ASSERT_EQ(createContainer(m_cardData, 2, AT_KEYEXCHANGE, 2048, 1, std::string(39, 'g'), key, {}), 0u);
  ASSERT_EQ(createContainer(m_cardData, 3, AT_SIGNATURE, 2048, 1, "invalid", key, {}), 0u);
  ContainerRecord* invalid = nullptr;
  ASSERT_EQ(getContainerRecord(m_cardData, 3, &invalid), 0u);
  // The pointer leads into the context's own table, so clearing the flags here makes container 3
  // invalid for getCMapFile, and its record must come out as zeros.
  invalid->dwFlags = 0;

  Bytes file;
  ASSERT_EQ(card.getCMapFile(m_cardData, file), 0u);
  ASSERT_EQ(file.size(), 32u * 86u);
  auto record = [&](std::size_t i) { return hex(Bytes(file.begin() + i * 86, file.begin() + (i + 1) * 86)); };
  // Five name characters and 35 zero ones fill the 40 places. The size 521 = 0x0209 is stored as
  // 0902 in the signature field, because the key spec is a signing one.
  EXPECT_EQ(record(0), "7B00610062006300" "7D00" + std::string(35 * 4, '0') + "03" "00" "0902" "0000");
  std::string g;
  for (int i = 0; i < 39; ++i) g += "6700";
  // A name of 39 characters still leaves the last place for the terminator. For the exchange key,
  // 2048 = 0x0800 goes into the second size field as 0008.
  EXPECT_EQ(record(2), g + "0000" "01000000" "0008");
  for (std::size_t i : {1u, 3u, 31u}) EXPECT_EQ(record(i), std::string(172, '0')) << i;

  Bytes unchanged = file;
  EXPECT_EQ(card.updateCMapFile(m_cardData, unchanged), 0u);
  // A length of 87 is not a multiple of the 86-byte record and is refused, whereas an empty file
  // is accepted.
  EXPECT_EQ(card.updateCMapFile(m_cardData, Bytes(87, 0)), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(card.updateCMapFile(m_cardData, {}), 0u);
  EXPECT_EQ(card.getCMapFile(nullptr, file), static_cast<DWORD>(SCARD_E_UNEXPECTED));
  // The failed call with a null context leaves the earlier 2752 bytes in the output.
  EXPECT_EQ(file.size(), 32u * 86u);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
