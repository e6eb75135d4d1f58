// Logouts through the delivered libraries on the real PC/SC stack, with a virtual PIV card of the
// test's own in vpcd's second slot, checked from other processes: after the administrator's
// logout (challenge-response) another process with the user PIN, one without a PIN and a plain
// PC/SC client change nothing on the card; after the fingerprint's logout a PIN-less client no
// longer reads what the on-card comparison released; the user PIN's logout as before. Where a
// logout answers SCARD_E_UNSUPPORTED_FEATURE the host resets the card, as the Windows stack does.
// The host then logs in again in the same context and signs, and a warm acquisition of another
// process still costs what it cost. An unblock, or a PIN set, by the administrator leaves no
// administrator on the card once it returns: another process without a PIN changes nothing, the
// new PIN signs in the same context, a new one and a new process.
//
// The other processes are this program again: `--other ROLE` runs one and prints what it got.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardsigning.h"
#include "platform/pcsc/winscard.h"
#include "tests/card/pivkeys.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/otherprocess.h"
#include "tests/host/tests/plainclient.h"
#include "tests/host/tests/secondslotcard.h"

namespace kelvane::testing {
namespace {

using Bytes = std::vector<BYTE>;

constexpr char kReader[] = "Virtual PCD 00 01";
constexpr DWORD kUnsupported = 0x80100022u;
// The most card commands a warm acquisition may cost: the SELECT and, with the modification
// check, the state record's read.
constexpr std::size_t kWarmApdus = 2;
const std::string kPin = "123456";
// The captured minutiae (three bytes each) and the block the card compares them with.
const Bytes kMinutiae = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
const vcard::Bytes kEnrolled = {0x7F, 0x2E, 0x0B, 0x81, 0x09, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
const Bytes kSelectPiv = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00};
// PUT DATA of the printed information (5FC109), which needs the administration key.
const Bytes kPutData = {0x00, 0xDB, 0x3F, 0xFF, 0x0A, 0x5C, 0x03, 0x5F, 0xC1, 0x09, 0x53, 0x03, 0x01, 0x02, 0x03};
// GET DATA of the first retired key's certificate (5FC10D), which needs the PIN or the on-card
// comparison.
const Bytes kGetRetired = {0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xC1, 0x0D, 0x00};
// PUT DATA of the key management certificate (5FC10B) and GENERATE ASYMMETRIC KEY PAIR of 9D
// (P-256), which need the administration key.
const Bytes kPutCertificate = {0x00, 0xDB, 0x3F, 0xFF, 0x0A, 0x5C, 0x03, 0x5F, 0xC1, 0x0B, 0x53, 0x03, 0x70, 0x01, 0x00};
const Bytes kGenerate9D = {0x00, 0x47, 0x00, 0x9D, 0x05, 0xAC, 0x03, 0x80, 0x01, 0x11};
// The user PIN an unblock sets.
const std::string kNewPin = "24681357";

std::string hex32(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}

// ---- The other processes -------------------------------------------------------------------

// One APDU on the connection, its answer fetched whole with GET RESPONSE: the last status word
// (0 when nothing came back).
unsigned transmitSw(SCARDHANDLE card, DWORD protocol, Bytes command) {
  return statusWord(transmitWhole(card, protocol, std::move(command)));
}

// A plain PC/SC client without the minidriver: SELECT of the PIV application, then the command.
int plainClient(const Bytes& command) {
  const PlainConnection card;
  if (!card.connected()) return 2;
  std::printf("select %04X\n", statusWord(card.transmit(kSelectPiv)));
  std::printf("command %04X\n", statusWord(card.transmit(command)));
  return 0;
}

// Signs a hash with container 0's key (P-256): the result.
DWORD signWithContainer0(CARD_DATA& d) {
  Bytes signature;
  return signHash(d, 0, AT_ECDSA_P256, Bytes(32, 0x5A), signature);
}

// A host of the minidriver: "user" logs in with the user PIN, writes container 1's certificate
// (9A's in its place) and generates a new key for container 1; "nopin" sends PUT DATA on its
// connection after its acquisition; "newpin" and "oldpin" log in with the PIN an unblock set, or
// the PIN as it was, and sign.
int minidriverHost(const std::string& role) {
  LibraryHost host(MD_SHIM_LIBRARY);
  if (!host.loaded() || host.connect(kSecondSlotReader) != SCARD_S_SUCCESS) return 2;
  std::printf("acquire %s\n", hex32(host.acquireContext()).c_str());
  CARD_DATA& d = host.cardData();
  if (role == "newpin" || role == "oldpin") {
    std::string pin = role == "newpin" ? kNewPin : kPin;
    DWORD attempts = 0;
    std::printf("pin %s\n", hex32(d.pfnCardAuthenticatePin(&d, const_cast<LPWSTR>(u"user"),
                                                           reinterpret_cast<PBYTE>(pin.data()),
                                                           static_cast<DWORD>(pin.size()), &attempts))
                                .c_str());
    std::printf("sign %s\n", hex32(signWithContainer0(d)).c_str());
  } else if (role == "user") {
    std::string pin = kPin;
    DWORD attempts = 0;
    std::printf("pin %s\n", hex32(d.pfnCardAuthenticatePin(&d, const_cast<LPWSTR>(u"user"),
                                                           reinterpret_cast<PBYTE>(pin.data()),
                                                           static_cast<DWORD>(pin.size()), &attempts))
                                .c_str());
    Bytes certificate = readCardFile(d, "mscp", "ksc00");
    std::printf("write %s\n", hex32(d.pfnCardWriteFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>("ksc01"), 0,
                                                        certificate.data(), static_cast<DWORD>(certificate.size())))
                                  .c_str());
    std::printf("container %s\n",
                hex32(d.pfnCardCreateContainerEx(&d, 1, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr,
                                                 ROLE_USER))
                    .c_str());
  } else {
    DWORD state = 0, protocol = 0, atrLength = 0;
    SCardStatusW(d.hScard, nullptr, nullptr, &state, &protocol, nullptr, &atrLength);
    std::printf("select %04X\n", transmitSw(d.hScard, protocol, kSelectPiv));
    std::printf("command %04X\n", transmitSw(d.hScard, protocol, kPutData));
  }
  std::printf("delete %s\n", hex32(host.deleteContext()).c_str());
  return 0;
}

int otherProcess(const std::string& role) {
  if (role == "plain-put") return plainClient(kPutData);
  if (role == "plain-retired") return plainClient(kGetRetired);
  if (role == "plain-certificate") return plainClient(kPutCertificate);
  if (role == "plain-generate") return plainClient(kGenerate9D);
  if (role == "user" || role == "nopin" || role == "newpin" || role == "oldpin") return minidriverHost(role);
  return 2;
}

// ---- The rows ------------------------------------------------------------------------------

// How the host authenticates the administrator.
enum class AdminLogin { ChallengeEx, Challenge, Unblock };
// Which logout the host calls.
enum class Logout { Deauthenticate, DeauthenticateEx };

// The card of a row: the preset with the first retired key's certificate (5FC10D) behind the PIN,
// or the on-card comparison where the discovery object counts it.
vcard::CardState rowCard(const std::string& preset, bool fingers) {
  vcard::CardState state = vcard::preset(preset);
  vcard::Application& piv = state.applications.at(0);
  piv.objects[{0x5F, 0xC1, 0x0D}] = vcard::certificateObject(vcard::certificateContent(piv.objects.at({0x5F, 0xC1, 0x05})));
  state.knobs.retiredCertificatesNeedPin = true;
  if (fingers) {
    std::uint16_t policy = 0;
    const vcard::Bytes& discovery = piv.objects.at({0x7E});
    if (discovery.size() >= 2) policy = static_cast<std::uint16_t>(discovery[discovery.size() - 2] << 8 | discovery.back());
    piv.objects[{0x7E}] = vcard::discoveryObject(static_cast<std::uint16_t>(policy | 0x1000));
    piv.objects[{0x7F, 0x61}] = vcard::bioGroupTemplate({{0x96, 8, 0x05}, {0x97, 8, 0x06}});
    piv.objects[{0x7F, 0x77}] = vcard::bioStatusObject(0x77, 5, 0x01, 0xFF);
    piv.references[0x96] = {kEnrolled, 5, 5, {}, false};
    piv.references[0x97] = {vcard::Bytes(14, 0x44), 5, 5, {}, false};
  }
  return state;
}

// The stack's card database with the fingerprint switched on in the card's section, for the whole
// process: the process reads its card database once.
class FingerprintRegistry : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* stackRegistry = getenv("MD_REGISTRY_FILE");
    ASSERT_NE(stackRegistry, nullptr) << "runs in the PC/SC test stack";
    char folder[] = "/tmp/logoutXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    std::ifstream in(stackRegistry);
    std::stringstream registry;
    registry << in.rdbuf() << "\n\"EnableBiometric\"=dword:00000001\n";
    const std::string own = m_folder + "/registry.reg";
    std::ofstream(own) << registry.str();
    setenv("MD_REGISTRY_FILE", own.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }

 private:
  std::string m_folder;
};

class LogoutOnTheStack : public SecondSlotCardTest<> {
 protected:
  void TearDown() override {
    SecondSlotCardTest<>::TearDown();
    unsetenv("MD_HOST_NO_TRANSACTION");
  }

  void insert(vcard::CardState state, bool transactions) {
    if (transactions)
      unsetenv("MD_HOST_NO_TRANSACTION");
    else
      setenv("MD_HOST_NO_TRANSACTION", "1", 1);
    ASSERT_NO_FATAL_FAILURE(insertCard(std::move(state)));
    m_warmBefore = acquisitionByAnother();
  }
  CARD_DATA& d() { return m_host->cardData(); }

  DWORD userPin(const std::string& typed = kPin) { return authenticateUser(d(), typed); }
  Bytes challenge(bool ex) {
    PBYTE data = nullptr;
    DWORD size = 0;
    const DWORD result = ex ? d().pfnCardGetChallengeEx(&d(), ROLE_ADMIN, &data, &size, 0)
                            : d().pfnCardGetChallenge(&d(), &data, &size);
    if (result != 0 || data == nullptr) return {};
    Bytes out(data, data + size);
    d().pfnCspFree(data);
    return out;
  }
  DWORD adminLogin(AdminLogin how) {
    // The response: the challenge enciphered under the preset's administration key.
    const std::optional<vcard::Bytes> encrypted =
        vcard::adminEncrypt(vcard::kAlg3des, vcard::kAdminKey, challenge(how == AdminLogin::ChallengeEx));
    if (!encrypted) return 0xFFFFFFFFu;
    Bytes response(encrypted->begin(), encrypted->end());
    DWORD attempts = 0;
    switch (how) {
      case AdminLogin::ChallengeEx:
        return d().pfnCardAuthenticateEx(&d(), ROLE_ADMIN, 0, response.data(), static_cast<DWORD>(response.size()),
                                         nullptr, nullptr, &attempts);
      case AdminLogin::Challenge:
        return d().pfnCardAuthenticateChallenge(&d(), response.data(), static_cast<DWORD>(response.size()), &attempts);
      case AdminLogin::Unblock: {
        std::string pin = kPin;
        return d().pfnCardUnblockPin(&d(), const_cast<LPWSTR>(u"user"), response.data(),
                                     static_cast<DWORD>(response.size()), reinterpret_cast<PBYTE>(pin.data()),
                                     static_cast<DWORD>(pin.size()), 0, CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
      }
    }
    return 0xFFFFFFFFu;
  }
  // The first PIN id of the PIN list whose information matches, 0 when there is none.
  template <typename Match>
  PIN_ID pinIdWhere(Match match) {
    for (PIN_ID pinId = 1; pinId <= 7; ++pinId) {
      PIN_INFO info{};
      info.dwVersion = PIN_INFO_CURRENT_VERSION;
      DWORD size = 0;
      if (d().pfnCardGetProperty(&d(), CP_CARD_PIN_INFO, reinterpret_cast<PBYTE>(&info), sizeof info, &size, pinId) ==
              0 &&
          match(info))
        return pinId;
    }
    return 0;
  }
  // The PIN id of the fingerprint (the external PIN of the PIN list).
  PIN_ID fingerprintPinId() {
    return pinIdWhere([](const PIN_INFO& info) { return info.PinType == ExternalPinType; });
  }
  DWORD fingerprintLogin(PIN_ID pinId) {
    Bytes minutiae = kMinutiae;
    DWORD attempts = 0;
    return d().pfnCardAuthenticateEx(&d(), pinId, 0, minutiae.data(), static_cast<DWORD>(minutiae.size()), nullptr,
                                     nullptr, &attempts);
  }
  // What the Windows stack does when a logout answers SCARD_E_UNSUPPORTED_FEATURE: it resets the
  // card on its own handle.
  void resetOnUnsupported(DWORD logoutResult) {
    if (logoutResult == 0) return;
    ASSERT_EQ(logoutResult, kUnsupported) << "a logout that cannot end the status asks for a reset";
    DWORD protocol = 0;
    ASSERT_EQ(SCardReconnect(d().hScard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                             &protocol),
              SCARD_S_SUCCESS);
  }
  // The card's content as it keeps it (the volatile state apart), and its count of commands that
  // change it.
  std::string content() const { return m_card->saveJson(); }
  std::uint64_t changingCommands() const { return m_card->apduCount(0xDB) + m_card->apduCount(0x47); }

  // Another process with the user PIN, one without a PIN and a plain client try to change the
  // card: the card refuses every try, and each of them tried.
  void othersChangeNothing() {
    const std::string before = content();
    std::uint64_t tries = changingCommands();
    const Printed user = runOther("user");
    EXPECT_EQ(user.exit, 0) << user.text;
    EXPECT_EQ(user.value("pin"), "00000000") << user.text;
    EXPECT_NE(user.value("write"), "00000000") << user.text;
    EXPECT_NE(user.value("container"), "00000000") << user.text;
    EXPECT_GT(changingCommands(), tries) << "the user's process sent its changes to the card";
    EXPECT_TRUE(content() == before) << "the card took a change of the user's process\n" << user.text;

    for (const char* role : {"nopin", "plain-put"}) {
      tries = changingCommands();
      const Printed other = runOther(role);
      EXPECT_EQ(other.exit, 0) << role << "\n" << other.text;
      EXPECT_EQ(other.value("command"), "6982") << role << "\n" << other.text;
      EXPECT_GT(changingCommands(), tries) << role;
      EXPECT_TRUE(content() == before) << "the card took a change of " << role;
    }
  }
  // A PIN-less plain client's GET DATA of 5FC10D: the card's status word.
  std::string retiredReadByAnother() {
    const Printed plain = runOther("plain-retired");
    EXPECT_EQ(plain.exit, 0) << plain.text;
    return plain.value("command");
  }
  // The context logs in again and signs with container 0's key.
  void signsAgain(const std::string& pin = kPin) {
    ASSERT_EQ(userPin(pin), 0u);
    EXPECT_EQ(signWithContainer0(d()), 0u);
  }
  // The card commands of another process's acquisition.
  std::vector<std::string> acquisitionByAnother() {
    m_card->clearTrace();
    EXPECT_EQ(runHostReader(MD_HOST_PROGRAM, MD_SHIM_LIBRARY, kReader), 0);
    std::vector<std::string> commands;
    for (const std::string& line : m_card->trace())
      if (line.compare(0, 3, "-> ") == 0 && line.compare(3, 2, "FF") != 0) commands.push_back(line.substr(3));
    return commands;
  }
  // After the logouts, the resets and the logins again, another process's acquisition costs what
  // it cost before them, and no more than a warm one (with the PIN-released 5FC10D that no cache
  // keeps).
  void warmAcquisitionStays() {
    const std::vector<std::string> after = acquisitionByAnother();
    EXPECT_LE(after.size(), m_warmBefore.size()) << ::testing::PrintToString(after) << "\nbefore "
                                                 << ::testing::PrintToString(m_warmBefore);
    EXPECT_LE(after.size(), kWarmApdus + 1) << ::testing::PrintToString(after);
  }

  std::vector<std::string> m_warmBefore;
};

struct AdminRow {
  const char* name;
  const char* preset;
  AdminLogin login;
  Logout logout;
  bool transactions;
};
void PrintTo(const AdminRow& row, std::ostream* out) { *out << row.name; }

class AdministratorLogout : public LogoutOnTheStack, public ::testing::WithParamInterface<AdminRow> {};

TEST_P(AdministratorLogout, EndsTheStatusOrTheHostResetsTheCard) {
  const AdminRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(insert(rowCard(row.preset, false), row.transactions));
  ASSERT_EQ(adminLogin(row.login), 0u);
  // An unblock by the administrator keeps no administrator, on the card either.
  if (row.login == AdminLogin::Unblock)
    ASSERT_FALSE(m_card->verified(0x9B)) << "the unblock left the administrator on the card";
  else
    ASSERT_TRUE(m_card->verified(0x9B)) << "the administrator is authenticated on the card";

  const std::uint64_t commandsBefore = m_card->apduCount();
  const DWORD result = row.logout == Logout::Deauthenticate
                           ? d().pfnCardDeauthenticate(&d(), const_cast<LPWSTR>(u"admin"), 0)
                           : d().pfnCardDeauthenticateEx(&d(), CREATE_PIN_SET(ROLE_ADMIN), 0);
  EXPECT_EQ(result, kUnsupported);
  EXPECT_EQ(m_card->apduCount(), commandsBefore) << "no command that could spend a try of the key";
  resetOnUnsupported(result);
  EXPECT_FALSE(m_card->verified(0x9B));
  othersChangeNothing();

  // The same context logs in again after the reset, as administrator and as user.
  ASSERT_EQ(adminLogin(AdminLogin::Challenge), 0u);
  EXPECT_TRUE(m_card->verified(0x9B));
  signsAgain();
  warmAcquisitionStays();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AdministratorLogout,
    ::testing::Values(
        AdminRow{"tavrin_challengeEx_deauthenticateEx", "tavrin-0242", AdminLogin::ChallengeEx, Logout::DeauthenticateEx, true},
        AdminRow{"tavrin_challenge_deauthenticate", "tavrin-0242", AdminLogin::Challenge, Logout::Deauthenticate, true},
        AdminRow{"tavrin_unblock_deauthenticate_without_transaction", "tavrin-0242", AdminLogin::Unblock,
                 Logout::Deauthenticate, false},
        AdminRow{"tavrin_unblock_deauthenticateEx", "tavrin-0242", AdminLogin::Unblock, Logout::DeauthenticateEx, true},
        AdminRow{"opacity_challengeEx_deauthenticateEx_without_transaction", "piv-opacity-27-contact",
                 AdminLogin::ChallengeEx, Logout::DeauthenticateEx, false},
        AdminRow{"opacity_challenge_deauthenticate", "piv-opacity-27-contact", AdminLogin::Challenge,
                 Logout::Deauthenticate, true},
        AdminRow{"opacity_unblock_deauthenticateEx", "piv-opacity-27-contact", AdminLogin::Unblock,
                 Logout::DeauthenticateEx, true}),
    [](const ::testing::TestParamInfo<AdminRow>& info) { return std::string(info.param.name); });

// How the user's PIN gets its new value: unblocked by the administrator's response through
// CardUnblockPin or CardChangeAuthenticatorEx, set after it through CardChangeAuthenticator (which
// a PIV card refuses: it changes a PIN only with its current value), or unblocked with the PUK
// (the control: no administrator anywhere).
enum class NewPinBy { UnblockPin, ChangeExUnblock, ChangeAfterChallenge, Puk };

struct NewPinRow {
  const char* name;
  const char* preset;
  NewPinBy by;
  bool transactions;
  DWORD result = 0;
};
void PrintTo(const NewPinRow& row, std::ostream* out) { *out << row.name; }

class NewPinByAdministrator : public LogoutOnTheStack, public ::testing::WithParamInterface<NewPinRow> {
 protected:
  // The PIN id of the PUK (the PIN list's unblock-only PIN).
  PIN_ID pukPinId() {
    return pinIdWhere([](const PIN_INFO& info) { return info.PinPurpose == UnblockOnlyPin; });
  }
  Bytes adminResponse(bool ex) {
    const std::optional<vcard::Bytes> encrypted = vcard::adminEncrypt(vcard::kAlg3des, vcard::kAdminKey, challenge(ex));
    return encrypted ? Bytes(encrypted->begin(), encrypted->end()) : Bytes();
  }
  DWORD setNewPin(NewPinBy by) {
    std::string pin = kNewPin;
    PBYTE newPin = reinterpret_cast<PBYTE>(pin.data());
    const DWORD newLength = static_cast<DWORD>(pin.size());
    DWORD attempts = 0;
    switch (by) {
      case NewPinBy::UnblockPin: {
        Bytes response = adminResponse(false);
        return d().pfnCardUnblockPin(&d(), const_cast<LPWSTR>(u"user"), response.data(),
                                     static_cast<DWORD>(response.size()), newPin, newLength, 0,
                                     CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
      }
      case NewPinBy::ChangeExUnblock: {
        Bytes response = adminResponse(true);
        return d().pfnCardChangeAuthenticatorEx(&d(), PIN_CHANGE_FLAG_UNBLOCK, ROLE_ADMIN, response.data(),
                                                static_cast<DWORD>(response.size()), ROLE_USER, newPin, newLength, 0,
                                                &attempts);
      }
      case NewPinBy::ChangeAfterChallenge: {
        Bytes response = adminResponse(false);
        return d().pfnCardChangeAuthenticator(&d(), const_cast<LPWSTR>(u"user"), response.data(),
                                              static_cast<DWORD>(response.size()), newPin, newLength, 0,
                                              CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE, &attempts);
      }
      case NewPinBy::Puk: {
        const PIN_ID puk = pukPinId();
        if (puk == 0) return 0xFFFFFFFFu;
        std::string code = "12345678";
        return d().pfnCardChangeAuthenticatorEx(&d(), PIN_CHANGE_FLAG_UNBLOCK, puk, reinterpret_cast<PBYTE>(code.data()),
                                                static_cast<DWORD>(code.size()), ROLE_USER, newPin, newLength, 0,
                                                &attempts);
      }
    }
    return 0xFFFFFFFFu;
  }
  std::size_t cardResets() const {
    std::size_t resets = 0;
    for (const std::string& line : m_card->trace()) resets += line == "<> reset" ? 1 : 0;
    return resets;
  }
};

TEST_P(NewPinByAdministrator, LeavesNoAdministratorOnTheCard) {
  const NewPinRow& row = GetParam();
  vcard::CardState state = rowCard(row.preset, false);
  // The user PIN is blocked where an unblock sets it.
  if (row.by != NewPinBy::ChangeAfterChallenge) state.applications.at(0).references.at(0x80).triesLeft = 0;
  ASSERT_NO_FATAL_FAILURE(insert(std::move(state), row.transactions));
  const bool byAdministrator = row.by != NewPinBy::Puk;
  const std::string pin = row.result == 0 ? kNewPin : kPin;

  // Another handle on the card, open across the call.
  SCARDCONTEXT otherContext = 0;
  SCARDHANDLE other = 0;
  DWORD otherProtocol = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &otherContext), SCARD_S_SUCCESS);
  ASSERT_EQ(SCardConnectW(otherContext, kSecondSlotReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                          &other, &otherProtocol),
            SCARD_S_SUCCESS);

  m_card->clearTrace();
  ASSERT_EQ(setNewPin(row.by), row.result);
  EXPECT_FALSE(m_card->verified(0x9B)) << "the administrator stays authenticated on the card";
  // The user's PIN is verified only where the call says so.
  EXPECT_EQ(m_card->verified(0x80), row.by == NewPinBy::ChangeAfterChallenge && row.result == 0);
  EXPECT_EQ(m_card->referenceData(0x80)->triesLeft, m_card->referenceData(0x80)->retryLimit);
  EXPECT_EQ(cardResets(), byAdministrator ? 1u : 0u) << "the card is reset where no command ends 9B";

  // Right after the call, plain clients without a PIN change nothing.
  const std::string before = content();
  for (const char* role : {"plain-certificate", "plain-generate"}) {
    const std::uint64_t tries = changingCommands();
    const Printed plain = runOther(role);
    EXPECT_EQ(plain.exit, 0) << role << "\n" << plain.text;
    EXPECT_EQ(plain.value("select"), "9000") << role << "\n" << plain.text;
    EXPECT_EQ(plain.value("command"), "6982") << role << "\n" << plain.text;
    EXPECT_GT(changingCommands(), tries) << role;
    EXPECT_TRUE(content() == before) << "the card took a change of " << role;
  }

  // The other handle sees the reset and goes on.
  BYTE response[258] = {};
  DWORD length = sizeof(response);
  const SCARD_IO_REQUEST* pci = otherProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  const LONG seen = SCardTransmit(other, pci, kSelectPiv.data(), static_cast<DWORD>(kSelectPiv.size()), nullptr,
                                  response, &length);
  EXPECT_EQ(seen, byAdministrator ? SCARD_W_RESET_CARD : SCARD_S_SUCCESS);
  if (seen == SCARD_W_RESET_CARD)
    ASSERT_EQ(SCardReconnect(other, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                             &otherProtocol),
              SCARD_S_SUCCESS);
  EXPECT_EQ(transmitSw(other, otherProtocol, kSelectPiv), 0x9000u);
  SCardDisconnect(other, SCARD_LEAVE_CARD);
  SCardReleaseContext(otherContext);

  // The new PIN works and signs: in the same context, a new one and a new process.
  signsAgain(pin);
  ASSERT_EQ(m_host->deleteContext(), 0u);
  ASSERT_EQ(m_host->acquireContext(), 0u);
  signsAgain(pin);
  const Printed host = runOther(row.result == 0 ? "newpin" : "oldpin");
  EXPECT_EQ(host.exit, 0) << host.text;
  EXPECT_EQ(host.value("pin"), "00000000") << host.text;
  EXPECT_EQ(host.value("sign"), "00000000") << host.text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NewPinByAdministrator,
    ::testing::Values(
        NewPinRow{"tavrin_unblockPin", "tavrin-0242", NewPinBy::UnblockPin, true},
        NewPinRow{"tavrin_unblockPin_without_transaction", "tavrin-0242", NewPinBy::UnblockPin, false},
        NewPinRow{"tavrin_changeEx_unblock", "tavrin-0242", NewPinBy::ChangeExUnblock, true},
        NewPinRow{"tavrin_change_after_challenge", "tavrin-0242", NewPinBy::ChangeAfterChallenge, true,
                  static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
        NewPinRow{"tavrin_puk", "tavrin-0242", NewPinBy::Puk, true},
        NewPinRow{"opacity_unblockPin", "piv-opacity-27-contact", NewPinBy::UnblockPin, true},
        NewPinRow{"opacity_changeEx_unblock_without_transaction", "piv-opacity-27-contact", NewPinBy::ChangeExUnblock,
                  false},
        NewPinRow{"opacity_changeEx_unblock", "piv-opacity-27-contact", NewPinBy::ChangeExUnblock, true},
        NewPinRow{"opacity_change_after_challenge", "piv-opacity-27-contact", NewPinBy::ChangeAfterChallenge, true,
                  static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
        NewPinRow{"opacity_puk", "piv-opacity-27-contact", NewPinBy::Puk, true}),
    [](const ::testing::TestParamInfo<NewPinRow>& info) { return std::string(info.param.name); });

struct CardRow {
  const char* name;
  const char* preset;
  bool transactions;
};
void PrintTo(const CardRow& row, std::ostream* out) { *out << row.name; }

class FingerprintLogout : public LogoutOnTheStack, public ::testing::WithParamInterface<CardRow> {};

TEST_P(FingerprintLogout, EndsTheOnCardComparison) {
  ASSERT_NO_FATAL_FAILURE(insert(rowCard(GetParam().preset, true), GetParam().transactions));
  const PIN_ID finger = fingerprintPinId();
  ASSERT_NE(finger, 0u) << "the card's fingerprint in the PIN list";
  ASSERT_EQ(fingerprintLogin(finger), 0u);
  ASSERT_TRUE(m_card->verified(0x96));
  ASSERT_EQ(retiredReadByAnother(), "9000") << "the on-card comparison releases 5FC10D";
  const unsigned tries = m_card->referenceData(0x96)->triesLeft;

  const DWORD result = d().pfnCardDeauthenticateEx(&d(), CREATE_PIN_SET(finger), 0);
  EXPECT_EQ(result, 0u) << "VERIFY P1 FF ends the comparison's status";
  resetOnUnsupported(result);
  EXPECT_FALSE(m_card->verified(0x96));
  EXPECT_EQ(m_card->referenceData(0x96)->triesLeft, tries);
  EXPECT_EQ(retiredReadByAnother(), "6982");

  ASSERT_EQ(fingerprintLogin(finger), 0u) << "the same context logs in again";
  EXPECT_EQ(retiredReadByAnother(), "9000");
  signsAgain();
  warmAcquisitionStays();
}

INSTANTIATE_TEST_SUITE_P(Rows, FingerprintLogout,
                         ::testing::Values(CardRow{"tavrin", "tavrin-0242", true},
                                           CardRow{"tavrin_without_transaction", "tavrin-0242", false},
                                           CardRow{"opacity", "piv-opacity-27-contact", true}),
                         [](const ::testing::TestParamInfo<CardRow>& info) { return std::string(info.param.name); });

class UserPinLogout : public LogoutOnTheStack, public ::testing::WithParamInterface<CardRow> {};

// The control: the user PIN's logout sends VERIFY P1 FF for 80 and ends its status, as before.
TEST_P(UserPinLogout, EndsThePinsStatus) {
  ASSERT_NO_FATAL_FAILURE(insert(rowCard(GetParam().preset, false), GetParam().transactions));
  for (Logout logout : {Logout::Deauthenticate, Logout::DeauthenticateEx}) {
    SCOPED_TRACE(logout == Logout::Deauthenticate ? "CardDeauthenticate" : "CardDeauthenticateEx");
    ASSERT_EQ(userPin(), 0u);
    ASSERT_EQ(retiredReadByAnother(), "9000") << "the PIN releases 5FC10D";
    const unsigned tries = m_card->referenceData(0x80)->triesLeft;
    m_card->clearTrace();
    const DWORD result = logout == Logout::Deauthenticate
                             ? d().pfnCardDeauthenticate(&d(), const_cast<LPWSTR>(u"user"), 0)
                             : d().pfnCardDeauthenticateEx(&d(), CREATE_PIN_SET(ROLE_USER), 0);
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(traced("-> 00 20 FF 80") || traced("-> 0C 20 FF 80")) << "VERIFY P1 FF of PIN 80";
    EXPECT_FALSE(m_card->verified(0x80));
    EXPECT_EQ(m_card->referenceData(0x80)->triesLeft, tries);
    EXPECT_EQ(retiredReadByAnother(), "6982");
  }
  signsAgain();
  warmAcquisitionStays();
}

INSTANTIATE_TEST_SUITE_P(Rows, UserPinLogout,
                         ::testing::Values(CardRow{"tavrin", "tavrin-0242", true},
                                           CardRow{"opacity_without_transaction", "piv-opacity-27-contact", false}),
                         [](const ::testing::TestParamInfo<CardRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::testing

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--other") == 0) return kelvane::testing::otherProcess(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new kelvane::testing::FingerprintRegistry);
  return RUN_ALL_TESTS();
}
