// The card service against the virtual PIV card, through the PC/SC reader over the in-process
// transport.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/pcsc/winscard.h"
#include "scframework/card/icaodata.h"
#include "scframework/card/tests/servicetest.h"
#include "scframework/pace/dg2.h"
#include "scframework/iso7816/scardreader.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::datamodel::PasswordCredential;
using scframework::datamodel::PinAttribute;

const char16_t kReader[] = u"Virtual PCD 00 00";
const char kPivAid[] = "A000000308000010000100";
constexpr std::uint8_t kPin = 1;
// The odd-numbered GET DATA instruction; counting it on the card shows whether a read was answered
// from the cache.
constexpr std::uint8_t kIns_GetDataOdd = 0xCB;

// Gives each test its own card, PC/SC context, connection and service, with the PIV application
// already selected. Members are destroyed in reverse order, so the installed backend goes before
// the transport it refers to, and the transport before the card.
class VirtualCardService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The card must be in the reader before the connect call below can find it under this name.
    m_pcsc.addCard(m_card, kReader);
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context), SCARD_S_SUCCESS);
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectW(m_context, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_handle,
                            &protocol),
              SCARD_S_SUCCESS);
    m_connection = std::make_unique<scframework::iso7816::SCardReader>(m_context, m_handle, nullptr, 1, false);
    m_service = std::make_unique<OpenService>(m_connection.get(), kPivAid, "");
    m_service->setDataCacheCallbacks(m_cache.callbacks());
    PinAttribute attributes;
    attributes.reservedSize = 8;
    attributes.maxSize = 8;
    // The map owns the credential, and pin() fetches it with at(), which throws if this entry is
    // absent.
    m_service->getCredentials()[kPin] = std::make_unique<PasswordCredential>(0, kPin, 0x80, "PIN", false, attributes);
    ASSERT_EQ(m_service->selectApplication(false), ServiceResult::Success);
  }
  // The service goes first because it was built on a raw pointer to the connection, and the
  // connection goes before the card handle it uses.
  void TearDown() override {
    m_service.reset();
    m_connection.reset();
    // Googletest runs TearDown even when an assertion ended SetUp early, hence the checks for
    // handles that were never obtained.
    if (m_handle) SCardDisconnect(m_handle, SCARD_LEAVE_CARD);
    if (m_context) SCardReleaseContext(m_context);
  }

  // The cast relies on SetUp having stored a PasswordCredential under this key. The pointer is
  // borrowed from the map.
  PasswordCredential* pin() { return static_cast<PasswordCredential*>(m_service->getCredentials().at(kPin).get()); }
  // Passes the PIN as its plain characters, without padding; tries receives the number of attempts
  // left after a wrong PIN.
  ServiceResult verify(const std::string& text, std::uint8_t& tries) {
    return m_service->verifyPin(pin(), std::make_unique<scframework::core::ProtectedBuffer>(
                                           std::vector<std::uint8_t>(text.begin(), text.end())),
                                tries);
  }
  std::uint8_t verified() {
    CredentialStatus status{};
    EXPECT_EQ(m_service->getCredentialInfo(kPin, status), ServiceResult::Success);
    return status.verified;
  }

  vcard::VirtualCard m_card{vcard::preset("piv")};
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
  SCARDCONTEXT m_context = 0;
  SCARDHANDLE m_handle = 0;
  std::unique_ptr<scframework::iso7816::SCardReader> m_connection;
  RecordingCache m_cache;
  std::unique_ptr<OpenService> m_service;
};

TEST_F(VirtualCardService, RightPinVerifiesUntilTheStatusIsReset) {
  EXPECT_EQ(verified(), 0);
  std::uint8_t tries = 0;
  EXPECT_EQ(verify("123456", tries), ServiceResult::Success);
  EXPECT_EQ(verified(), 1);
  EXPECT_EQ(m_service->resetPinStatus(pin()), ServiceResult::Success);
  EXPECT_EQ(verified(), 0);
}

TEST_F(VirtualCardService, WrongPinReportsTheTriesLeft) {
  std::uint8_t tries = 0;
  EXPECT_EQ(verify("654321", tries), ServiceResult::WrongPin);
  // The first wrong attempt leaves two, and the status query below must report the same count.
  EXPECT_EQ(tries, 2);
  CredentialStatus status{};
  EXPECT_EQ(m_service->getCredentialInfo(kPin, status), ServiceResult::Success);
  EXPECT_EQ(status.verified, 0);
  EXPECT_EQ(status.triesRemaining, 2);
  // Three digits are reported as a length error, distinct from a wrong PIN.
  EXPECT_EQ(verify("123", tries), ServiceResult::WrongPinLength);
}

TEST_F(VirtualCardService, ChuidReadTwiceCostsOneGetData) {
  // Counting from here keeps commands sent during SetUp out of the result.
  const std::uint64_t before = m_card.apduCount(kIns_GetDataOdd);
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> second;
  ASSERT_EQ(m_service->readDataObject(0x5FC102, first, false, false), ServiceResult::Success);
  ASSERT_EQ(m_service->readDataObject(0x5FC102, second, false, false), ServiceResult::Success);
  EXPECT_EQ(m_card.apduCount(kIns_GetDataOdd) - before, 1u);
  EXPECT_EQ(second, first);
  ASSERT_GT(first.size(), 2u);
  // The data is returned with its outer tag 53, not just the content.
  EXPECT_EQ(first[0], 0x53);
  // The cache key joins the AID and the tag, written as eight hex digits: 0x5FC102 becomes
  // 005FC102.
  EXPECT_EQ(m_cache.entries.count("!" + std::string(kPivAid) + "!DO!005FC102"), 1u);
}

TEST_F(VirtualCardService, PinProtectedObjectStaysOutOfTheCache) {
  m_card.putObject(bytes("5FC109"), bytes("53 05 0102030405"));
  // Marks the tag as protected by a credential, which must keep its data out of the cache even
  // after the PIN has opened it.
  m_service->setCredentialProtectedTags({0x5FC109});
  std::vector<std::uint8_t> data;
  EXPECT_NE(m_service->readDataObject(0x5FC109, data, false, false), ServiceResult::Success) << "needs the PIN";
  std::uint8_t tries = 0;
  ASSERT_EQ(verify("123456", tries), ServiceResult::Success);
  ASSERT_EQ(m_service->readDataObject(0x5FC109, data, false, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(data), "53050102030405");
  EXPECT_TRUE(m_cache.entries.empty());
}

// The travel-document data groups of the card: the zone of DG1 fills the record, and DG2 reaches
// the facial-template reader whole, its one face with the card's ISO/IEC 19794-5 record.
TEST_F(VirtualCardService, IcaoDataGroupsReachTheirReaders) {
  // The new state replaces the card that SetUp selected on, so the application has to be selected
  // again.
  m_card.setState(vcard::preset("pace-icao"));
  ASSERT_EQ(m_service->selectApplication(false), ServiceResult::Success);
  std::vector<std::string> faces;
  // The observer writes to the local list by reference, so it is removed after the read, before
  // the list goes out of scope.
  setDg2ObserverForTesting([&](const scframework::icao::DG2& dg2) {
    ASSERT_NE(dg2.getGroup(), nullptr);
    for (const auto& face : dg2.getGroup()->getTemplates()) {
      faces.push_back(std::to_string(face->getType()) + " " + hexOf(face->getReferenceData()));
    }
  });
  // The three fields start present but empty: the two texts must come back filled, the image
  // unchanged.
  IcaoData data;
  data.documentNumber = "";
  data.surname = "";
  data.facialImage = std::vector<unsigned char>();
  EXPECT_EQ(m_service->readIcaoData(data), ServiceResult::Success);
  setDg2ObserverForTesting(nullptr);
  EXPECT_EQ(data.documentNumber.value_or("-"), "L898902C3");
  EXPECT_EQ(data.surname.value_or("-"), "ERIKSSON");
  // The 19794-5 record of the card's DG2 (its last 50 bytes, the JPEG stub at the end).
  const vcard::Bytes dg2 = m_card.state().files.at(0x0002);
  // Stops here on a shorter file, since the iterator 50 bytes before its end would be invalid.
  ASSERT_GT(dg2.size(), 50u);
  // Comparing with a one-element list also proves that exactly one face arrived, of type 2.
  EXPECT_EQ(faces, std::vector<std::string>{"2 " + hexOf(std::vector<std::uint8_t>(dg2.end() - 50, dg2.end()))});
  EXPECT_TRUE(data.facialImage && data.facialImage->empty()) << "returned as given";
}

}  // namespace
