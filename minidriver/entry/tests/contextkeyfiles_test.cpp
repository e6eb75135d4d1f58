// The container certificate files after CardAcquireContext with the PIV card object over the
// in-process virtual card: the containers that the binding takes from the card object name the
// key files of "mscp", and each holds the certificate as the card stores it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"
#include "platform/pcsc/winscard.h"
#include "scframework/piv/pivservice.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/hostallocator.h"
#include "tests/host/hostcarddata.h"

namespace kelvane::minidriver::testing {
namespace {

constexpr char16_t kReader[] = u"Virtual PCD 00 00";

struct KeyFilesCase {
  const char* preset;
  std::vector<std::string> mscp;
};

const KeyFilesCase kKeyFilesCases[] = {
    // Certificates and keys in 9A, 9C, 9D, 9E; the CA certificate without a key under its label.
    {"tavrin-0242", {"cmapfile", "msroots", "ksc00", "ksc01", "kxc02", "ksc03", "retired "}},
    // No certificate and so no key on the card: no container, no key file.
    {"piv", {"cmapfile"}},
};

class AcquiredKeyFilesTest : public CardObjectFixture, public ::testing::WithParamInterface<KeyFilesCase> {
 protected:
  void SetUp() override {
    CardObjectFixture::SetUp();
    m_previousModule = g_moduleHandle.exchange(reinterpret_cast<HMODULE>(&m_moduleToken));
  }
  void TearDown() override {
    if (m_cardData.pvVendorSpecific != nullptr) {
      EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
    }
    EXPECT_EQ(m_allocator.liveBlocks(), 0u);
    g_moduleHandle.store(m_previousModule);
    CardObjectFixture::TearDown();
  }

  void acquire(const char* preset) {
    scframework::piv::registerPivService();  // the PIV service with its card model
    useSettings({{u"DisableSM", 1}});
    m_pCard = std::make_unique<vcard::VirtualCard>(vcard::preset(preset));
    m_pcsc.addCard(*m_pCard, kReader);
    connect(kReader);
    m_cardData = kelvane::testing::makeCardData(m_context, m_handle);
    ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  }

  std::vector<std::string> mscpNames() {
    std::vector<std::string> names;
    DirectoryEntry* mscp = nullptr;
    if (findContextDirectory(&m_cardData, "mscp", &mscp) != 0) return names;
    for (const FileEntry& file : mscp->files) names.push_back(file.szName);
    return names;
  }

  kelvane::testing::HostAllocator m_allocator;
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
  std::unique_ptr<vcard::VirtualCard> m_pCard;
  CARD_DATA m_cardData{};

 private:
  HMODULE m_previousModule = nullptr;
  int m_moduleToken = 0;
};

TEST_P(AcquiredKeyFilesTest, EveryContainerWithACertificateHasItsKeyFile) {
  acquire(GetParam().preset);
  EXPECT_EQ(mscpNames(), GetParam().mscp);

  // Each container of the context: its file by key spec and index, the card's certificate of its key.
  MinidriverContext* context = contextOf(&m_cardData);
  ASSERT_NE(context, nullptr);
  for (const auto& [index, record] : context->m_containers) {
    SCOPED_TRACE(index);
    ASSERT_EQ(record.keyId.size(), 1u) << "PIV key identifiers are the key reference";
    const bool signature = record.dwKeySpec >= AT_SIGNATURE && record.dwKeySpec <= AT_ECDSA_P521;
    char name[9] = {};
    std::snprintf(name, sizeof(name), "%s%02x", signature ? "ksc" : "kxc", index);
    const std::optional<vcard::Bytes> object = m_pCard->object(vcard::certificateTag(record.keyId[0]));
    ASSERT_TRUE(object.has_value());
    CspBytes* content = nullptr;
    ASSERT_EQ(findContextFile(&m_cardData, "mscp", name, &content, nullptr), 0u) << name;
    EXPECT_EQ(std::vector<BYTE>(content->begin(), content->end()), vcard::certificateContent(*object)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, AcquiredKeyFilesTest, ::testing::ValuesIn(kKeyFilesCases),
                         [](const auto& info) {
                           std::string name = info.param.preset;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace kelvane::minidriver::testing
