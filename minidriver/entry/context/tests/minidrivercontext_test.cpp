/*
 * Exercises the record that hangs behind a CARD_DATA: its containers, key agreements, PIN flags
 * and links, and a small table of directories and files. The ContextTest fixture builds a record
 * in counted host memory, stores it in pvVendorSpecific, and after the test destroys it and checks
 * that no block is left. Between those two points the tests call the md functions with the
 * CARD_DATA and read the result back through other md functions or straight from the record. Where
 * an operation must change nothing, the record is written out as text before and after and the two
 * texts are compared. The failure test repeats an operation while making a later host allocation
 * fail each time, and the dump tests add a log folder and read the lines back.
 */
#include "minidriver/entry/context/minidrivercontext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "scframework/core/textutils.h"
#include "tests/host/hostallocator.h"
#include "tests/host/hostcarddata.h"

namespace {

namespace md = kelvane::minidriver;
using kelvane::testing::HostAllocator;
using kelvane::testing::makeCardData;
using Bytes = std::vector<BYTE>;

// The SCARD codes are signed LONG values with the top bit set, while the functions answer DWORD.
// The cast keeps the bits and avoids comparing signed with unsigned in the expectations.
constexpr DWORD code(LONG value) { return static_cast<DWORD>(value); }
const DWORD kOk = 0;
const DWORD kUnexpected = code(SCARD_E_UNEXPECTED);
const DWORD kInvalidParameter = code(SCARD_E_INVALID_PARAMETER);
const DWORD kNoMemory = code(SCARD_E_NO_MEMORY);
const DWORD kNoKeyContainer = code(SCARD_E_NO_KEY_CONTAINER);
const DWORD kDirNotFound = code(SCARD_E_DIR_NOT_FOUND);
const DWORD kFileNotFound = code(SCARD_E_FILE_NOT_FOUND);
const DWORD kFileExists = code(ERROR_FILE_EXISTS);

// The length comes from the string_view, so no terminating NUL is included: bytes("key") has 3
// bytes.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Everything the record holds, written out, so that two states compare byte for byte.
std::string snapshot(const md::MinidriverContext& context) {
  std::ostringstream out;
  // The length goes in front of the bytes so that neighbouring fields cannot run together: a key
  // id {1} before a public key {2,3} reads differently from {1,2} before {3}.
  auto put = [&out](const auto& range) {
    out << range.size() << ':';
    for (BYTE b : range) out << static_cast<int>(b) << ',';
    out << ';';
  };
  out << context.m_hSCardCtx << '|' << context.m_hScard << '|' << context.m_strReaderName << '|'
      << int(context.m_bChallengeState) << '|';
  // The eight slots are indexed by PIN id. Without int() a BYTE would be streamed as a character
  // instead of a number.
  for (int i = 0; i < 8; ++i) out << int(context.m_abAuthenticated[i]) << ',' << context.m_adwLinkedPin[i] << ',';
  for (const auto& [index, c] : context.m_containers) {
    // The name is written at the full size of its field, so bytes behind the terminating NUL count
    // as part of the state too.
    out << "C" << int(index) << '=' << std::string(c.szName, sizeof(c.szName)) << c.dwFlags << ',' << c.dwKeySize
        << ',' << c.dwKeySpec << ',' << int(c.bPinId) << ',' << int(c.bAlternatePinId) << ','
        << int(c.bUserConsent) << ',' << int(c.bSecureMessaging) << ',' << c.dwFixedMechanism << ',';
    put(c.keyId);
    put(c.publicKey);
  }
  for (const auto& [index, a] : context.m_agreements) {
    out << "A" << int(index) << '=' << a.dwSecretLength << ',';
    put(a.secret);
  }
  // A std::function rather than auto, because the lambda calls itself for nested directories and
  // needs a name it can capture by reference.
  std::function<void(const md::DirectoryEntry&)> putDirectory = [&](const md::DirectoryEntry& d) {
    out << "D" << std::string(d.szName, sizeof(d.szName)) << d.dwAccessCondition << '{';
    for (const md::FileEntry& f : d.files) {
      out << "F" << std::string(f.szName, sizeof(f.szName)) << f.dwAccessCondition << ',';
      put(f.content);
    }
    for (const md::DirectoryEntry& sub : d.directories) putDirectory(sub);
    out << '}';
  };
  putDirectory(context.m_root);
  return out.str();
}

// A record in host memory behind a CARD_DATA; at the end nothing of the host's memory is left.
class ContextTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this function. GoogleTest then skips the test body but still runs
  // TearDown.
  void SetUp() override {
    m_cardData = makeCardData(0x11, 0x22);
    md::MinidriverContext* context = md::constructContextRecord(&m_cardData);
    ASSERT_NE(context, nullptr);
    // The fixture stores the record itself. contextOf, and with it the md functions that take a
    // CARD_DATA, looks for it here.
    m_cardData.pvVendorSpecific = context;
  }
  // The counters are read after the record is gone, so anything still alive then is a leak. Some
  // tests call this in mid-run as well, which applies the same check to each of their rows.
  void TearDown() override {
    md::destroyContextRecord(&m_cardData, context());
    m_cardData.pvVendorSpecific = nullptr;
    EXPECT_EQ(m_host.liveBlocks(), 0u);
    EXPECT_EQ(m_host.liveBytes(), 0u);
    EXPECT_EQ(m_host.badFrees(), 0u);
  }
  // Looked up anew on each call, because tests that call TearDown and SetUp themselves get another
  // record.
  md::MinidriverContext* context() { return md::contextOf(&m_cardData); }
  PCARD_DATA cd() { return &m_cardData; }
  // Gives the stored record, not a copy: what a test writes through it is what the md functions
  // read next. For an absent index the expectation fails and the result is null.
  md::ContainerRecord* record(BYTE index) {
    md::ContainerRecord* r = nullptr;
    EXPECT_EQ(md::getContainerRecord(cd(), index, &r), kOk);
    return r;
  }

  // Its counters show what the record does with host memory. failCall(n) makes the n-th allocation
  // after that call fail, and failNothing ends this.
  HostAllocator m_host;
  CARD_DATA m_cardData{};
};

// Stands in for the card object and reports its own destruction through a flag owned by the test.
// The flag has to outlive the record, as the destructor writes to it.
struct CardObjectProbe {
  explicit CardObjectProbe(bool* deleted) : m_pbDeleted(deleted) {}
  ~CardObjectProbe() { *m_pbDeleted = true; }
  bool* m_pbDeleted;
};

TEST_F(ContextTest, ConstructedEmptyInHostMemory) {
  md::MinidriverContext* c = context();
  // One block of exactly the record's size: its maps, lists and strings must not take host memory
  // of their own until something is put into them.
  EXPECT_EQ(m_host.liveBlocks(), 1u);
  EXPECT_EQ(m_host.liveBytes(), sizeof(md::MinidriverContext));
  EXPECT_EQ(c->m_hSCardCtx, 0u);
  EXPECT_EQ(c->m_hScard, 0u);
  EXPECT_TRUE(c->m_strReaderName.empty());
  EXPECT_EQ(md::getContextState(cd()), 0);
  EXPECT_FALSE(md::isAnyPinAuthenticated(cd()));
  EXPECT_TRUE(c->m_containers.empty());
  EXPECT_TRUE(c->m_agreements.empty());
  EXPECT_STREQ(c->m_root.szName, "");
  EXPECT_TRUE(c->m_root.files.empty() && c->m_root.directories.empty());
  EXPECT_FALSE(c->m_pCard);
  EXPECT_EQ(md::getContextParentWindow(cd()), nullptr);
  EXPECT_TRUE(md::hasContextFileTable(cd()));
}

TEST_F(ContextTest, FilledRecordGoesBackToTheHost) {
  bool cardDeleted = false;
  {
    PCARD_DATA p = cd();
    // Longer than a string can keep inside itself, so the name takes a host block that has to be
    // given back as well.
    context()->m_strReaderName = "Virtual PCD 00 00 with a name longer than the short-string buffer";
    for (BYTE i = 0; i < 10; ++i) {
      ASSERT_EQ(md::createContainer(p, i, AT_ECDSA_P256, 256, 1, "{0f3c2a55-1111-2222-3333-444455556666}",
                                    bytes("key"), {}),
                kOk);
    }
    // Replaces the 1024 zero bytes that createContainer stored for the empty public key, so the
    // old buffer's release is covered too.
    ASSERT_EQ(md::setContainerPublicKey(p, 3, Bytes(91, 4)), kOk);
    BYTE index = 0;
    ASSERT_EQ(md::addDhAgreement(p, index, Bytes(48, 0xAB), 32), kOk);
    ASSERT_EQ(md::addContextDirectory(p, "mscp", UserCreateDeleteDirAc), kOk);
    ASSERT_EQ(md::addContextFile(p, "", "cardid", EveryoneReadAdminWriteAc, Bytes(16, 1)), kOk);
    ASSERT_EQ(md::addContextFile(p, "mscp", "cmapfile", EveryoneReadUserWriteAc, Bytes(860, 2)), kOk);
    // Added empty and filled on the next line, so the content is replaced after creation instead
    // of being set with it.
    ASSERT_EQ(md::addContextFile(p, "mscp", "kxc00", EveryoneReadUserWriteAc, {}), kOk);
    ASSERT_EQ(md::setContextFileContent(p, "mscp", "kxc00", Bytes(1200, 3)), kOk);
    // The probe comes from plain new and is not part of the host's block count. That destroying
    // the record deletes it is seen from cardDeleted.
    context()->m_pCard.reset(new CardObjectProbe(&cardDeleted));
  }
  // Proves that the strings, containers and files really live in host memory. Without this, the
  // final count of 0 could be reached by a record that allocates elsewhere.
  EXPECT_GT(m_host.liveBlocks(), 20u);
  // Destroyed inside the test, because cardDeleted and the counters have to be checked while the
  // test's locals still exist.
  md::destroyContextRecord(cd(), context());
  m_cardData.pvVendorSpecific = nullptr;
  EXPECT_TRUE(cardDeleted);
  EXPECT_EQ(m_host.liveBlocks(), 0u);
  // Recreated so that TearDown finds a record again.
  m_cardData.pvVendorSpecific = md::constructContextRecord(cd());
}

// Three ways to get no record: the host's allocation fails, the host gives no allocation function,
// or there is no CARD_DATA. In each case the answer is nullptr and, as TearDown confirms, no block
// stays behind.
TEST_F(ContextTest, RecordNeedsHostMemory) {
  CARD_DATA cardData = makeCardData();
  m_host.failCall(1);
  EXPECT_EQ(md::constructContextRecord(&cardData), nullptr);
  cardData.pfnCspAlloc = nullptr;
  EXPECT_EQ(md::constructContextRecord(&cardData), nullptr);
  EXPECT_EQ(md::constructContextRecord(nullptr), nullptr);
}

// The edge cases of the record, one row each on a fresh record.
TEST_F(ContextTest, EdgeCases) {
  struct Row {
    const char* name;
    std::function<void(PCARD_DATA)> check;
  };
  // Reads the flags afresh each time, since re-creating a container may change them.
  auto flags = [this](BYTE index) { return record(index)->dwFlags; };
  const Row rows[] = {
      {"first container flags 3, second 1, re-created first keeps 1",
       [&](PCARD_DATA p) {
         // Flags 3 are the valid bit 1 plus the default bit 2. The default bit goes to a container
         // created while no other exists, so index 1 gets just 1, and re-creating index 0 beside
         // index 1 gives 1 as well.
         ASSERT_EQ(md::createContainer(p, 0, AT_KEYEXCHANGE, 2048, 1, "a", bytes("k0"), {}), kOk);
         EXPECT_EQ(flags(0), 3u);
         ASSERT_EQ(md::createContainer(p, 1, AT_SIGNATURE, 2048, 1, "b", bytes("k1"), {}), kOk);
         EXPECT_EQ(flags(1), 1u);
         ASSERT_EQ(md::createContainer(p, 0, AT_KEYEXCHANGE, 3072, 1, "c", bytes("k2"), {}), kOk);
         EXPECT_EQ(flags(0), 1u);
         EXPECT_EQ(record(0)->dwKeySize, 3072u);
         EXPECT_STREQ(record(0)->szName, "c");
         EXPECT_EQ(context()->m_containers.size(), 2u);
       }},
      {"re-creating the only container keeps flags 3",
       [&](PCARD_DATA p) {
         ASSERT_EQ(md::createContainer(p, 4, AT_KEYEXCHANGE, 2048, 1, "a", {}, {}), kOk);
         // With no other container in the map, re-creating index 4 counts as creating the first
         // one again, so the default bit stays.
         ASSERT_EQ(md::createContainer(p, 4, AT_KEYEXCHANGE, 2048, 1, "a", {}, {}), kOk);
         EXPECT_EQ(flags(4), 3u);
       }},
      {"empty public key is 1024 zero bytes and no public key until one is set",
       [&](PCARD_DATA p) {
         // An empty key given at creation is stored as 1024 zero bytes, and hasContainerPublicKey
         // has to see that this is not a key. Setting an empty key later is different: it leaves
         // the field with no bytes at all.
         ASSERT_EQ(md::createContainer(p, 2, AT_ECDSA_P384, 384, 1, "a", bytes("k"), {}), kOk);
         EXPECT_EQ(record(2)->publicKey, md::CspBytes(1024, 0, context()->allocator()));
         EXPECT_FALSE(md::hasContainerPublicKey(p, 2));
         ASSERT_EQ(md::setContainerPublicKey(p, 2, Bytes{0x04, 0x01}), kOk);
         EXPECT_TRUE(md::hasContainerPublicKey(p, 2));
         ASSERT_EQ(md::setContainerPublicKey(p, 2, {}), kOk);
         EXPECT_TRUE(record(2)->publicKey.empty());
         EXPECT_FALSE(md::hasContainerPublicKey(p, 2));
       }},
      {"an empty container (key size 0) has no public key",
       [&](PCARD_DATA p) {
         // Key size 0 marks the container as empty and outweighs the two bytes of public key that
         // are passed along with it.
         ASSERT_EQ(md::createContainer(p, 2, AT_ECDSA_P384, 0, 1, "a", bytes("k"), Bytes{0x04, 0x01}), kOk);
         EXPECT_FALSE(md::hasContainerPublicKey(p, 2));
       }},
      {"empty key id keeps the old one",
       [&](PCARD_DATA p) {
         ASSERT_EQ(md::createContainer(p, 1, AT_SIGNATURE, 2048, 1, "a", bytes("old"), {}), kOk);
         // An empty key id is accepted with success but changes nothing, so a caller cannot use it
         // to clear the id.
         EXPECT_EQ(md::setContainerKeyId(p, 1, {}), kOk);
         Bytes keyId;
         EXPECT_EQ(md::getContainerKeyId(p, 1, keyId), kOk);
         EXPECT_EQ(keyId, bytes("old"));
         EXPECT_EQ(md::setContainerKeyId(p, 1, bytes("new")), kOk);
         EXPECT_EQ(md::getContainerKeyId(p, 1, keyId), kOk);
         EXPECT_EQ(keyId, bytes("new"));
       }},
      {"removing an absent root file answers 0",
       [&](PCARD_DATA p) {
         ASSERT_EQ(md::addContextFile(p, "", "cardcf", EveryoneReadUserWriteAc, {}), kOk);
         // Success although the file was not there; the size check shows that its neighbour was
         // not taken instead. An unknown directory, by contrast, is an error.
         EXPECT_EQ(md::removeContextFile(p, "", "cardid"), kOk);
         EXPECT_EQ(context()->m_root.files.size(), 1u);
         EXPECT_EQ(md::removeContextFile(p, "nodir", "cardid"), kDirNotFound);
       }},
      {"a 2-character name finds only a 2-character entry",
       [&](PCARD_DATA p) {
         ASSERT_EQ(md::addContextFile(p, "", "cardid", EveryoneReadAdminWriteAc, bytes("id")), kOk);
         // "ca" and "c" are beginnings of "cardid". A comparison over the length of the requested
         // name would find the file, so both lengths have to agree.
         EXPECT_EQ(md::findContextFile(p, "", "ca", nullptr, nullptr), kFileNotFound);
         EXPECT_EQ(md::findContextFile(p, "", "c", nullptr, nullptr), kFileNotFound);
         ASSERT_EQ(md::addContextFile(p, "", "ca", UserReadWriteAc, bytes("two")), kOk);
         // Receives a pointer to the content inside the table, not a copy of it. Both output
         // arguments of findContextFile may also be null, as in the calls above.
         md::CspBytes* content = nullptr;
         DWORD condition = 0;
         EXPECT_EQ(md::findContextFile(p, "", "ca", &content, &condition), kOk);
         ASSERT_NE(content, nullptr);
         EXPECT_EQ(Bytes(content->begin(), content->end()), bytes("two"));
         EXPECT_EQ(condition, static_cast<DWORD>(UserReadWriteAc));
       }},
      {"deleting \"c\" leaves \"cardid\" in place",
       [&](PCARD_DATA p) {
         ASSERT_EQ(md::addContextFile(p, "", "cardid", EveryoneReadAdminWriteAc, bytes("id")), kOk);
         // Answers success like any removal of an absent root file, so only the look-up on the
         // next line proves that "cardid" was spared.
         EXPECT_EQ(md::removeContextFile(p, "", "c"), kOk);
         EXPECT_EQ(md::findContextFile(p, "", "cardid", nullptr, nullptr), kOk);
         ASSERT_EQ(md::addContextDirectory(p, "mscp", UserCreateDeleteDirAc), kOk);
         EXPECT_EQ(md::removeContextDirectory(p, "m"), kDirNotFound);
         EXPECT_EQ(md::findContextDirectory(p, "mscp", nullptr), kOk);
       }},
      {"a 12-character name finds its 8-character entry",
       [&](PCARD_DATA p) {
         // Names are cut to 8 characters both when stored and when looked up. "abcdefghWXYZ"
         // therefore finds this entry too, the 7-character "abcdefg" does not, and adding
         // "abcdefgh" collides with it.
         ASSERT_EQ(md::addContextFile(p, "", "abcdefghijkl", EveryoneReadUserWriteAc, bytes("x")), kOk);
         EXPECT_STREQ(context()->m_root.files.at(0).szName, "abcdefgh");
         EXPECT_EQ(md::findContextFile(p, "", "abcdefghijkl", nullptr, nullptr), kOk);
         EXPECT_EQ(md::findContextFile(p, "", "abcdefghWXYZ", nullptr, nullptr), kOk);
         EXPECT_EQ(md::findContextFile(p, "", "abcdefg", nullptr, nullptr), kFileNotFound);
         EXPECT_EQ(md::addContextFile(p, "", "abcdefgh", EveryoneReadUserWriteAc, {}), kFileExists);
       }},
      {"pair 1 and 3, then clearing 3 clears both and the link",
       [&](PCARD_DATA p) {
         // Sets both PINs and links them to each other. Clearing one later clears the other and
         // dissolves the link from both ends.
         md::setPinPairAuthenticated(p, 1, 3, 1);
         EXPECT_TRUE(md::isPinAuthenticated(p, 3));
         EXPECT_TRUE(md::isPinAuthenticated(p, 1));
         DWORD linked = 0;
         EXPECT_TRUE(md::getLinkedPin(p, 1, linked));
         EXPECT_EQ(linked, 3u);
         md::setPinAuthenticated(p, 3, 0);
         EXPECT_FALSE(md::isPinAuthenticated(p, 1));
         EXPECT_FALSE(md::isPinAuthenticated(p, 3));
         // A failed look-up also resets the output to 0, so a caller does not keep the 3 from
         // before.
         EXPECT_FALSE(md::getLinkedPin(p, 1, linked));
         EXPECT_FALSE(md::getLinkedPin(p, 3, linked));
         EXPECT_EQ(linked, 0u);
       }},
      {"PIN ids 0 and 8 change nothing",
       [&](PCARD_DATA p) {
         // Gives the record something to lose: the calls below pair the invalid ids with PIN id 2
         // and value 0, which would clear this flag if only the other id were ignored.
         md::setPinAuthenticated(p, 2, 1);
         const std::string before = snapshot(*context());
         // The ids just outside the valid range 1 to 7. Slot 0 exists in the arrays but belongs to
         // no PIN.
         for (DWORD pinId : {0u, 8u}) {
           md::setPinAuthenticated(p, pinId, 1);
           md::setPinAuthenticated(p, pinId, 0);
           md::setPinPairAuthenticated(p, pinId, 2, 0);
           md::setPinPairAuthenticated(p, 2, pinId, 0);
         }
         EXPECT_EQ(snapshot(*context()), before);
         EXPECT_FALSE(md::isPinAuthenticated(p, 0));
         EXPECT_FALSE(md::isPinAuthenticated(p, 8));
       }},
      {"agreements get 1 and 2; after removing 1 the next is not 2",
       [&](PCARD_DATA p) {
         // Index 0 on input asks for a new index, and the chosen one comes back in the same
         // variable.
         BYTE first = 0, second = 0, third = 0;
         ASSERT_EQ(md::addDhAgreement(p, first, Bytes(32, 1), 32), kOk);
         ASSERT_EQ(md::addDhAgreement(p, second, Bytes(32, 2), 32), kOk);
         EXPECT_EQ(first, 1);
         EXPECT_EQ(second, 2);
         ASSERT_EQ(md::removeDhAgreement(p, 1), kOk);
         ASSERT_EQ(md::addDhAgreement(p, third, Bytes(32, 3), 32), kOk);
         // Only a collision with the live agreement 2 is ruled out here; whether index 1 is used
         // again is left open.
         EXPECT_NE(third, 2);
         Bytes secret;
         DWORD length = 0;
         ASSERT_EQ(md::getDhAgreement(p, 2, secret, length), kOk);
         EXPECT_EQ(secret, Bytes(32, 2));
         // Asks for an index with no agreement. If the third one was given the freed 1, that index
         // is live again and 7 is asked instead.
         EXPECT_EQ(md::getDhAgreement(p, 1 == third ? 7 : 1, secret, length), kInvalidParameter);
       }},
      {"guidToString of an unset GUID is empty",
       [&](PCARD_DATA) {
         GUID guid{0x0A1B2C3D, 0x4E5F, 0x0607, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
         // The flag says whether the GUID was set. With false the text is empty although the
         // structure is filled.
         EXPECT_EQ(md::guidToString(guid, false), "");
         EXPECT_EQ(md::guidToString(std::optional<GUID>()), "");
         EXPECT_EQ(md::guidToString(guid, true), "{0a1b2c3d-4e5f-0607-8091-a2b3c4d5e6f7}");
         // 38 characters: 32 hexadecimal digits, 4 hyphens and 2 braces.
         EXPECT_EQ(md::guidToString(std::optional<GUID>(guid)).size(), 38u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Ends the previous row's record with all the leak checks and starts a new one, so rows do not
    // depend on each other. A leak is reported under the trace of the row after the one that
    // caused it.
    TearDown();
    SetUp();
    row.check(cd());
  }
}

// Every operation without a CARD_DATA and without a record answers its listed failure.
TEST_F(ContextTest, OperationsWithoutRecord) {
  // Has the host's functions but a null pvVendorSpecific, so code that checks only the CARD_DATA
  // pointer would go on to use a record that is not there.
  CARD_DATA noRecord = makeCardData();
  // Compared after the loop: without a record, none of the operations may even ask the host for
  // memory.
  const std::size_t callsBefore = m_host.calls();
  // Both elements need the same type for the braced list, hence the cast on nullptr.
  for (PCARD_DATA p : {static_cast<PCARD_DATA>(nullptr), &noRecord}) {
    SCOPED_TRACE(p == nullptr ? "NULL CARD_DATA" : "no record");
    EXPECT_FALSE(md::enterContext(p));
    md::leaveContext(p);
    md::setContextState(p, 1);
    EXPECT_EQ(md::getContextState(p), 0);
    md::setContextParentWindow(p, reinterpret_cast<HWND>(0x1234));
    EXPECT_EQ(md::getContextParentWindow(p), nullptr);
    md::setPinAuthenticated(p, 1, 1);
    md::setPinPairAuthenticated(p, 1, 2, 1);
    EXPECT_FALSE(md::isPinAuthenticated(p, 1, 2));
    EXPECT_FALSE(md::isAnyPinAuthenticated(p));
    EXPECT_FALSE(md::isUserOrAdminAuthenticated(p));
    // Starts at 9 so that the 0 afterwards can only come from the call.
    DWORD linked = 9;
    EXPECT_FALSE(md::getLinkedPin(p, 1, linked));
    EXPECT_EQ(linked, 0u);

    EXPECT_EQ(md::createContainer(p, 0, AT_SIGNATURE, 2048, 1, "a", {}, {}), kUnexpected);
    EXPECT_EQ(md::removeContainer(p, 0), kUnexpected);
    md::ContainerRecord* r = nullptr;
    BYTE index = 0;
    EXPECT_EQ(md::findContainerByKeyId(p, bytes("k"), &index, &r), kUnexpected);
    EXPECT_EQ(md::getContainerRecord(p, 0, &r), kUnexpected);
    Bytes keyId{1, 2};
    // The functions that read a key id, summary or key spec answer "no key container" here, where
    // the other container functions answer "unexpected". The output is emptied even so.
    EXPECT_EQ(md::getContainerKeyId(p, 0, keyId), kNoKeyContainer);
    EXPECT_TRUE(keyId.empty());
    keyId = {1};
    std::string name = "kept";
    bool empty = false;
    // On failure the three outputs behave differently: the key id is emptied, the name keeps its
    // old text, and the empty flag turns true.
    EXPECT_EQ(md::getContainerSummary(p, 0, keyId, name, empty), kNoKeyContainer);
    EXPECT_TRUE(keyId.empty());
    EXPECT_EQ(name, "kept");
    EXPECT_TRUE(empty);
    DWORD keySize = 0, keySpec = 7, mechanism = 0;
    bool isRsa = false, isExchange = false;
    BYTE pinId = 0, altPinId = 0, consent = 0, sm = 0;
    Bytes publicKey;
    EXPECT_EQ(md::getContainerDetails(p, 0, keySize, isRsa, isExchange, keySpec, pinId, altPinId, consent, sm,
                                      mechanism, publicKey),
              kUnexpected);
    EXPECT_EQ(md::getContainerKeySpec(p, 0, keySpec), kNoKeyContainer);
    EXPECT_EQ(keySpec, 0u);
    EXPECT_FALSE(md::hasContainerPublicKey(p, 0));
    EXPECT_EQ(md::setContainerKeyId(p, 0, bytes("k")), kUnexpected);
    EXPECT_EQ(md::setContainerPublicKey(p, 0, bytes("k")), kUnexpected);

    EXPECT_EQ(md::addDhAgreement(p, index, bytes("s"), 1), kUnexpected);
    Bytes secret;
    DWORD length = 0;
    EXPECT_EQ(md::getDhAgreement(p, 1, secret, length), kUnexpected);
    EXPECT_EQ(md::removeDhAgreement(p, 1), kUnexpected);

    EXPECT_FALSE(md::hasContextFileTable(p));
    // The file table has its own answer for an absent record: "invalid parameter" instead of the
    // "unexpected" of the container and agreement calls.
    EXPECT_EQ(md::addContextDirectory(p, "mscp", 1), kInvalidParameter);
    EXPECT_EQ(md::addContextFile(p, "", "cardid", 1, {}), kInvalidParameter);
    EXPECT_EQ(md::removeContextDirectory(p, "mscp"), kInvalidParameter);
    EXPECT_EQ(md::removeContextFile(p, "", "cardid"), kInvalidParameter);
    EXPECT_EQ(md::findContextDirectory(p, "mscp", nullptr), kInvalidParameter);
    EXPECT_EQ(md::findContextFile(p, "", "cardid", nullptr, nullptr), kInvalidParameter);
    EXPECT_EQ(md::setContextFileContent(p, "", "cardid", {}), kInvalidParameter);
    md::dumpContext(p);
  }
  EXPECT_EQ(m_host.calls(), callsBefore);
}

TEST_F(ContextTest, StateParentWindowAndLock) {
  md::setContextState(cd(), 1);
  EXPECT_EQ(md::getContextState(cd()), 1);
  HWND window = reinterpret_cast<HWND>(0x5678);
  md::setContextParentWindow(cd(), window);
  EXPECT_EQ(md::getContextParentWindow(cd()), window);

  // The test sets up the lock itself, as entering it needs an initialised section. It also has to
  // delete it before TearDown gives back the memory the section lies in.
  InitializeCriticalSection(&context()->m_csLock);
  EXPECT_TRUE(md::enterContext(cd()));
  // A lock that is not recursive would block here. Each successful enter needs its own leave,
  // hence the two calls below.
  EXPECT_TRUE(md::enterContext(cd()));  // recursive for its owner
  md::leaveContext(cd());
  md::leaveContext(cd());
  DeleteCriticalSection(&context()->m_csLock);
}

TEST_F(ContextTest, PinRoles) {
  struct Row {
    const char* name;
    std::function<void(PCARD_DATA)> set;
    // The two ids are the arguments of isPinAuthenticated, which is true if either one counts as
    // authenticated. kNoPinId stands for no second id.
    DWORD pinId, otherPinId;
    bool authenticated, any, userOrAdmin;
  };
  const DWORD none = md::kNoPinId;
  // The last three values of a row are the answers for its ids, for any PIN at all, and for user
  // or administrator (PIN ids 1 and 2). PIN id 5 therefore gives true for "any" and false for
  // "user or administrator". "All" given as a second id is not expanded: PIN 5 is set and still
  // the test for 4 with 0xFFFFFFFF is false.
  const Row rows[] = {
      {"nothing set", [](PCARD_DATA) {}, 1, none, false, false, false},
      {"user", [](PCARD_DATA p) { md::setPinAuthenticated(p, 1, 1); }, 1, none, true, true, true},
      {"admin", [](PCARD_DATA p) { md::setPinAuthenticated(p, 2, 1); }, 2, none, true, true, true},
      {"id 5 through the second id", [](PCARD_DATA p) { md::setPinAuthenticated(p, 5, 1); }, 4, 5, true, true,
       false},
      {"second id 'all' is not tested", [](PCARD_DATA p) { md::setPinAuthenticated(p, 5, 1); }, 4, 0xFFFFFFFF,
       false, true, false},
      {"user linked to 4, only 4 set",
       [](PCARD_DATA p) {
         md::setPinPairAuthenticated(p, 1, 4, 1);
         // Written directly, since clearing through setPinAuthenticated would clear 4 and the link
         // as well. PIN 1 still counts as authenticated, through its partner 4.
         md::contextOf(p)->m_abAuthenticated[1] = 0;
       },
       1, none, true, true, true},
      {"all clears flags and links",
       [](PCARD_DATA p) {
         md::setPinPairAuthenticated(p, 1, 4, 1);
         // The value 1 is ignored: "all" clears whatever value comes with it. 0xFF here and
         // 0xFFFFFFFF in the next row both mean all.
         md::setPinAuthenticated(p, 0xFF, 1);
       },
       1, 4, false, false, false},
      {"pair with 'all' clears",
       [](PCARD_DATA p) {
         md::setPinAuthenticated(p, 3, 1);
         md::setPinPairAuthenticated(p, 0xFFFFFFFF, 2, 1);
       },
       3, none, false, false, false},
      {"pair with value 0 clears both and links nothing",
       [](PCARD_DATA p) {
         md::setPinAuthenticated(p, 6, 1);
         // PIN 6 was set and 7 was not. Value 0 clears the pair whatever the state before, and
         // must not leave a link behind.
         md::setPinPairAuthenticated(p, 6, 7, 0);
       },
       6, 7, false, false, false},
      {"setting a linked id sets its partner",
       [](PCARD_DATA p) {
         md::setPinPairAuthenticated(p, 2, 6, 1);
         // Dissolves the link just made, so the pairing on the next line has to build it again
         // before the last call can reach PIN 2 through PIN 6.
         md::setPinAuthenticated(p, 2, 0);
         md::setPinPairAuthenticated(p, 2, 6, 1);
         md::setPinAuthenticated(p, 6, 1);
       },
       2, none, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears flags and links left by the previous row, which here share one record.
    md::setPinAuthenticated(cd(), md::kAllPinIds, 0);
    row.set(cd());
    EXPECT_EQ(md::isPinAuthenticated(cd(), row.pinId, row.otherPinId), row.authenticated);
    EXPECT_EQ(md::isAnyPinAuthenticated(cd()), row.any);
    EXPECT_EQ(md::isUserOrAdminAuthenticated(cd()), row.userOrAdmin);
  }
}

TEST_F(ContextTest, ContainerDetailsByKeySpec) {
  struct Row {
    DWORD keySpec;
    bool isRsa, isExchange;
  };
  // The two flags follow from the key spec alone: AT_KEYEXCHANGE and AT_SIGNATURE are RSA, the
  // AT_ECDH entries and AT_KEYEXCHANGE are for exchange, and the AT_ECDSA entries are neither.
  const Row rows[] = {{AT_KEYEXCHANGE, true, true},  {AT_SIGNATURE, true, false}, {AT_ECDSA_P256, false, false},
                      {AT_ECDSA_P384, false, false}, {AT_ECDSA_P521, false, false}, {AT_ECDHE_P256, false, true},
                      {AT_ECDHE_P384, false, true},  {AT_ECDHE_P521, false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.keySpec);
    // Index 9 is created over itself in each round, so no value from the earlier key spec may
    // survive.
    ASSERT_EQ(md::createContainer(cd(), 9, row.keySpec, 256, 3, "n", bytes("id"), Bytes{4, 5}), kOk);
    // createContainer has no parameter for these three, so they are written into the record
    // directly and must come back through getContainerDetails.
    record(9)->bAlternatePinId = 4;
    record(9)->bUserConsent = 1;
    record(9)->dwFixedMechanism = 36;
    DWORD keySize = 0, keySpec = 0, mechanism = 0;
    // Starts each flag at the opposite of the expected value, so an output the function forgets to
    // write makes the row fail. The 9 in sm serves the same purpose against the expected 0.
    bool isRsa = !row.isRsa, isExchange = !row.isExchange;
    BYTE pinId = 0, altPinId = 0, consent = 0, sm = 9;
    Bytes publicKey;
    ASSERT_EQ(md::getContainerDetails(cd(), 9, keySize, isRsa, isExchange, keySpec, pinId, altPinId, consent, sm,
                                      mechanism, publicKey),
              kOk);
    EXPECT_EQ(isRsa, row.isRsa);
    EXPECT_EQ(isExchange, row.isExchange);
    EXPECT_EQ(keySpec, row.keySpec);
    EXPECT_EQ(keySize, 256u);
    EXPECT_EQ(pinId, 3);
    EXPECT_EQ(altPinId, 4);
    EXPECT_EQ(consent, 1);
    EXPECT_EQ(sm, 0);
    EXPECT_EQ(mechanism, 36u);
    EXPECT_EQ(publicKey, (Bytes{4, 5}));
    DWORD spec = 0;
    EXPECT_EQ(md::getContainerKeySpec(cd(), 9, spec), kOk);
    EXPECT_EQ(spec, row.keySpec);
  }
  // An emptied public key is not copied out.
  ASSERT_EQ(md::setContainerPublicKey(cd(), 9, {}), kOk);
  DWORD keySize = 0, keySpec = 0, mechanism = 0;
  bool isRsa = false, isExchange = false;
  BYTE pinId = 0, altPinId = 0, consent = 0, sm = 0;
  // For an emptied key the function leaves the caller's buffer alone, so the 7 has to be there
  // afterwards. Callers cannot take an unchanged buffer for the container's key.
  Bytes publicKey{7};
  ASSERT_EQ(md::getContainerDetails(cd(), 9, keySize, isRsa, isExchange, keySpec, pinId, altPinId, consent, sm,
                                    mechanism, publicKey),
            kOk);
  EXPECT_EQ(publicKey, Bytes{7});
  // Index 8 was never created; with a record present, the answer is "no key container" and not
  // "unexpected".
  EXPECT_EQ(md::getContainerDetails(cd(), 8, keySize, isRsa, isExchange, keySpec, pinId, altPinId, consent, sm,
                                    mechanism, publicKey),
            kNoKeyContainer);
}

TEST_F(ContextTest, ContainerNamesAndSummary) {
  // 45 characters for a field of 40. The stored name is cut to 39, which leaves the last place for
  // the NUL.
  const std::string longName(45, 'g');
  ASSERT_EQ(md::createContainer(cd(), 1, AT_SIGNATURE, 0, 1, longName, bytes("id"), {}), kOk);
  EXPECT_EQ(std::string(record(1)->szName), std::string(39, 'g'));
  EXPECT_EQ(record(1)->szName[39], '\0');
  // 0xFF is the value of a container with no alternate PIN. 0 would not do to tell that apart from
  // a field left at zero.
  EXPECT_EQ(record(1)->bAlternatePinId, 0xFF);

  Bytes keyId;
  std::string name;
  bool empty = false;
  ASSERT_EQ(md::getContainerSummary(cd(), 1, keyId, name, empty), kOk);
  EXPECT_EQ(keyId, bytes("id"));
  EXPECT_EQ(name, std::string(39, 'g'));
  // True because the key size is 0, although the container has a name and a key id.
  EXPECT_TRUE(empty);

  // A name field with no NUL in its 40 characters reads as no name.
  std::memset(record(1)->szName, 'h', sizeof(record(1)->szName));
  record(1)->dwKeySize = 2048;
  name = "old";
  // The old text in name is replaced by an empty one, so a field without a NUL is neither read
  // beyond its end nor passed over in silence.
  ASSERT_EQ(md::getContainerSummary(cd(), 1, keyId, name, empty), kOk);
  EXPECT_EQ(name, "");
  EXPECT_FALSE(empty);

  EXPECT_EQ(md::removeContainer(cd(), 1), kOk);
  // Removing a container a second time is an error, unlike removing an absent root file.
  EXPECT_EQ(md::removeContainer(cd(), 1), kNoKeyContainer);
  md::ContainerRecord* r = nullptr;
  EXPECT_EQ(md::getContainerRecord(cd(), 1, &r), kNoKeyContainer);
  EXPECT_EQ(md::setContainerKeyId(cd(), 1, bytes("x")), kNoKeyContainer);
  EXPECT_EQ(md::setContainerPublicKey(cd(), 1, bytes("x")), kNoKeyContainer);
}

TEST_F(ContextTest, FindContainerByKeyId) {
  ASSERT_EQ(md::createContainer(cd(), 2, AT_SIGNATURE, 2048, 1, "a", bytes("key"), {}), kOk);
  // Same key id as index 2, so the search has two candidates and the lower index has to win.
  ASSERT_EQ(md::createContainer(cd(), 5, AT_SIGNATURE, 2048, 1, "b", bytes("key"), {}), kOk);
  // Begins with "key" but is longer. It must not be found for "key", nor may "ke" find one of the
  // others.
  ASSERT_EQ(md::createContainer(cd(), 7, AT_SIGNATURE, 2048, 1, "c", bytes("keys"), {}), kOk);
  md::ContainerRecord* found = nullptr;
  BYTE index = 0;
  ASSERT_EQ(md::findContainerByKeyId(cd(), bytes("key"), &index, &found), kOk);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(found, record(2));
  // A container without the valid bit is passed over.
  record(2)->dwFlags = 0;
  ASSERT_EQ(md::findContainerByKeyId(cd(), bytes("key"), &index, &found), kOk);
  EXPECT_EQ(index, 5);
  // Same bytes and same length only.
  EXPECT_EQ(md::findContainerByKeyId(cd(), bytes("ke"), &index, &found), kNoKeyContainer);
  // The index output may be null. The record output may not, which the last call of this test
  // shows.
  ASSERT_EQ(md::findContainerByKeyId(cd(), bytes("keys"), nullptr, &found), kOk);
  EXPECT_EQ(found, record(7));
  EXPECT_EQ(md::findContainerByKeyId(cd(), bytes("key"), &index, nullptr), kUnexpected);
}

TEST_F(ContextTest, AgreementReplacedUnderItsIndex) {
  BYTE index = 0;
  ASSERT_EQ(md::addDhAgreement(cd(), index, Bytes(48, 1), 32), kOk);
  ASSERT_EQ(index, 1);
  // index is still 1 from the first call. A value other than 0 names the agreement to replace, so
  // the map keeps one entry.
  ASSERT_EQ(md::addDhAgreement(cd(), index, Bytes(64, 2), 66), kOk);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(context()->m_agreements.size(), 1u);
  Bytes secret;
  DWORD length = 0;
  ASSERT_EQ(md::getDhAgreement(cd(), 1, secret, length), kOk);
  EXPECT_EQ(secret, Bytes(64, 2));
  // The secret length is kept as given and not derived from the bytes: 66 is stored beside a
  // secret of 64 bytes.
  EXPECT_EQ(length, 66u);
  EXPECT_EQ(md::removeDhAgreement(cd(), 1), kOk);
  EXPECT_EQ(md::removeDhAgreement(cd(), 1), kInvalidParameter);
}

TEST_F(ContextTest, AgreementIndicesRunOut) {
  // The index is a BYTE and 0 means "choose one", which leaves 1 to 255. On an empty map they are
  // handed out in order.
  for (int i = 1; i <= 255; ++i) {
    BYTE index = 0;
    ASSERT_EQ(md::addDhAgreement(cd(), index, Bytes(1, 1), 1), kOk);
    ASSERT_EQ(index, i);
  }
  BYTE index = 0;
  const std::string before = snapshot(*context());
  // Running out of indices gives the same code as running out of memory, and the record stays as
  // it was.
  EXPECT_EQ(md::addDhAgreement(cd(), index, Bytes(1, 1), 1), kNoMemory);
  EXPECT_EQ(snapshot(*context()), before);
  ASSERT_EQ(md::removeDhAgreement(cd(), 17), kOk);
  ASSERT_EQ(md::addDhAgreement(cd(), index, Bytes(1, 1), 1), kOk);
  // 17 is the only free index, so the search has to come back to gaps instead of just counting on
  // from the last one.
  EXPECT_EQ(index, 17);
}

TEST_F(ContextTest, FileTable) {
  PCARD_DATA p = cd();
  // An empty directory name means the root in the file calls, so it cannot name a new directory.
  EXPECT_EQ(md::addContextDirectory(p, "", UserCreateDeleteDirAc), kInvalidParameter);
  ASSERT_EQ(md::addContextDirectory(p, "mscp", UserCreateDeleteDirAc), kOk);
  // Adding a directory that exists succeeds but keeps the first access condition. Adding a file
  // that exists fails, as shown further down.
  ASSERT_EQ(md::addContextDirectory(p, "mscp", AdminCreateDeleteDirAc), kOk);
  ASSERT_EQ(context()->m_root.directories.size(), 1u);
  EXPECT_EQ(context()->m_root.directories[0].dwAccessCondition, static_cast<DWORD>(UserCreateDeleteDirAc));
  ASSERT_EQ(md::addContextDirectory(p, "second", AdminCreateDeleteDirAc), kOk);
  ASSERT_EQ(md::addContextDirectory(p, "third", AdminCreateDeleteDirAc), kOk);

  EXPECT_EQ(md::addContextFile(p, "", "", EveryoneReadUserWriteAc, {}), kInvalidParameter);
  // The explicit length is needed to get the NUL into the string_view. The name ends at that NUL
  // and is therefore empty, which is refused.
  EXPECT_EQ(md::addContextFile(p, "", std::string_view("\0x", 2), EveryoneReadUserWriteAc, {}), kInvalidParameter);
  EXPECT_EQ(md::addContextFile(p, "absent", "f", EveryoneReadUserWriteAc, {}), kDirNotFound);
  ASSERT_EQ(md::addContextFile(p, "mscp", "cmapfile", EveryoneReadUserWriteAc, bytes("map")), kOk);
  ASSERT_EQ(md::addContextFile(p, "mscp", "kxc00", EveryoneReadUserWriteAc, {}), kOk);
  EXPECT_EQ(md::addContextFile(p, "mscp", "cmapfile", EveryoneReadUserWriteAc, {}), kFileExists);
  EXPECT_TRUE(context()->m_root.files.empty());
  // Files of one directory are not seen from another.
  EXPECT_EQ(md::findContextFile(p, "", "cmapfile", nullptr, nullptr), kFileNotFound);
  EXPECT_EQ(md::findContextFile(p, "second", "cmapfile", nullptr, nullptr), kFileNotFound);
  EXPECT_EQ(md::findContextFile(p, "absent", "cmapfile", nullptr, nullptr), kDirNotFound);
  EXPECT_EQ(md::findContextFile(p, "mscp", "", nullptr, nullptr), kInvalidParameter);

  md::CspBytes* content = nullptr;
  ASSERT_EQ(md::findContextFile(p, "mscp", "kxc00", &content, nullptr), kOk);
  EXPECT_TRUE(content->empty());
  md::CspBytes* stored = nullptr;
  // The fourth argument receives the address of the content inside the table, the same one
  // findContextFile gives.
  ASSERT_EQ(md::setContextFileContent(p, "mscp", "kxc00", bytes("cert"), &stored), kOk);
  ASSERT_EQ(md::findContextFile(p, "mscp", "kxc00", &content, nullptr), kOk);
  EXPECT_EQ(stored, content);
  EXPECT_EQ(Bytes(content->begin(), content->end()), bytes("cert"));
  ASSERT_EQ(md::setContextFileContent(p, "mscp", "kxc00", {}), kOk);
  // content was fetched before this replacement and is read again without a new look-up: setting
  // new bytes fills the existing vector, so the pointer stays good.
  EXPECT_TRUE(content->empty());
  EXPECT_EQ(md::setContextFileContent(p, "mscp", "kxc01", {}), kFileNotFound);
  EXPECT_EQ(md::setContextFileContent(p, "nodir", "kxc00", {}), kDirNotFound);

  md::DirectoryEntry* directory = nullptr;
  ASSERT_EQ(md::findContextDirectory(p, "mscp", &directory), kOk);
  EXPECT_EQ(directory->files.size(), 2u);
  EXPECT_EQ(md::findContextDirectory(p, "", &directory), kInvalidParameter);
  // Directory names are compared as a whole as well, so a beginning of "mscp" finds nothing.
  EXPECT_EQ(md::findContextDirectory(p, "msc", &directory), kDirNotFound);

  EXPECT_EQ(md::removeContextFile(p, "mscp", "kxc00"), kOk);
  EXPECT_EQ(md::findContextFile(p, "mscp", "kxc00", nullptr, nullptr), kFileNotFound);
  EXPECT_EQ(md::removeContextFile(p, "mscp", ""), kInvalidParameter);

  // Removing a directory takes its files and keeps the order of the others.
  EXPECT_EQ(md::removeContextDirectory(p, "mscp"), kOk);
  // A second removal of the same directory is an error.
  EXPECT_EQ(md::removeContextDirectory(p, "mscp"), kDirNotFound);
  EXPECT_EQ(md::removeContextDirectory(p, ""), kInvalidParameter);
  ASSERT_EQ(context()->m_root.directories.size(), 2u);
  EXPECT_STREQ(context()->m_root.directories[0].szName, "second");
  EXPECT_STREQ(context()->m_root.directories[1].szName, "third");
}

TEST(ContextNameTest, WholeNameCutToEight) {
  struct Row {
    const char* stored;
    std::string_view requested;
    bool matches;
  };
  // Only the requested name is cut, to 8 characters or at its first NUL. "abcdefghijkl" becomes
  // "abcdefgh" and matches, and "ab\0cd" becomes "ab". "cardidx" has 7 characters, stays whole and
  // does not match "cardid". Case counts, and two empty names are equal.
  const Row rows[] = {
      {"cardid", "cardid", true},      {"cardid", "c", false},          {"cardid", "cardi", false},
      {"cardid", "cardidx", false},    {"ca", "ca", true},              {"ca", "cardid", false},
      {"kxc00", "kxc00", true},        {"kxc00", "kxc0", false},        {"abcdefgh", "abcdefghijkl", true},
      {"abcdefgh", "abcdefg", false},  {"", "", true},                  {"cardid", "CARDID", false},
      {"ab", std::string_view("ab\0cd", 5), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.stored) + " / " + std::string(row.requested));
    EXPECT_EQ(md::contextNameMatches(row.stored, row.requested), row.matches);
  }
  // A null stored name matches nothing and is not read.
  EXPECT_FALSE(md::contextNameMatches(nullptr, "a"));
}

// A host allocation failing at any point of an operation leaves the record as it was.
TEST_F(ContextTest, AllocationFailureLeavesTheTableAsItWas) {
  struct Row {
    const char* name;
    std::function<DWORD(PCARD_DATA)> run;
  };
  // Large enough that each place storing it needs a host block of its own.
  const Bytes big(300, 0x5A);
  const Row rows[] = {
      {"addContextFile to the root", [&](PCARD_DATA p) { return md::addContextFile(p, "", "new", 1, big); }},
      {"addContextFile to a directory",
       [&](PCARD_DATA p) { return md::addContextFile(p, "mscp", "kxc02", 1, big); }},
      {"addContextDirectory", [&](PCARD_DATA p) { return md::addContextDirectory(p, "newdir", 1); }},
      {"createContainer at a new index",
       [&](PCARD_DATA p) { return md::createContainer(p, 9, AT_ECDSA_P256, 256, 1, "n", bytes("id9"), big); }},
      {"createContainer over an index",
       [&](PCARD_DATA p) { return md::createContainer(p, 1, AT_ECDSA_P256, 256, 1, "n", bytes("id9"), {}); }},
      {"setContainerKeyId", [&](PCARD_DATA p) { return md::setContainerKeyId(p, 1, big); }},
      {"setContainerPublicKey", [&](PCARD_DATA p) { return md::setContainerPublicKey(p, 1, big); }},
      {"setContextFileContent", [&](PCARD_DATA p) { return md::setContextFileContent(p, "mscp", "kxc00", big); }},
      {"addDhAgreement", [&](PCARD_DATA p) {
         BYTE index = 0;
         return md::addDhAgreement(p, index, big, 32);
       }},
      {"addDhAgreement over an index", [&](PCARD_DATA p) {
         // Names the agreement that fill created, so this row covers a failure while a stored
         // secret is being replaced.
         BYTE index = 1;
         return md::addDhAgreement(p, index, big, 32);
       }},
  };
  // Puts neighbours beside the entries the rows work on: two files in each place, two containers
  // and one agreement. An operation that moves or loses one of them on failure then shows in the
  // snapshot.
  auto fill = [this](PCARD_DATA p) {
    ASSERT_EQ(md::addContextDirectory(p, "mscp", 1), kOk);
    ASSERT_EQ(md::addContextFile(p, "", "cardid", 3, Bytes(16, 1)), kOk);
    ASSERT_EQ(md::addContextFile(p, "", "cardcf", 1, Bytes(6, 2)), kOk);
    ASSERT_EQ(md::addContextFile(p, "mscp", "kxc00", 1, Bytes(20, 3)), kOk);
    ASSERT_EQ(md::addContextFile(p, "mscp", "kxc01", 1, Bytes(20, 4)), kOk);
    ASSERT_EQ(md::createContainer(p, 0, AT_KEYEXCHANGE, 2048, 1, "c0", bytes("id0"), {}), kOk);
    ASSERT_EQ(md::createContainer(p, 1, AT_SIGNATURE, 2048, 1, "c1", bytes("id1"), Bytes{1, 2, 3}), kOk);
    BYTE index = 0;
    ASSERT_EQ(md::addDhAgreement(p, index, Bytes(16, 9), 16), kOk);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t failedRuns = 0;
    // Has no end condition of its own. Round n lets n - 1 allocations succeed and fails the next.
    // If an operation makes three, rounds 1 to 3 fail and round 4 runs through and breaks out.
    for (std::size_t call = 1;; ++call) {
      TearDown();
      SetUp();
      fill(cd());
      const std::string before = snapshot(*context());
      const std::size_t liveBefore = m_host.liveBlocks();
      const std::size_t failuresBefore = m_host.failures();
      // Armed after fill and the snapshot, so that the count starts with the operation's own first
      // allocation.
      m_host.failCall(call);
      DWORD result = row.run(cd());
      // Asks the allocator whether the failure was reached. Judging by the result would let an
      // operation that swallows a failed allocation pass as a success.
      const bool failed = m_host.failures() != failuresBefore;
      // Disarmed before anything else happens, so a failure not yet reached cannot hit the next
      // round's SetUp.
      m_host.failNothing();
      if (!failed) {
        EXPECT_EQ(result, kOk) << "call " << call;
        break;
      }
      ++failedRuns;
      EXPECT_EQ(result, kNoMemory) << "call " << call;
      EXPECT_EQ(snapshot(*context()), before) << "call " << call;
      // Unchanged contents are not enough: blocks obtained before the failing one have to be given
      // back too.
      EXPECT_EQ(m_host.liveBlocks(), liveBefore) << "call " << call;
      // Stops the loop if an operation keeps failing. ASSERT is needed here, since EXPECT would
      // let it go on for ever.
      ASSERT_LT(call, 20u);
    }
    // At least one failure must have occurred, or the row would have proved nothing about host
    // memory.
    EXPECT_GE(failedRuns, 1u);
  }
}

// Adds a temporary folder and a logger writing into it, on top of the record from the base
// fixture.
class ContextDumpTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    // A writable array, because mkdtemp replaces the six X characters in place with the name it
    // has created.
    char folder[] = "/tmp/ctxdumpXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    g_logger.reset(new FileLogger(scframework::core::toWide(m_folder).c_str(), nullptr, 4));
  }
  void TearDown() override {
    // The global logger goes first, before the folder it writes to is removed. The base class then
    // checks the host memory.
    g_logger.reset();
    std::filesystem::remove_all(m_folder);
    ContextTest::TearDown();
  }
  // Reads every file in the folder while the logger still exists, so the dumped lines must have
  // reached the disk by then. Files come in no fixed order, which does not matter as long as there
  // is one.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }
  std::string m_folder;
};

TEST_F(ContextDumpTest, DumpListsContainersDirectoriesAndRootFiles) {
  PCARD_DATA p = cd();
  ASSERT_EQ(md::createContainer(p, 0, AT_KEYEXCHANGE, 2048, 1, "{aa}", bytes("a"), {}), kOk);
  // Created second and with key size 0, so its line shows flags 0x01 and Empty 1, beside 0x03 and
  // 0 for the first container.
  ASSERT_EQ(md::createContainer(p, 3, AT_SIGNATURE, 0, 1, "{bb}", bytes("b"), {}), kOk);
  ASSERT_EQ(md::addContextDirectory(p, "mscp", 1), kOk);
  ASSERT_EQ(md::addContextFile(p, "mscp", "cmapfile", 1, {}), kOk);
  ASSERT_EQ(md::addContextFile(p, "mscp", "kxc00", 1, {}), kOk);
  // Lies in the root, so it appears under the files list, while the two files of "mscp" are
  // indented below their directory.
  ASSERT_EQ(md::addContextFile(p, "", "cardid", 3, {}), kOk);
  md::dumpContext(p);
  // The whole log has to match, so an extra line, another order or a different number of tabs
  // fails the test.
  const std::vector<std::string> expected = {
      "\tContainer Map:",
      "\t\t0\t{aa} (flags : 0x03, Empty : 0)",
      "\t\t3\t{bb} (flags : 0x01, Empty : 1)",
      "\tDir List:",
      "\t\tmscp",
      "\t\t\tcmapfile",
      "\t\t\tkxc00",
      "\tFiles List:",
      "\t\tcardid",
  };
  EXPECT_EQ(logLines(), expected);
}

}  // namespace
