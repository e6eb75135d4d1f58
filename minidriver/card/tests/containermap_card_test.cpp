// The container map, cmapfile, container certificates and msroots of the card object over the
// in-process virtual card tavrin-0242 with the PIV service's own card model and the recording cache.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "minidriver/card/containermap.h"
#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "platform/certstore.h"
#include "platform/tests/certstorehelpers.h"
#include "platform/pcsc/winscard.h"
#include "scframework/core/textutils.h"
#include "scframework/piv/pivservice.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/hostallocator.h"
#include "tests/host/hostcarddata.h"
#include "minidriver/entry/context/contextlookups.h"

namespace kelvane::minidriver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Follows the numbering of a card's containers from its keys through the saved map in the cache to
// the cmapfile the host reads, and the root certificates both ways. ContainerMapCardTest puts the
// virtual card behind the reader, and each card() call makes a new card object over it, so
// whatever two objects share has come from the card, the cache or the context. RecordingPivService
// stands in where a test needs to see the calls for root changes. KeptIndicesCardTest rewrites
// record 2 to test the numbering that the card itself keeps.
std::string summary(const ContainerMapEntry& e) {
  return scframework::core::formatString("%u %s f=%u spec=%u size=%u pin=%u alt=%u id=%s", e.index, e.name, e.flags,
                                         e.keySpec, e.keySize, e.pinId, e.altPinId,
                                         scframework::core::bytesToHex(e.keyId).c_str());
}

class ContainerMapCardTest : public CardObjectFixture {
 protected:
  // The card must be in the reader before connect, which opens that reader. The base SetUp runs
  // first because the settings and the connection belong to it.
  void SetUp() override {
    CardObjectFixture::SetUp();
    useSettings({{u"DisableSM", 1}});
    scframework::piv::registerPivService();
    m_pcsc.addCard(m_card, kReader);
    connect(kReader);
  }

  std::unique_ptr<TavrinSmartcard> card() {
    auto object = createTavrinSmartcard(m_context, m_handle);
    EXPECT_TRUE(object->isValid());
    return object;
  }

  // Gives one text line for each container, so a failed comparison shows all the fields. With
  // rebuild true the saved map is passed over and the containers are made from the keys again.
  std::vector<std::string> enumerate(TavrinSmartcard& card, bool rebuild = false) {
    std::vector<ContainerMapEntry> entries;
    std::vector<std::string> lines;
    for (const ContainerMapEntry& entry : card.enumerateContainers(entries, rebuild)) lines.push_back(summary(entry));
    return lines;
  }

  kelvane::testing::HostAllocator m_allocator;
  vcard::VirtualCard m_card{vcard::preset("tavrin-0242")};
  vcard::InProcessCards m_pcsc;
  // Built from m_pcsc, so it has to be declared after it. As the last member it is also destroyed
  // first, while the cards it refers to still exist.
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
};

// The PIV service of the card with its root changes recorded instead of sent.
class RecordingPivService : public scframework::piv::PivService {
 public:
  RecordingPivService(scframework::iso7816::ApduStack* connection, const scframework::iso7816::Aid& aid,
                      const scframework::iso7816::Aid& secondAid, std::int32_t cardType, std::vector<std::string>* calls)
      : PivService(connection, aid, secondAid, cardType), m_pCalls(calls) {}

  // The call is only logged and reported as done; it is not passed on to PivService. The flag
  // shows as the word "directory" after the path.
  scframework::card::ServiceResult selectPath(const scframework::datamodel::ObjectPath& path, bool flag) override {
    m_pCalls->push_back("selectPath " + pathText(path) + (flag ? " directory" : ""));
    return scframework::card::ServiceResult::Success;
  }
  // Success is reported although the card still holds the object, so a test can check the order of
  // calls without changing the card.
  scframework::card::ServiceResult deleteObject(std::int32_t objectType,
                                                const scframework::datamodel::ObjectPath& path) override {
    m_pCalls->push_back("deleteObject " + std::to_string(objectType) + " " + pathText(path));
    return scframework::card::ServiceResult::Success;
  }
  scframework::card::ServiceResult importKey(scframework::datamodel::DataObject* object, std::uint8_t,
                                             std::uint32_t) override {
    // The cast gives null for an object that is no X.509 certificate; such an object is logged by
    // its label alone, without trust or category.
    auto* certificate = dynamic_cast<scframework::datamodel::X509CertificateObject*>(object);
    m_pCalls->push_back("importKey " + object->getLabel() + (certificate && certificate->isTrusted() ? " trusted" : "") +
                        (certificate ? " category=" + std::to_string(certificate->getCategory()) : ""));
    return scframework::card::ServiceResult::Success;
  }

 // Each ADF is written in hex with a slash after it, then the id with at least four digits: the
 // ADF A0 00 with id 0x12 gives "A000/0012". It is public so that the tests build their expected
 // lines in the same form.
 static std::string pathText(const scframework::datamodel::ObjectPath& path) {
    std::string text;
    for (const Bytes& adf : path.adfList) text += scframework::core::bytesToHex(adf) + "/";
    return text + scframework::core::formatString("%04X", path.id);
  }

 private:
  // Not owned: the vector belongs to the test and must outlive the service.
  std::vector<std::string>* m_pCalls;
};

// The part in brackets is the first five bytes of the cardid. Flag 1 marks a valid container and 2
// the default one, so the first has 3. The key specs are those of the card module interface: 2 is
// an RSA signature key, 3 and 4 are ECDSA on P-256 and P-384, and 6 is ECDH on P-256. The sizes
// are in bits.
const std::vector<std::string> kContainers = {
    "0 PIV Authentication (4B454C5641) f=3 spec=3 size=256 pin=1 alt=255 id=9A",
    "1 Digital Signature (4B454C5641) f=1 spec=2 size=2048 pin=5 alt=255 id=9C",
    "2 Key Management (4B454C5641) f=1 spec=6 size=256 pin=1 alt=255 id=9D",
    "3 Card Authentication (4B454C5641) f=1 spec=4 size=384 pin=0 alt=255 id=9E",
};

TEST_F(ContainerMapCardTest, ContainersFollowTheKeysAndTheMapIsShared) {
  auto first = card();
  Bytes cardId;
  ASSERT_EQ(first->getCardId(cardId), 0u);
  EXPECT_EQ(scframework::core::bytesToHex(cardId).substr(0, 10), "4B454C5641") << "record 3: KELVANE-...";
  EXPECT_EQ(enumerate(*first), kContainers);
  auto& data = m_cache.reader(kReaderName).data;
  // The first enumeration has to leave its map in the cache, since the steps below read and edit
  // that record.
  ASSERT_EQ(data.count(kContainerMapRecord), 1u);

  // A second card object on the reader takes the saved numbering.
  ContainerMap saved;
  loadContainerMapFromBytes(data.at(kContainerMapRecord), saved);
  // Taking container 3 out makes the saved map differ from what the keys would give. When the
  // second object then lists three containers, it must have used the map and not counted the keys.
  saved.erase(3);
  data[kContainerMapRecord] = saveContainerMapToBytes(saved);
  first.reset();
  auto second = card();
  EXPECT_EQ(enumerate(*second), std::vector<std::string>(kContainers.begin(), kContainers.begin() + 3));
  // A forced rebuild ignores the shortened map and finds all four keys again.
  EXPECT_EQ(enumerate(*second, true), kContainers);
}

TEST_F(ContainerMapCardTest, CMapFileOfTheContextAndTheRootStore) {
  auto object = card();
  CARD_DATA cardData = kelvane::testing::makeCardData(m_context, m_handle);
  // The context record has to exist before createContainer, which is given only the card data and
  // keeps the containers there for getCMapFile to find.
  cardData.pvVendorSpecific = constructContextRecord(&cardData);
  std::vector<ContainerMapEntry> entries;
  for (const ContainerMapEntry& entry : object->enumerateContainers(entries, false))
    ASSERT_EQ(createContainer(&cardData, entry.index, entry.keySpec, entry.keySize, entry.pinId, entry.name, entry.keyId,
                              {}),
              0u);

  Bytes file;
  ASSERT_EQ(object->getCMapFile(&cardData, file), 0u);
  // The file has a fixed size: 32 records, the most containers the card offers, of 86 bytes each.
  // A record is a name of 40 UTF-16 units, a flags byte, a reserved byte and two 16-bit key sizes.
  ASSERT_EQ(file.size(), 32u * 86u);
  // Returns the six bytes after the 80-byte name: flags, reserved, signature size and exchange
  // size, with the sizes little-endian. Record 1 gives 01 00 00 08 00 00, where 00 08 is 0x0800,
  // or 2048 bits for signing, and there is no exchange key.
  auto sizes = [&](std::size_t i) {
    return scframework::core::bytesToHex(Bytes(file.begin() + i * 86 + 80, file.begin() + (i + 1) * 86));
  };
  // P-256 signature 256 (0x0100) in the signature field; RSA 2048; P-256 exchange; P-384 signature.
  EXPECT_EQ(sizes(0), "030000010000");
  EXPECT_EQ(sizes(1), "010000080000");
  EXPECT_EQ(sizes(2), "010000000001");
  EXPECT_EQ(sizes(3), "010080010000");
  // Records without a container stay in the file as zeros, so the index of a container is also its
  // place in the file.
  EXPECT_EQ(sizes(4), "000000000000");
  EXPECT_EQ(scframework::core::bytesToHex(Bytes(file.begin() + 2 * 86, file.begin() + 2 * 86 + 6)), "4B0065007900")
      << "the name widened: K e y";
  // Writing back the same file must be accepted.
  EXPECT_EQ(object->updateCMapFile(&cardData, file), 0u);

  // msroots: the fixture CA in 82's container, the only authority without a key.
  EXPECT_TRUE(object->hasRootCertificates());
  ASSERT_EQ(object->initializeFileSystem(&cardData), 0u);
  CspBytes* content = nullptr;
  // Looks up the entry that initializeFileSystem made. It is there because the card has a root
  // certificate, but the bytes themselves come from getMsRoots.
  ASSERT_EQ(findContextFile(&cardData, "mscp", "msroots", &content, nullptr), 0u);
  EXPECT_TRUE(content->empty()) << "listed without content";
  Bytes store;
  ASSERT_EQ(object->getMsRoots(store), 0u);
  HCERTSTORE roots = nullptr;
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(store.size()), store.data()};
  // Opens the bytes as a binary signed PKCS #7 message and gives back a store with its
  // certificates, which has to be closed after use.
  ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                               CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &roots, nullptr, nullptr));
  std::vector<Bytes> held;
  // Each call frees the context passed to it and returns the next, and null at the end, so nothing
  // is left to free. The encoded bytes are copied because they go with the context.
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(roots, c)) != nullptr;)
    held.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  CertCloseStore(roots, 0);
  EXPECT_EQ(held, std::vector<Bytes>{vcard::caCertificate()});

  char path[] = "/tmp/md_msroots_card_XXXXXX";
  // A second check by another reader: openssl takes the message from a file, and mkstemp fills in
  // the X places with a name not yet in use.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, store.data(), store.size()), static_cast<ssize_t>(store.size()));
  close(fd);
  FILE* pipe = popen((std::string("openssl pkcs7 -inform DER -print_certs -noout -in ") + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> subjects;
  char line[512];
  while (fgets(line, sizeof(line), pipe) != nullptr)
    if (std::string(line).rfind("subject=", 0) == 0) subjects.emplace_back(line);
  // The exit status shows that openssl could read the message. The file is removed only now, as
  // openssl may need it until it ends.
  EXPECT_EQ(pclose(pipe), 0);
  unlink(path);
  EXPECT_EQ(subjects, std::vector<std::string>{"subject=CN = Virtual Card Root CA\n"});

  // The card object goes before the context record that its calls worked on.
  object.reset();
  destroyContextRecord(&cardData, contextOf(&cardData));
}

TEST_F(ContainerMapCardTest, ContainerCertificateIsKeptInTheModel) {
  auto object = card();
  scframework::datamodel::CardContent* content = object->getCardService()->getCardContent();
  scframework::datamodel::X509CertificateObject* model = nullptr;
  for (const auto& entry : content->applications().front()->certificates()) {
    auto* certificate = dynamic_cast<scframework::datamodel::X509CertificateObject*>(entry.get());
    // The model object is found by its id and only borrowed; it belongs to the card content and
    // lives as long as the card object does.
    if (certificate && certificate->getId() == Bytes{0x9D}) model = certificate;
  }
  ASSERT_NE(model, nullptr);
  Bytes certificate;
  ASSERT_EQ(object->getContainerCertificate({0x9D}, certificate), 0u);
  EXPECT_EQ(vcard::certificatePublicKeyInfo(certificate), vcard::publicKeyInfo(vcard::fixtureKey("p256-b")));
  // The call leaves the certificate's bytes in the model object as well as in the output.
  EXPECT_EQ(model->getValue(), certificate);
  // No key has the reference 42, and the answer is a missing container rather than an empty
  // certificate.
  EXPECT_EQ(object->getContainerCertificate({0x42}, certificate), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
}

TEST_F(ContainerMapCardTest, RootChangesReachTheService) {
  std::vector<std::string> calls;
  // Has to be set before card(), because the service is made while the card object is created. The
  // lambda keeps a reference to calls, so every service it makes writes to this one list.
  scframework::card::setPivServiceFactory([&calls](scframework::iso7816::ApduStack* connection,
                                                   const scframework::iso7816::Aid& aid,
                                                   const scframework::iso7816::Aid& secondAid, std::int32_t cardType) {
    return std::unique_ptr<scframework::card::CardService>(
        std::make_unique<RecordingPivService>(connection, aid, secondAid, cardType, &calls));
  });
  auto object = card();
  // Drops what the load itself recorded, so that the list holds only the root changes.
  calls.clear();
  Bytes current;
  ASSERT_EQ(object->getMsRoots(current), 0u);
  const Bytes added = vcard::makeCertificate({"Added Root", vcard::fixtureKey("p384-a"), "", {}, 9, "", true, 0});

  // The new list holds only the added root and the current one only the fixture CA, so the
  // difference is one removal and one addition.
  const Bytes replacement = platform::testing::pkcs7Of({added});

  // The fixture CA goes from its own path, "Added Root" comes as a trusted authority; each after
  // the selection of the application.
  scframework::datamodel::ObjectPath application;
  ASSERT_TRUE(object->getCardService()->getDefaultApplicationPath(application));
  const scframework::datamodel::X509CertificateObject* ca =
      findCertificateObject(object->getCardService()->getCardContent(), vcard::caCertificate());
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(object->updateMsRoots(current, replacement), 0u);
  // The removal comes before the import, and the application is selected again before each of
  // them.
  EXPECT_EQ(calls, (std::vector<std::string>{"selectPath " + RecordingPivService::pathText(application) + " directory",
                                             "deleteObject 3 " + RecordingPivService::pathText(ca->getPath()),
                                             "selectPath " + RecordingPivService::pathText(application) + " directory",
                                             "importKey Added Root trusted category=2"}));

  calls.clear();
  // A new list that is not PKCS #7 is refused before any call is made. If it were read as an empty
  // list, the update would remove every root.
  EXPECT_EQ(object->updateMsRoots(current, {0x01}), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  // Unlike the update, a delete with an unreadable list counts as having nothing to remove and
  // succeeds.
  EXPECT_EQ(object->deleteMsRoots({0x01}), 0u);
  EXPECT_TRUE(calls.empty());
}

// The PIV service takes no authority certificate: the card object reports its refusal and the
// card keeps what it holds.
TEST_F(ContainerMapCardTest, RootChangesReportThePivServicesRefusal) {
  auto object = card();
  Bytes current;
  ASSERT_EQ(object->getMsRoots(current), 0u);
  const Bytes added = vcard::makeCertificate({"Added Root", vcard::fixtureKey("p384-a"), "", {}, 9, "", true, 0});
  // Counts the PUT DATA (DB) and UPDATE BINARY (D6) commands sent so far. Loading may have written
  // too, so the later check compares with this number and not with zero.
  const std::uint64_t writes = m_card.apduCount(0xDB) + m_card.apduCount(0xD6);
  const DWORD unsupported = static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(object->updateMsRoots(current, platform::testing::pkcs7Of({added})), unsupported);
  // With an empty current list there is no root to remove, so this refusal comes from the import
  // alone.
  EXPECT_EQ(object->updateMsRoots({}, platform::testing::pkcs7Of({added})), unsupported);
  EXPECT_EQ(object->deleteMsRoots(current), unsupported);
  EXPECT_EQ(m_card.apduCount(0xDB) + m_card.apduCount(0xD6), writes) << "nothing written";
  EXPECT_EQ(m_card.object(vcard::certificateTag(0x82)), vcard::certificateObject(vcard::caCertificate()));
}

// The indices the card keeps after record 2's stamp, with its keys' references in index order.
class KeptIndicesCardTest : public ContainerMapCardTest {
 protected:
  // Changes one record in a copy of the whole state and puts it back, so the keys and certificates
  // stay as they were. Call it before card(), since the numbering is taken from the record by the
  // new object.
  void setRecord2(const std::string& hexRecord) {
    vcard::CardState state = m_card.state();
    state.records[2] = vcard::fromHex(hexRecord);
    m_card.setState(state);
  }
  // Writes each container as index=key/spec with a star on the default one, so "0=9A/3*" is key 9A
  // at index 0 with key spec 3.
  std::string numbering(TavrinSmartcard& object) {
    std::vector<ContainerMapEntry> entries;
    std::string text;
    for (const ContainerMapEntry& entry : object.enumerateContainers(entries, false))
      text += scframework::core::formatString("%s%u=%s/%u%s", text.empty() ? "" : " ", entry.index,
                                              scframework::core::bytesToHex(entry.keyId).c_str(), entry.keySpec,
                                              (entry.flags & CONTAINER_MAP_DEFAULT_CONTAINER) != 0 ? "*" : "");
    return text;
  }
};

// The keys the list names take their indices, the others the running index past those; a list
// that does not parse, or an entry of a key the card does not hold or an index no container has,
// leaves the running index.
TEST_F(KeptIndicesCardTest, TheCardsListNumbersTheContainers) {
  // The numbering without a list: keys in the card's order from 0, and the first one the default.
  const std::string today = "0=9A/3* 1=9C/2 2=9D/6 3=9E/4";
  const std::string stamp = "01 11 22 33 44 55 66 77 ";
  // A list is the tag C1, a length, the version 01 and three bytes for each key: reference, index
  // and key spec. In C1 07 01 9D 01 00 9C 02 00 the length 7 is 1 + 2 * 3; 9D takes 1 and 9C takes
  // 2, so 9A and 9E fill the free 0 and 3. Spec 00 keeps the one that follows from the key, and
  // the top bit marks the default: 82 is spec 2 as default. Where a list numbers a key but marks
  // no default, no container has the star.
  const struct {
    const char* name;
    std::string record;
    std::string expected;
  } rows[] = {
      {"no list: the six-byte stamp", "01 00 00 00 00 00", today},
      {"no list after an eight-byte stamp", "01 00 00 00 00 00 00 00", today},
      {"9D at 1, 9C at 2", stamp + "C1 07 01 9D 01 00 9C 02 00", "0=9A/3 1=9D/6 2=9C/2 3=9E/4"},
      {"9A at 3: the others from 0", stamp + "C1 04 01 9A 03 00", "0=9C/2 1=9D/6 2=9E/4 3=9A/3"},
      {"9E at 5, a gap before it", stamp + "C1 04 01 9E 05 00", "0=9A/3 1=9C/2 2=9D/6 5=9E/4"},
      {"the key specs the containers were made with", stamp + "C1 07 01 9C 01 01 9D 02 03",
       "0=9A/3 1=9C/1 2=9D/3 3=9E/4"},
      {"the default container", stamp + "C1 07 01 9C 01 82 9A 00 00", "0=9A/3 1=9C/2* 2=9D/6 3=9E/4"},
      {"a key spec past the last", stamp + "C1 04 01 9D 00 09", today},
      {"bytes after the list", stamp + "C1 04 01 9A 03 00 FF FF", "0=9C/2 1=9D/6 2=9E/4 3=9A/3"},
      {"a key not on the card keeps no index", stamp + "C1 07 01 1A 01 00 9E 00 00", "0=9E/4 1=9A/3 2=9C/2 3=9D/6"},
      {"an index no container has", stamp + "C1 04 01 9A FF 00", today},
      {"another version", stamp + "C1 04 02 9D 00 00", today},
      {"another tag", stamp + "C2 04 01 9D 00 00", today},
      {"cut short", stamp + "C1 07 01 9D 00 00", today},
      {"a reference twice", stamp + "C1 07 01 9D 00 00 9D 01 00", today},
      {"an index twice", stamp + "C1 07 01 9D 00 00 9A 00 00", today},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    setRecord2(row.record);
    // Without this the map saved by the row before would be taken, and the new record might not
    // decide the result.
    m_cache.reader(kReaderName).data.clear();
    auto object = card();
    EXPECT_EQ(numbering(*object), row.expected);
    // The saved map gives the next card object the same.
    auto next = card();
    // The cache is not cleared between the two objects, so the second meets the map saved by the
    // first. It must keep the gaps, key specs and default mark too.
    EXPECT_EQ(numbering(*next), row.expected);
  }
}

// A map saved in the account's cache by a process that numbered the card without its list (9C
// at 1 where the card keeps 9D there) is no map of this card: it goes, and the card's numbering
// is saved in its place. A saved map of a card without a list is taken as before.
TEST_F(KeptIndicesCardTest, ASavedMapThatPutsAKeptKeyElsewhereIsDropped) {
  {
    auto object = card();
    EXPECT_EQ(numbering(*object), "0=9A/3* 1=9C/2 2=9D/6 3=9E/4");
  }
  // A copy and not a reference, because the cache it comes from is cleared below.
  const Bytes runningMap = m_cache.reader(kReaderName).data.at(kContainerMapRecord);
  // The list puts 9D at 1 and 9C at 2, while the saved map has them the other way round.
  setRecord2("01 11 22 33 44 55 66 77 C1 07 01 9D 01 00 9C 02 00");
  m_cache.reader(kReaderName).data.clear();
  // Only the old map goes back into the cache, so it is the one saved record the next object can
  // find.
  m_cache.reader(kReaderName).data[kContainerMapRecord] = runningMap;
  {
    auto object = card();
    EXPECT_EQ(numbering(*object), "0=9A/3 1=9D/6 2=9C/2 3=9E/4");
    EXPECT_NE(m_cache.reader(kReaderName).data.at(kContainerMapRecord), runningMap);
  }
  // Without a list the saved map stands, whatever order the card gives its keys in.
  setRecord2("01 00 00 00 00 00");
  ContainerMap saved;
  loadContainerMapFromBytes(runningMap, saved);
  // Swaps only the key references, so the key specs stay at their indices. Counting the keys again
  // would give 1=9C/2 and 2=9D/6; the expected 1=9D/2 and 2=9C/6 can come only from the saved map.
  std::swap(saved.at(1).keyId, saved.at(2).keyId);
  m_cache.reader(kReaderName).data.clear();
  m_cache.reader(kReaderName).data[kContainerMapRecord] = saveContainerMapToBytes(saved);
  auto object = card();
  EXPECT_EQ(numbering(*object), "0=9A/3* 1=9D/2 2=9C/6 3=9E/4");
}

}  // namespace
}  // namespace kelvane::minidriver::testing
