// Card content loading over described cards: the reads and their order, the builder chosen by
// the applet version, the failure exits, the interface flag, the key-pair map and the search of a
// free key slot.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scframework/card/tests/cardtest.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/tests/profiletest.h"
#include "scframework/piv/tests/virtualpivcard.h"

namespace scframework::piv {
namespace {

using card::testing::bytes;
using testing::CardInputs;
using testing::ProfileService;

// Runs two loads on one service and compares the recorded object reads by exact list, so a
// reordered, repeated or extra read fails the test as surely as a missing one. The default inputs
// take the branch that also reads 3FF7, 3FF6 and 3FF3.
TEST(PivContentLoading, LoadsTheModelAndNamesIt) {
  CardInputs inputs;
  ProfileService service(inputs);
  ASSERT_EQ(service.loadCardContent(), ServiceResult::Success);
  datamodel::CardContent* content = service.getCardContent();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->getLabel(), "Tavrin SmartCard");
  EXPECT_EQ(content->applications().front()->getName(), "Tavrin SmartCard");
  // The discovery object comes first and the version object 3FF0 comes before the three further
  // objects, since the version decides whether those are read at all.
  EXPECT_EQ(service.reads, std::vector<std::uint32_t>({0x7E, 0x5FC10C, 0x3FF0, 0x3FF7, 0x3FF6, 0x3FF3}));
  std::vector<std::uint8_t> credentials;
  for (const auto& [id, credential] : service.getCredentials()) credentials.push_back(id);
  // The ids are collected in the iteration order of the credential container, and id 3 is not
  // among them.
  EXPECT_EQ(credentials, std::vector<std::uint8_t>({1, 2, 4, 5, 6}));
  EXPECT_EQ(service.getCryptoMechanisms().count(38), 1u);

  SCOPED_TRACE("a second load replaces the content");
  // The list grows across loads. Without the clear, the next comparison would see the first six
  // reads followed by the five of the second load.
  service.reads.clear();
  ASSERT_EQ(service.loadCardContent(), ServiceResult::Success);
  EXPECT_NE(service.getCardContent(), nullptr);
  EXPECT_EQ(service.reads, std::vector<std::uint32_t>({0x7E, 0x5FC10C, 0x3FF7, 0x3FF6, 0x3FF3}))
      << "the applet version is kept";
}

// For versions 0230 and 023F the load stops reading after 3FF0: no 3FF7, 3FF6 or 3FF3 follows. The
// label stays the same as for the newer model, so the read list and the three credential labels
// are what tell the two builders apart.
TEST(PivContentLoading, OlderAppletsGetTheNistModel) {
  for (const std::uint16_t version : {0x0230, 0x023F}) {
    SCOPED_TRACE(version);
    CardInputs inputs;
    // The version has to be in the inputs before the service is built from them.
    inputs.version = version;
    ProfileService service(inputs);
    ASSERT_EQ(service.loadCardContent(), ServiceResult::Success);
    EXPECT_EQ(service.reads, std::vector<std::uint32_t>({0x7E, 0x5FC10C, 0x3FF0}));
    EXPECT_EQ(service.getCardContent()->getLabel(), "Tavrin SmartCard");
    EXPECT_EQ(testing::credentialLabels(testing::firstApplication(*service.getCardContent())),
              std::vector<std::string>({"PIN", "Signature PIN", "PUK"}));
  }
}

// A load asks no data object twice: an object the card answered "not found" to is remembered for
// the rest of that load, and only for it.
TEST(PivContentLoading, AbsentObjectsAskedOncePerLoad) {
  // This test uses a simulated card with a command trace in place of the read list, because it
  // must tell a request that reached the card from one answered out of memory.
  testing::VirtualPivCard piv("piv-plain");
  // Counts the commands sent so far that ask for 3FF0. The match is anchored to the start of the
  // line and looks for the tag list 5C 02 3F F0, so other GET DATA commands are not counted. The
  // trace is not cleared, so the expected values 1, 2 and 3 are running totals.
  const auto versionReads = [&piv] {
    int n = 0;
    for (const std::string& line : piv.card().trace())
      if (line.rfind("-> 00 CB 3F FF", 0) == 0 && line.find("5C 02 3F F0") != std::string::npos) ++n;
    return n;
  };
  ASSERT_EQ(piv.service().loadCardContent(), ServiceResult::Success);
  EXPECT_EQ(versionReads(), 1);
  std::uint32_t version = 0;
  // A successful version read is kept between loads, but a "not found" is not: outside a load this
  // call goes to the card and reports the absence itself.
  EXPECT_EQ(piv.service().getAppletVersion(version), ServiceResult::NotFound);
  EXPECT_EQ(versionReads(), 2) << "after the load the card is asked again";
  ASSERT_EQ(piv.service().loadCardContent(), ServiceResult::Success);
  EXPECT_EQ(versionReads(), 3) << "a new load starts afresh";
}

// The discovery object is optional: "file not found" (6A82) means none, and the load goes on
// without a summary; any other refusal of GET DATA 7E still fails the load.
TEST(PivContentLoading, DiscoveryObjectNotFoundIsNoSummary) {
  // The last two rows show that the status word decides, not the result code: 6A88 also comes back
  // as NotFound, yet it ends the load, while 6A82 lets it continue.
  struct Row {
    const char* name;
    std::optional<std::uint16_t> sw;  // the answer to GET DATA 7E; none: the preset's own (6A82)
    ServiceResult expected;
  };
  const Row rows[] = {
      {"no discovery object (6A82)", std::nullopt, ServiceResult::Success},
      {"referenced data not found (6A88)", 0x6A88, ServiceResult::NotFound},
      {"card fault (6F00)", 0x6F00, ServiceResult::GeneralError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh card for each row keeps a fault rule and the trace of one row out of the next.
    testing::VirtualPivCard piv("piv-no-discovery");
    if (row.sw) {
      vcard::FaultRule rule;
      // The pattern ends before the tag list, so it does not single out 7E. The discovery object
      // is the first read of a load, so it is the one that meets the fault.
      rule.pattern = bytes("00CB3FFF");
      rule.sw = *row.sw;
      rule.times = -1;
      piv.card().addFault(rule);
    }
    EXPECT_EQ(piv.service().loadCardContent(), row.expected);
    // The checks below need loaded content, which the failing rows do not have.
    if (row.expected != ServiceResult::Success) continue;
    EXPECT_EQ(piv.service().getDiscoverySummary(), nullptr);
    ASSERT_NE(piv.service().getCardContent(), nullptr);
    // PIN reference 80 (no global-PIN policy) and the four keys of the plain card.
    auto& application = *piv.service().getCardContent()->applications().front();
    EXPECT_EQ(application.privateKeys().size(), 4u);
    // The same request may be sent with a one-byte length (03) or an extended one (00 00 03), so
    // both forms count. A total of one shows that the absent object is not asked for again,
    // neither later in the load nor by getDiscoverySummary above.
    int discoveryReads = 0;
    for (const std::string& line : piv.card().trace())
      if (line.rfind("-> 00 CB 3F FF 03 5C 01 7E", 0) == 0 || line.rfind("-> 00 CB 3F FF 00 00 03 5C 01 7E", 0) == 0)
        ++discoveryReads;
    EXPECT_EQ(discoveryReads, 1);
  }
}

// The service over a card whose file reads throw, as a full model list would.
class ThrowingService : public ProfileService {
 public:
  using ProfileService::ProfileService;
  // Off at first, so that a normal load can succeed and leave content behind before the failure is
  // switched on.
  bool throwOnFiles = false;
  ServiceResult readFile(const datamodel::ObjectPath& path, Bytes& content, bool bypass, bool noWrite) override {
    // The exception leaves through the file read, which the load reaches while building the model,
    // after the data objects have been read.
    if (throwOnFiles) throw std::length_error("list too long");
    return ProfileService::readFile(path, content, bypass, noWrite);
  }
};

// Separates two kinds of failure. A data object that cannot be used makes the load return an error
// with the earlier content still in place, whereas an exception during building leaves no content
// at all. A caller that catches the exception must therefore not go on using a pointer fetched
// before.
TEST(PivContentLoading, FailureExits) {
  struct Row {
    const char* name;
    std::function<void(ThrowingService&)> breakCard;
    ServiceResult expected;
    bool contentKept;
  };
  // An absent object gives NotFound, while one that is present but empty (53 00) or in another
  // template (70 00) gives NotImplemented. An absent 7E fails the load here because this service
  // reports it as a plain NotFound.
  const Row rows[] = {
      {"discovery object unreadable", [](ThrowingService& s) { s.failRead(0x7E, ServiceResult::AccessDenied); },
       ServiceResult::AccessDenied, true},
      {"discovery object absent", [](ThrowingService& s) { s.setObject(0x7E, std::nullopt); }, ServiceResult::NotFound,
       true},
      {"3FF7 absent", [](ThrowingService& s) { s.setObject(0x3FF7, std::nullopt); }, ServiceResult::NotFound, true},
      {"3FF7 empty", [](ThrowingService& s) { s.setObject(0x3FF7, bytes("5300")); }, ServiceResult::NotImplemented,
       true},
      {"3FF6 not a 53 object", [](ThrowingService& s) { s.setObject(0x3FF6, bytes("7000")); },
       ServiceResult::NotImplemented, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ThrowingService service{CardInputs()};
    ASSERT_EQ(service.loadCardContent(), ServiceResult::Success);
    // The address is kept and compared later, so content rebuilt with equal values would not pass
    // for content left alone.
    datamodel::CardContent* before = service.getCardContent();
    row.breakCard(service);
    EXPECT_EQ(service.loadCardContent(), row.expected);
    EXPECT_EQ(service.getCardContent(), before);
  }
  SCOPED_TRACE("the builder throws: the previous content is gone");
  ThrowingService service{CardInputs()};
  ASSERT_EQ(service.loadCardContent(), ServiceResult::Success);
  // Set after the first load on purpose: otherwise the content would be null from the start and
  // the null check below would prove nothing.
  service.throwOnFiles = true;
  EXPECT_THROW(service.loadCardContent(), std::length_error);
  EXPECT_EQ(service.getCardContent(), nullptr);
  // The credentials go together with the content, so no ids remain that refer to a discarded
  // model.
  EXPECT_TRUE(service.getCredentials().empty());
}

// Takes the loaders through three outcomes. A good read fills the member, a failed read returns
// its error and keeps the old value, and a read that succeeds with undecodable bytes returns
// Success but clears the member. Success therefore does not promise that a value is there.
TEST(PivContentLoading, LoadersKeepTheirMemberOnFailure) {
  ProfileService service{CardInputs()};
  ASSERT_EQ(service.readKeyContainerInfo(), ServiceResult::Success);
  ASSERT_EQ(service.readContainerInfo(), ServiceResult::Success);
  ASSERT_EQ(service.readDiscoveryObject(), ServiceResult::Success);
  // Held across the failing reads below, so that the later comparison shows the very same object
  // is still in place.
  const auto* keys = service.getKeyContainerInfo();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->size(), 6u);
  EXPECT_EQ(service.getContainerInfo()->size(), 6u);
  EXPECT_EQ(service.getDiscoverySummary()->pinUsagePolicy, 0x4010);

  // Two different failures are set up: an empty 53 object for the keys and a missing object for
  // the containers.
  service.setObject(0x3FF7, bytes("5300"));
  service.setObject(0x3FF6, std::nullopt);
  EXPECT_EQ(service.readKeyContainerInfo(), ServiceResult::NotImplemented);
  EXPECT_EQ(service.readContainerInfo(), ServiceResult::NotFound);
  EXPECT_EQ(service.getKeyContainerInfo(), keys);
  EXPECT_EQ(service.getContainerInfo()->size(), 6u);

  SCOPED_TRACE("values that do not decode leave none");
  // One byte inside the 53 cannot form a 12-byte key record, and an empty 7E lacks the fields a
  // discovery object needs. Both objects are still readable, hence Success.
  service.setObject(0x3FF7, bytes("5301AA"));
  service.setObject(0x7E, bytes("7E00"));
  EXPECT_EQ(service.readKeyContainerInfo(), ServiceResult::Success);
  EXPECT_EQ(service.readDiscoveryObject(), ServiceResult::Success);
  // Cleared after the direct loader calls, so the list holds just the reads the two getters start
  // themselves.
  service.reads.clear();
  EXPECT_EQ(service.getKeyContainerInfo(), nullptr);
  EXPECT_EQ(service.getDiscoverySummary(), nullptr);
  EXPECT_EQ(service.reads, std::vector<std::uint32_t>({0x3FF7, 0x7E})) << "missing members are loaded again";

  // This loader hands its result to the caller's pointer instead of a member, so there is no
  // getter to check.
  std::unique_ptr<ChvManagementInfo> chv;
  EXPECT_EQ(service.readChvManagementInfo(chv), ServiceResult::Success);
  ASSERT_NE(chv, nullptr);
  EXPECT_EQ(chv->policyBytes[2], 0x18);
  service.setObject(0x3FF3, bytes("5300"));
  EXPECT_EQ(service.readChvManagementInfo(chv), ServiceResult::NotImplemented);
}

// A connection that says whether the reader is contactless.
class ReaderStack : public iso7816::testing::ScriptedApduStack {
 public:
  bool contactless = false;
  // Answers from the flag at the time of the call, so a test can set it after construction, as
  // long as it does so before the load.
  iso7816::CardInterface cardInterface() override {
    return contactless ? iso7816::CardInterface::kContactless : iso7816::CardInterface::kContact;
  }
};

// A contactless reader brings in the contactless rules unless secure messaging is active and the
// policy has bit 0800 set as well. The rows 4810 without messaging and 4010 with it show that
// neither condition is enough alone.
TEST(PivContentLoading, InterfaceRules) {
  struct Row {
    const char* name;
    bool contactlessReader;
    bool secureMessaging;
    std::uint16_t policy;
    bool contactlessRules;
  };
  const Row rows[] = {
      {"contact reader", false, false, 0x4010, false},
      {"contactless reader", true, false, 0x4810, true},
      {"contactless under SM, virtual contact interface", true, true, 0x4810, false},
      {"contactless under SM", true, true, 0x4010, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReaderStack stack;
    stack.contactless = row.contactlessReader;
    stack.setSecureMessagingActive(row.secureMessaging);
    CardInputs inputs;
    inputs.policy = row.policy;
    // Makes the outcome visible: with this rule set to FF, the signature key's default credential
    // is FF under the contactless rules and 6 under the contact rules.
    inputs.keys[1].contactlessUseRule.rule = 0xFF;
    ProfileService service(inputs, &stack);
    ASSERT_EQ(service.loadCardContent(), ServiceResult::Success);
    const auto* signature = testing::privateKey(testing::firstApplication(*service.getCardContent()), 0x9C);
    EXPECT_EQ(signature->getDefaultCredentialId(), row.contactlessRules ? 0xFF : 6);
  }
}

// A pair is formed when the first 9A record is an elliptic curve key of role 6 and a present 9D is
// one of role 5. Each negative row breaks one of these conditions, so a failing row points at the
// check that was lost.
TEST(PivContentLoading, KeyPairMap) {
  using testing::keyRecord;
  struct Row {
    const char* name;
    std::vector<KeyContainerRecord> keys;
    bool paired;
  };
  const Row rows[] = {
      {"EC 9A role 6, EC 9D role 5", {keyRecord(0x9A, 0x11, 6, 1), keyRecord(0x9D, 0x14, 5, 1)}, true},
      {"RSA 9A", {keyRecord(0x9A, 0x07, 6, 1), keyRecord(0x9D, 0x11, 5, 1)}, false},
      {"RSA 9D", {keyRecord(0x9A, 0x11, 6, 1), keyRecord(0x9D, 0x07, 5, 1)}, false},
      {"9A of role 3", {keyRecord(0x9A, 0x11, 3, 1), keyRecord(0x9D, 0x11, 5, 1)}, false},
      {"9D of role 6", {keyRecord(0x9A, 0x11, 6, 1), keyRecord(0x9D, 0x11, 6, 1)}, false},
      {"9D absent", {keyRecord(0x9A, 0x11, 6, 1), keyRecord(0x9D, 0x11, 5, 1, 0, false)}, false},
      {"no 9D record", {keyRecord(0x9A, 0x11, 6, 1)}, false},
      {"the first 9A decides", {keyRecord(0x9A, 0x07, 6, 1), keyRecord(0x9A, 0x11, 6, 1), keyRecord(0x9D, 0x11, 5, 1)},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardInputs inputs;
    inputs.keys = row.keys;
    // No load comes first, so getKeyPairMap has to obtain the key records itself.
    ProfileService service(inputs);
    // The map starts with an unrelated entry. A found pair must replace it, not join it, and
    // without a pair it must survive, with Success returned either way.
    card::KeyPairMap map = {{Bytes{0x01}, Bytes{0x02}}};
    EXPECT_EQ(service.getKeyPairMap(map), ServiceResult::Success);
    const card::KeyPairMap paired = {{Bytes{0x9A}, Bytes{0x9D}}};
    const card::KeyPairMap unchanged = {{Bytes{0x01}, Bytes{0x02}}};
    EXPECT_EQ(map, row.paired ? paired : unchanged);
  }
  SCOPED_TRACE("no 3FF7");
  CardInputs inputs;
  ProfileService service(inputs);
  service.setObject(0x3FF7, std::nullopt);
  card::KeyPairMap map;
  // Unreadable key information counts as "no pair" and not as an error, so callers must look at
  // the map and not at the result.
  EXPECT_EQ(service.getKeyPairMap(map), ServiceResult::Success);
  EXPECT_TRUE(map.empty());
}

// A listed container of size 0 is a candidate. In the first row 5FC105 has size 900 and is passed
// over, so 5FC10D wins before 5FC10E and gives 1001. Settings can take slots out of the search.
TEST(PivContentLoading, FreeKeyContainer) {
  using testing::containerRecord;
  struct Row {
    const char* name;
    std::vector<ContainerInfoRecord> containers;
    std::function<void(card::Settings&)> settings;
    bool found;
    std::uint16_t container;
  };
  // C2 is listed before C1, yet C1 is expected by default. That shows the search follows key
  // references and not the order of the records.
  const std::vector<ContainerInfoRecord> fullSignature = {containerRecord(0xC2, 0), containerRecord(0xC1, 0)};
  const Row rows[] = {
      {"the first listed slot without a certificate",
       {containerRecord(0x5FC105, 900), containerRecord(0x5FC10D, 0), containerRecord(0x5FC10E, 0)},
       [](card::Settings&) {}, true, 0x1001},
      {"11 in key-reference order", fullSignature, [](card::Settings&) {}, true, 0x00C1},
      {"IgnoreKeySpareContainer never gives 11", fullSignature, [](card::Settings& s) { s.ignoreKeySpareContainer = true; },
       true, 0x00C2},
      {"IgnoreFullSignatureKey", fullSignature, [](card::Settings& s) { s.ignoreFullSignatureKey = true; }, false, 0},
      {"IgnoreCardAuthenticationKey", {containerRecord(0x5FC101, 0), containerRecord(0xCE, 0)},
       [](card::Settings& s) { s.ignoreCardAuthenticationKey = true; }, true, 0x00CE},
      {"every listed slot holds a certificate", {containerRecord(0x5FC105, 900)}, [](card::Settings&) {}, false, 0},
      {"the attestation slot in key-reference order", {containerRecord(0x5F4E, 0), containerRecord(0xCA, 0)},
       [](card::Settings&) {}, true, 0x5F4E},
      {"IgnoreAttestationKey never gives 10's container", {containerRecord(0x5F4E, 0), containerRecord(0xCA, 0)},
       [](card::Settings& s) { s.ignoreAttestationKey = true; }, true, 0x00CA},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardInputs inputs;
    inputs.files.erase(0x0500);  // 9E's container stays free
    inputs.containers = row.containers;
    ProfileService service(inputs);
    card::Settings settings;
    row.settings(settings);
    // The settings are in place before the load, so both the model and the search see them.
    service.setSettings(settings);
    ASSERT_EQ(service.loadCardContent(), ServiceResult::Success);
    // A marker that no row expects as a result: when nothing is found, the output must be left as
    // it was.
    std::uint16_t container = 0x7777;
    EXPECT_EQ(service.findFreeKeyContainer(container), row.found);
    EXPECT_EQ(container, row.found ? row.container : 0x7777);
  }
  SCOPED_TRACE("without 3FF6 no slot qualifies");
  CardInputs inputs;
  ProfileService service(inputs);
  // The object is removed before anything has been loaded, so there are no earlier container
  // records to fall back on.
  service.setObject(0x3FF6, std::nullopt);
  std::uint16_t container = 0;
  EXPECT_FALSE(service.findFreeKeyContainer(container));
}

}  // namespace
}  // namespace scframework::piv
