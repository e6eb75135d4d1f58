// The file functions of the delivered libraries on the real PC/SC stack: a PIV card of the test's
// own in the second vpcd slot (the stack's card database knows its ATR from the card in the first),
// read and listed through the CARD_DATA table, its APDUs counted by the card itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pcsc/winscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/card/vpcdcard.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/secondslotcard.h"

namespace {

using kelvane::testing::LibraryHost;
using kelvane::testing::connectWhenPresent;

constexpr std::size_t kCMapRecordSize = 86;
constexpr std::size_t kMaxContainers = 32;

// tavrin-0242 whose 9A key has the key-management role and a certificate for key agreement only:
// container 0 is an ECDH key, so its certificate file is kxc00.
vcard::CardState keyAgreementCard() {
  vcard::CardState state = vcard::preset("tavrin-0242");
  vcard::Application& piv = state.applications.at(0);
  piv.keys.at(0x9A).role = 5;
  piv.objects[vcard::certificateTag(0x9A)] = vcard::certificateObject(
      vcard::issueCertificate("Virtual Card Key 9A", piv.keys.at(0x9A).key, 0x19A, "critical,keyAgreement"));
  vcard::updateMakerObjects(piv);
  return state;
}

class FilesOnTheStack : public kelvane::testing::SecondSlotCardTest<> {
 protected:
  void SetUp() override { insertCard(keyAgreementCard()); }

  DWORD read(const char* directory, const char* file, std::vector<BYTE>& content) {
    return kelvane::testing::readCardFile(m_host->cardData(), directory, file, content);
  }
  // The names of the listing, and its size as the function gave it.
  DWORD enumerate(const char* directory, std::vector<std::string>& names, std::string& list) {
    CARD_DATA& d = m_host->cardData();
    LPSTR buffer = nullptr;
    DWORD size = 0;
    const DWORD result = d.pfnCardEnumFiles(&d, const_cast<LPSTR>(directory), &buffer, &size, 0);
    list.assign(buffer != nullptr ? buffer : "", buffer != nullptr ? size : 0);
    if (buffer != nullptr) d.pfnCspFree(buffer);
    names.clear();
    for (std::size_t at = 0; at < list.size() && list[at] != '\0'; at += names.back().size() + 1)
      names.emplace_back(list.c_str() + at);
    return result;
  }

};

TEST_F(FilesOnTheStack, ReadsAndListsTheCardFilesAndServesRepeatsFromTheTable) {
  std::vector<BYTE> cardId;
  EXPECT_EQ(read(nullptr, "cardid", cardId), 0u);
  EXPECT_EQ(cardId.size(), 16u);

  std::vector<std::string> root;
  std::string list;
  ASSERT_EQ(enumerate(nullptr, root, list), 0u);
  EXPECT_EQ(root, (std::vector<std::string>{"cardapps", "cardcf", "cardid"})) << "no directory is listed";
  EXPECT_EQ(list, std::string("cardapps\0cardcf\0cardid\0\0", 24)) << "each name and the list end with a NUL";

  std::vector<std::string> mscp;
  ASSERT_EQ(enumerate("mscp", mscp, list), 0u);
  EXPECT_EQ(mscp, (std::vector<std::string>{"cmapfile", "msroots", "kxc00", "ksc01", "kxc02", "ksc03", "retired "}));

  // One record per possible container; container 0 valid and default, its 256-bit key for exchange.
  std::vector<BYTE> cmap;
  ASSERT_EQ(read("mscp", "cmapfile", cmap), 0u);
  ASSERT_EQ(cmap.size(), kMaxContainers * kCMapRecordSize);
  EXPECT_EQ(cmap[80], 3u) << "bFlags";
  EXPECT_EQ(cmap[82] | cmap[83] << 8, 0) << "wSigKeySizeBits";
  EXPECT_EQ(cmap[84] | cmap[85] << 8, 256) << "wKeyExchangeKeySizeBits";

  // The certificate of container 0 as the card stores it in the 9A container.
  const std::optional<vcard::Bytes> object = m_card->object(vcard::certificateTag(0x9A));
  ASSERT_TRUE(object.has_value());
  const vcard::Bytes certificate = vcard::certificateContent(*object);
  ASSERT_FALSE(certificate.empty());
  std::vector<BYTE> kxc;
  ASSERT_EQ(read("mscp", "kxc00", kxc), 0u);
  EXPECT_EQ(kxc, certificate);

  EXPECT_GT(m_card->apduCount(), 0u) << "the acquisition talked to this card";
  m_card->resetCounters();
  std::vector<BYTE> again;
  ASSERT_EQ(read("mscp", "kxc00", again), 0u);
  EXPECT_EQ(again, certificate);
  EXPECT_EQ(m_card->apduCount(), 0u) << "the second read is served from the file table";
}

}  // namespace
