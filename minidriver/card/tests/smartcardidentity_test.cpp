// The card object's identity and root files: cardid and its single sign-on registration, the
// serial number in the configured format, cardcf from PIV record 2 or from the content, cardapps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "minidriver/card/cardidentity.h"
#include "minidriver/card/tests/support/filecardfixture.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/settings/xmlconfiguration.h"
#include "platform/registry.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"

namespace kelvane::minidriver::testing {
namespace {

// Each test sets up m_files, m_cache or the stored settings, then calls build() to get the card
// under test. State a getter looks up when it runs, such as cached records, can also be changed
// after build().
class CardIdentityTest : public FileCardFixture {
 protected:
  ReaderCache& cached() { return m_cache.reader(kFileReaderName); }
  // EnableSSO is a machine policy.
  void setPolicy(const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    // RegCreateKeyExW opens the key if it already exists, so a test can call this once per table
    // row. A failed ASSERT returns only from this helper, and the calling test carries on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // REG_DWORD data is little-endian and only the low byte is filled, so 1 is stored as 01 00 00
    // 00 and values must stay within 0 to 255.
    const BYTE data[4] = {static_cast<BYTE>(value), 0, 0, 0};
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, data, sizeof(data)), ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(CardIdentityTest, CardIdIsTheIdentifierRightAligned) {
  m_files.serialNumber = bytes("0102030405060708");
  // The EE filler shows that the call replaces the output instead of appending to it.
  Bytes cardId = bytes("EE");
  EXPECT_EQ(build().getCardId(cardId), 0u);
  // The 8-byte number is padded on the left with eight zero bytes to reach 16.
  EXPECT_EQ(hex(cardId), "00000000000000000102030405060708");
  m_files.serialNumber = bytes("00112233445566778899AABBCCDDEEFF");
  std::string guid;
  EXPECT_EQ(build().getCardGuid(guid), 0u);
  // The bytes appear in their given order: the first group is 00112233, not the swapped 33221100
  // of a little-endian GUID structure.
  EXPECT_EQ(guid, "{00112233-4455-6677-8899-aabbccddeeff}");
}

TEST_F(CardIdentityTest, AFailedIdentifierLeavesNoCardId) {
  m_files.serialNumberResult = ServiceResult::AccessDenied;
  FileCard& card = build();
  Bytes cardId = bytes("EE");
  std::string guid = "x";
  EXPECT_EQ(card.getCardId(cardId), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  EXPECT_TRUE(cardId.empty());
  EXPECT_EQ(card.getCardGuid(guid), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  EXPECT_TRUE(guid.empty());
  PCARD_DATA cardData = newCardData();
  // The identifier still fails here, while the card now has an application.
  m_files.content = [] {
    auto content = std::make_unique<CardContent>("card");
    content->addApplication(modelApplication("PIV", kFilePivAid), false);
    return content;
  };
  FileCard& withContent = build();
  EXPECT_EQ(withContent.initializeFileSystem(cardData), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION))
      << "the initialisation stops at cardid";
}

TEST_F(CardIdentityTest, SingleSignOnRegistersTheCardTwicePinFirst) {
  m_files.serialNumber = bytes("00112233445566778899AABBCCDDEEFF");
  const struct {
    const char* name;
    DWORD enableSso;
    bool ssoValid;
    std::vector<std::string> registrations;
  } rows[] = {
      {"SSO on, cache valid",
       1,
       true,
       {"addSsoCardId {00112233-4455-6677-8899-aabbccddeeff} SSO_GLOBAL_PIN",
        "addSsoCardId {00112233-4455-6677-8899-aabbccddeeff} SSO_GLOBAL_BIO_FINGERPRINT"}},
      {"SSO on, no valid SSO cache", 1, false, {}},
      {"SSO off", 0, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The policy is written before useSettings, so the row's value is in the registry when the
    // settings are set up.
    setPolicy(u"EnableSSO", row.enableSso);
    useSettings({{u"DisableSM", 1}});
    m_cache.ssoValid = row.ssoValid;
    FileCard& card = build();
    // Calls recorded while building are dropped, so the comparison covers getCardId alone. It
    // checks order and count as well, so a swapped or repeated registration fails.
    m_cache.calls.clear();
    Bytes cardId;
    EXPECT_EQ(card.getCardId(cardId), 0u);
    EXPECT_EQ(m_cache.callsOf("addSsoCardId"), row.registrations);
  }
}

TEST_F(CardIdentityTest, SerialNumberFormatFromTheConfiguration) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/md_serial_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  // Binary cuts 20 bytes to the last 16, dropping 01020304. PAN keeps 16 digits, so the 10-byte
  // number loses its first byte, 12, and the next, 34. The two-byte number is shorter than the
  // limit and comes back whole.
  const struct {
    const char* name;
    const char* xml;
    const char* number;
    const char* serial;
    int origin;
  } rows[] = {
      {"the service's Binary format: the last 16", "", "0102030405060708090A0B0C0D0E0F1011121314",
       "05060708090A0B0C0D0E0F1011121314", 0},
      {"PAN overrides the service's format", "<Property Name=\"SerialNumberFormat\">PAN</Property>",
       "12345678901234567890", "5678901234567890", 0},
      {"the origin goes to the service", "<Property Name=\"SerialNumberOrigin\">CPLC</Property>", "0102", "0102", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // load() reads it on the next line.
    std::ofstream(folder + "/kelvane.cfg") << "<Settings>" << row.xml << "</Settings>";
    g_settings.reset(new MinidriverSettings(u"Test Card", ConfigurationLoader::getInstance().load({folder})));
    // The service reports Binary in every row, so the PAN result can only come from the
    // configuration.
    m_files.formattedSerialNumber = std::make_pair(bytes(row.number), std::int32_t{kSerialFormatBinary});
    FileCard& card = build();
    m_files.calls.clear();
    Bytes serial = bytes("EE");
    EXPECT_EQ(card.getSerialNumber(serial), 0u);
    EXPECT_EQ(hex(serial), row.serial);
    // Comparing the whole list also proves that one read makes exactly one service call.
    EXPECT_EQ(m_files.calls, std::vector<std::string>{"getFormattedSerialNumber origin=" + std::to_string(row.origin)});
  }
  m_files.formattedSerialNumber = std::make_pair(Bytes{}, std::int32_t{kSerialFormatBinary});
  Bytes serial = bytes("EE");
  EXPECT_EQ(build().getSerialNumber(serial), 0u);
  EXPECT_EQ(hex(serial), "EE") << "an empty number leaves the output";
  std::filesystem::remove_all(folder);
}

TEST_F(CardIdentityTest, CardCfFromPivRecord2) {
  const struct {
    const char* name;
    const char* record;  // cached PIV record 2
    const char* prefix;  // the cardcf starts with it
  } rows[] = {
      {"a 6-byte record", "010203040506", "010203040506"},
      {"an 8-byte record gives its first 6", "0102030405060708", "010203040506"},
      {"a 4-byte record keeps the last two default bytes", "01020304", "01020304"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FileCard& card = build();
    // The record is placed in the cache after build(), and getCardCf picks it up from there.
    cached().data["!EF!02"] = bytes(row.record);
    Bytes cardCf;
    EXPECT_EQ(card.getCardCf(cardCf), 0u);
    ASSERT_EQ(cardCf.size(), 6u);
    // Only the bytes named in the row are compared; for the 4-byte record the last two are left
    // unchecked.
    EXPECT_EQ(hex(cardCf).substr(0, std::string(row.prefix).size()), row.prefix);
  }
  // A record left in the cache would hide that the card has none.
  cached().data.erase("!EF!02");
  vcard::CardState state = m_card.state();
  state.records.erase(2);  // the card has no record 2: 01 and random bytes
  // The state was edited as a copy, so the removal takes effect only once it is set back.
  m_card.setState(state);
  Bytes first;
  Bytes second;
  EXPECT_EQ(build().getCardCf(first), 0u);
  EXPECT_EQ(build().getCardCf(second), 0u);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(second[0], 1);
  // The first byte is fixed at 1, so the difference must come from the other five; a chance match
  // is about one in 2^40.
  EXPECT_NE(first, second) << "random freshness differs from call to call";
}

TEST_F(CardIdentityTest, BaseCardCfHashesTheCertificatesAndTheStateRecord) {
  m_files.content = onePivApplication([](Application& application) {
    // The first certificate carries its value, A1A2. The second has none, only file 0102, so its
    // bytes must be read through the service, which answers C1.
    application.addCertificate(modelCertificate({0x9A}, "a", bytes("A1A2")));
    application.addCertificate(modelCertificate({0x9C}, "c", {}, 0x0102));
  });
  m_files.reads[hex(kFilePivAid) + "/0102"] = {ServiceResult::Success, bytes("C1")};
  script().stateRecord = bytes("0100AB");
  FileCard& card = build();
  Bytes cardCf;
  // The qualified name bypasses any override in FileCard and runs the base version.
  EXPECT_EQ(card.Smartcard::getCardCf(cardCf), 0u);
  // The hash input is the certificate values in order, then the state record: A1A2, C1, 0100AB.
  const std::vector<std::uint8_t> digest =
      scframework::crypto::createHash(scframework::crypto::HASH_SHA256)->digest(bytes("A1A2C10100AB"));
  // Two bytes, 0100, and the first four digest bytes make up the 6-byte result.
  EXPECT_EQ(hex(cardCf), "0100" + hex(Bytes(digest.begin(), digest.begin() + 4)));
  EXPECT_TRUE(m_pService->getCardContent()->applications()[0]->certificates()[1]->getValue().empty())
      << "bytes read for the hash are not kept";
}

TEST_F(CardIdentityTest, CardApps) {
  Bytes cardApps;
  EXPECT_EQ(build().getCardApps(cardApps), 0u);
  // The result is a single 8-byte entry, its last four bytes zero.
  EXPECT_EQ(hex(cardApps), "6D73637000000000");
}

}  // namespace
}  // namespace kelvane::minidriver::testing
