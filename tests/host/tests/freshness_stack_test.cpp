// A context that stays open while another process changes the card, through the delivered
// libraries on the real PC/SC stack, with a virtual PIV card of the test's own in vpcd's second
// slot. The context (A) reads every file, container 0's public key and verifies the PIN; between
// two of its calls another process (B) renews container 0's key with its certificate ksc00,
// enrols an RSA-2048 key in container 4 with kxc04 and writes the next "cardcf" (or writes none:
// the freshness record the minidriver scrambles alone), as the same account or as another one.
// A's next "cardcf" read gives the card's record and A then offers what the card holds: B's key
// and certificate in container 0, container 4 with kxc04, a signature that verifies against the
// key A reports. A container B deleted is offered no more and signs nothing. On an OPACITY card
// over contactless A loads the card again inside the one shared secure-messaging session. A's own
// enrolment is seen at once, and its "cardcf" read then costs the record read alone.
//
// The other processes are this program again: `--other ROLE [UID]` runs one and prints what it got.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardsigning.h"
#include "platform/pcsc/winscard.h"
#include "scframework/core/intbuffer.h"
#include "tests/card/pivkeys.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/otherprocess.h"
#include "tests/host/tests/plainclient.h"
#include "tests/host/tests/secondslotcard.h"
#include "tests/host/tests/stackcalls.h"

namespace kelvane::testing {
namespace {

using Bytes = std::vector<BYTE>;

// The account B runs as in the rows of another account (root only).
constexpr uid_t kOtherAccount = 64101;
constexpr DWORD kNoKeyContainer = 0x80100030u;



// ---- What both sides do through the table ---------------------------------------------------

std::vector<std::string> listFiles(CARD_DATA& d, const char* directory) {
  LPSTR names = nullptr;
  DWORD size = 0;
  std::vector<std::string> files;
  if (d.pfnCardEnumFiles(&d, const_cast<LPSTR>(directory), &names, &size, 0) != 0 || names == nullptr) return files;
  for (const char* p = names; p < names + size && *p != '\0'; p += std::strlen(p) + 1) files.emplace_back(p);
  d.pfnCspFree(names);
  return files;
}

DWORD userPin(CARD_DATA& d) {
  std::string pin = "123456";
  DWORD attempts = 0;
  return d.pfnCardAuthenticatePin(&d, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(pin.data()),
                                  static_cast<DWORD>(pin.size()), &attempts);
}

// The certificate file of a new key: created when the context lists none, then written.
DWORD writeCertificate(CARD_DATA& d, const char* file, const Bytes& certificate) {
  const DWORD created = d.pfnCardCreateFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>(file), 0,
                                            EveryoneReadUserWriteAc);
  if (created != 0 && created != static_cast<DWORD>(ERROR_FILE_EXISTS)) return created;
  Bytes content = certificate;
  return d.pfnCardWriteFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>(file), 0, content.data(),
                            static_cast<DWORD>(content.size()));
}

// A certificate for the key of the container's public blob, with the key usage when one is given.
Bytes certificateForBlob(const Bytes& blob, const char* keyUsage = nullptr) {
  Pkey key = keyOfBlob(blob);
  return key ? certificateFor(key.get(), keyUsage) : Bytes();
}

// A new P-256 key as the private blob of a key import: "ECK2", the coordinate size, X, Y and d.
Bytes agreementKeyBlob() {
  Pkey key(EVP_EC_gen("P-256"));
  Bytes point(65);
  std::size_t pointLength = 0;
  BIGNUM* d = nullptr;
  if (!key ||
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointLength) !=
          1 ||
      pointLength != 65 || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
    return {};
  Bytes blob = {'E', 'C', 'K', '2', 32, 0, 0, 0};
  blob.insert(blob.end(), point.begin() + 1, point.end());
  Bytes scalar(32);
  BN_bn2binpad(d, scalar.data(), static_cast<int>(scalar.size()));
  BN_clear_free(d);
  blob.insert(blob.end(), scalar.begin(), scalar.end());
  scframework::core::secureZero(scalar.data(), scalar.size());
  return blob;
}

// ---- The other processes --------------------------------------------------------------------

// "renew" and "renew-nocardcf": container 0's key renewed (P-256) with ksc00 and its cmapfile
// record, an RSA-2048 key in container 4 with kxc04, then the next "cardcf" (not with -nocardcf);
// "delete": container 1 deleted; "admin-cardcf": the administrator's challenge-response through
// the minidriver, then the next "cardcf"; "certificate1": a new certificate of container 1's key
// written as ksc01, and no "cardcf"; "read": what a new process reads of containers 0 and 4 and
// of ksc01.
int minidriverHost(const std::string& role) {
  LibraryHost host(MD_SHIM_LIBRARY);
  if (!connectAndAcquire(host)) return 2;
  CARD_DATA& d = host.cardData();
  Bytes blob;
  if (role == "read") {
    std::printf("pub0 %s\n", hex(containerPublicBlob(d, 0, blob) == 0 ? blob : Bytes()).c_str());
    std::printf("pub4 %s\n", hex(containerPublicBlob(d, 4, blob) == 0 ? blob : Bytes()).c_str());
    Bytes file;
    std::printf("ksc00 %s\n", hex(readCardFile(d, "mscp", "ksc00", file) == 0 ? file : Bytes()).c_str());
    std::printf("kxc04 %s\n", hex(readCardFile(d, "mscp", "kxc04", file) == 0 ? file : Bytes()).c_str());
    std::printf("ksc01 %s\n", hex(readCardFile(d, "mscp", "ksc01", file) == 0 ? file : Bytes()).c_str());
  } else if (role == "admin-cardcf") {
    PBYTE challenge = nullptr;
    DWORD size = 0;
    DWORD result = d.pfnCardGetChallengeEx(&d, ROLE_ADMIN, &challenge, &size, 0);
    const Bytes block(challenge, challenge + (challenge != nullptr ? size : 0));
    if (challenge != nullptr) d.pfnCspFree(challenge);
    const std::optional<vcard::Bytes> response = vcard::adminEncrypt(vcard::kAlg3des, vcard::kAdminKey, block);
    if (result == 0 && response) {
      Bytes answer(response->begin(), response->end());
      DWORD attempts = 0;
      result = d.pfnCardAuthenticateEx(&d, ROLE_ADMIN, 0, answer.data(), static_cast<DWORD>(answer.size()), nullptr,
                                       nullptr, &attempts);
    }
    std::printf("admin %s\n", hex32(result).c_str());
    std::printf("cardcf %s\n", hex32(writeNextCardCf(d)).c_str());
  } else if (role == "import2") {
    const bool admin =
        vcard::authenticateAdministrator([&d](const Bytes& command) { return transmitWhole(d.hScard, command); });
    std::printf("admin %s\n", admin ? "yes" : "no");
    std::printf("pin %s\n", hex32(userPin(d)).c_str());
    Bytes key = agreementKeyBlob();
    std::printf("import2 %s\n", hex32(d.pfnCardCreateContainerEx(&d, 2, CARD_CREATE_CONTAINER_KEY_IMPORT,
                                                                   AT_ECDHE_P256, 256, key.data(), ROLE_USER))
                                     .c_str());
    scframework::core::secureZero(key.data(), key.size());
    containerPublicBlob(d, 2, blob);
    std::printf("pub2 %s\n", hex(blob).c_str());
    std::printf("cardcf %s\n", hex32(writeNextCardCf(d)).c_str());
  } else {
    // The card takes key generation and deletion after its administration key, in the card session.
    const bool admin =
        vcard::authenticateAdministrator([&d](const Bytes& command) { return transmitWhole(d.hScard, command); });
    std::printf("admin %s\n", admin ? "yes" : "no");
    std::printf("pin %s\n", hex32(userPin(d)).c_str());
    if (role == "delete") {
      std::printf("delete1 %s\n", hex32(d.pfnCardDeleteContainer(&d, 1, 0)).c_str());
    } else if (role == "certificate1") {
      // A renewal that keeps the key: its certificate alone is new (a signature certificate, as
      // the one it replaces).
      Bytes certificate = containerPublicBlob(d, 1, blob) == 0
                              ? certificateForBlob(blob, "critical,digitalSignature,nonRepudiation")
                              : Bytes();
      std::printf("ksc01 %s\n", hex(certificate).c_str());
      std::printf("write1 %s\n", hex32(d.pfnCardWriteFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>("ksc01"),
                                                           0, certificate.data(),
                                                           static_cast<DWORD>(certificate.size())))
                                      .c_str());
    } else {
      std::printf("generate0 %s\n",
                  hex32(d.pfnCardCreateContainerEx(&d, 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr,
                                                   ROLE_USER))
                      .c_str());
      containerPublicBlob(d, 0, blob);
      std::printf("pub0 %s\n", hex(blob).c_str());
      const Bytes certificate0 = certificateForBlob(blob);
      std::printf("ksc00 %s\n", hex(certificate0).c_str());
      std::printf("write0 %s\n", hex32(writeCertificate(d, "ksc00", certificate0)).c_str());
      // The container's record as the host writes it back after the change.
      Bytes cmapfile;
      DWORD cmap = readCardFile(d, "mscp", "cmapfile", cmapfile);
      if (cmap == 0)
        cmap = d.pfnCardWriteFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>("cmapfile"), 0, cmapfile.data(),
                                  static_cast<DWORD>(cmapfile.size()));
      std::printf("cmapfile %s\n", hex32(cmap).c_str());
      std::printf("generate4 %s\n",
                  hex32(d.pfnCardCreateContainerEx(&d, 4, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 2048, nullptr,
                                                   ROLE_USER))
                      .c_str());
      containerPublicBlob(d, 4, blob);
      std::printf("pub4 %s\n", hex(blob).c_str());
      const Bytes certificate4 = certificateForBlob(blob);
      std::printf("kxc04 %s\n", hex(certificate4).c_str());
      std::printf("write4 %s\n", hex32(writeCertificate(d, "kxc04", certificate4)).c_str());
      if (role == "renew") std::printf("cardcf %s\n", hex32(writeNextCardCf(d)).c_str());
    }
  }
  std::printf("delete %s\n", hex32(host.deleteContext()).c_str());
  return 0;
}

// ---- The rows ------------------------------------------------------------------------------

// An agreement of the context over the container with a key of the test's own: the index, and the
// key whose point it gave.
struct Agreement {
  BYTE index = 0;
  Pkey ours;
};
DWORD agree(CARD_DATA& d, BYTE container, Agreement& agreement) {
  agreement.ours.reset(EVP_EC_gen("P-256"));
  Bytes point(65);
  std::size_t pointLength = 0;
  if (EVP_PKEY_get_octet_string_param(agreement.ours.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &pointLength) != 1)
    return 0xFFFFFFFFu;
  // BCRYPT_ECCKEY_BLOB: "ECK1", cbKey 32, then X and Y.
  Bytes blob = {'E', 'C', 'K', '1', 32, 0, 0, 0};
  blob.insert(blob.end(), point.begin() + 1, point.end());
  CARD_DH_AGREEMENT_INFO info{};
  info.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
  info.bContainerIndex = container;
  info.dwPublicKey = static_cast<DWORD>(blob.size());
  info.pbPublicKey = blob.data();
  const DWORD result = d.pfnCardConstructDHAgreement(&d, &info);
  agreement.index = info.bSecretAgreementIndex;
  return result;
}
// SHA-256 of OpenSSL's ECDH of our key with the card key of the public blob.
Bytes expectedHash(EVP_PKEY* ours, Bytes blob) {
  if (blob.size() < 4) return {};
  std::memcpy(blob.data(), "ECS1", 4);  // the same point, in the form keyOfBlob reads
  Pkey card = keyOfBlob(blob);
  if (!card) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours, nullptr);
  std::size_t length = 0;
  Bytes secret;
  if (EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, card.get()) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &length) == 1) {
    secret.resize(length);
    if (EVP_PKEY_derive(ctx, secret.data(), &length) != 1) secret.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  if (secret.empty()) return {};
  Bytes hash(SHA256_DIGEST_LENGTH);
  SHA256(secret.data(), secret.size(), hash.data());
  return hash;
}

class OpenContext : public SecondSlotCardTest<> {
 protected:
  CARD_DATA& d() { return m_host->cardData(); }

  // What a host does when it begins its work: every file read, container 0's key, the PIN.
  void readEverything() {
    for (const char* directory : {static_cast<const char*>(nullptr), "mscp"}) {
      for (const std::string& file : listFiles(d(), directory)) {
        Bytes content;
        EXPECT_EQ(readCardFile(d(), directory, file.c_str(), content), 0u) << file;
      }
    }
    Bytes blob;
    ASSERT_EQ(containerPublicBlob(d(), 0, blob), 0u);
    ASSERT_EQ(userPin(d()), 0u);
  }
  Bytes cardCf() {
    Bytes content;
    EXPECT_EQ(readCardFile(d(), nullptr, "cardcf", content), 0u);
    return content;
  }
  bool listed(const char* file) {
    const std::vector<std::string> files = listFiles(d(), "mscp");
    return std::find(files.begin(), files.end(), file) != files.end();
  }
  // Container 0 signs, and the signature verifies against the key of the public blob A reported.
  void expectSignsWith(const Bytes& reportedBlob, const char* text) {
    const Bytes hash = sha256Of(text);
    Bytes signature;
    ASSERT_EQ(signHash(d(), 0, AT_ECDSA_P256, hash, signature), 0u);
    Pkey reported = keyOfBlob(reportedBlob);
    ASSERT_TRUE(reported);
    EXPECT_TRUE(verifiesEcdsa(reported.get(), signature, hash)) << "the signature verifies against A's key";
  }
  // The key establishments of the OPACITY secure messaging the card received.
  std::size_t keyEstablishments() const {
    std::size_t count = 0;
    for (const std::string& line : m_card->trace())
      if (line.compare(0, 9, "-> 00 87 ") == 0 && line.compare(11, 3, " 04") == 0) ++count;
    return count;
  }
};

struct RenewalRow {
  const char* name;
  const char* preset;
  const char* role;  // "renew" or "renew-nocardcf"
  bool otherAccount;
};
void PrintTo(const RenewalRow& row, std::ostream* out) { *out << row.name; }

class RenewalByAnotherProcess : public OpenContext, public ::testing::WithParamInterface<RenewalRow> {};

TEST_P(RenewalByAnotherProcess, IsSeenAtTheNextCardCf) {
  const RenewalRow& row = GetParam();
  if (row.otherAccount && (geteuid() != 0 || !canRunAs(kOtherAccount)))
    GTEST_SKIP() << "runs a process as uid " << kOtherAccount << ": needs root";
  ASSERT_NO_FATAL_FAILURE(insertCard(vcard::preset(row.preset)));
  readEverything();
  const Bytes cardCfBefore = cardCf();
  Bytes keyBefore;
  ASSERT_EQ(containerPublicBlob(d(), 0, keyBefore), 0u);
  ASSERT_FALSE(listed("kxc04"));

  const Printed b = runOther(row.role, row.otherAccount ? kOtherAccount : 0);
  ASSERT_EQ(b.exit, 0) << b.text;
  for (const char* step : {"acquire", "pin", "generate0", "write0", "cmapfile", "generate4", "write4", "delete"})
    ASSERT_EQ(b.value(step), "00000000") << step << "\n" << b.text;
  ASSERT_EQ(b.value("admin"), "yes") << b.text;
  if (std::string(row.role) == "renew") {
    ASSERT_EQ(b.value("cardcf"), "00000000") << b.text;
  }
  ASSERT_NE(b.value("pub0"), hex(keyBefore)) << "B made a new key";

  // A asks whether the card changed, as Base CSP does when it begins its work.
  const std::uint64_t beforeReload = m_card->apduCount();
  EXPECT_NE(cardCf(), cardCfBefore);
  // B of the same account kept the reader's cache with the card, which A then loads from; another
  // account's cache is not A's, and A reads the card again.
  if (row.otherAccount) {
    EXPECT_GT(m_card->apduCount() - beforeReload, 2u) << "the card read again";
  } else {
    EXPECT_LE(m_card->apduCount() - beforeReload, 2u) << "loaded from the shared cache";
  }
  Bytes key0, key4, ksc00, kxc04;
  ASSERT_EQ(containerPublicBlob(d(), 0, key0), 0u);
  EXPECT_EQ(hex(key0), b.value("pub0")) << "container 0 holds B's key";
  ASSERT_EQ(readCardFile(d(), "mscp", "ksc00", ksc00), 0u);
  EXPECT_EQ(hex(ksc00), b.value("ksc00")) << "B's certificate";
  EXPECT_TRUE(listed("kxc04"));
  EXPECT_EQ(containerPublicBlob(d(), 4, key4), 0u);
  EXPECT_EQ(hex(key4), b.value("pub4"));
  EXPECT_EQ(readCardFile(d(), "mscp", "kxc04", kxc04), 0u);
  EXPECT_EQ(hex(kxc04), b.value("kxc04"));

  // The PIN stays verified (the card keeps its status): A signs at once, with the key it reports.
  expectSignsWith(key0, "signed after the renewal");

  // A new process reads what A offers.
  const Printed fresh = runOther("read");
  ASSERT_EQ(fresh.exit, 0) << fresh.text;
  EXPECT_EQ(fresh.value("pub0"), hex(key0));
  EXPECT_EQ(fresh.value("ksc00"), hex(ksc00));
  EXPECT_EQ(fresh.value("pub4"), hex(key4));
  EXPECT_EQ(fresh.value("kxc04"), hex(kxc04));

  // Once loaded again, the next "cardcf" costs its record read and gives the same record.
  const Bytes cardCfAfter = cardCf();
  const std::uint64_t commands = m_card->apduCount();
  EXPECT_EQ(cardCf(), cardCfAfter);
  EXPECT_EQ(m_card->apduCount() - commands, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RenewalByAnotherProcess,
    ::testing::Values(RenewalRow{"tavrin", "tavrin-0242", "renew", false},
                      RenewalRow{"opacity_contact", "piv-opacity-27-contact", "renew", false},
                      RenewalRow{"tavrin_other_account", "tavrin-0242", "renew", true},
                      RenewalRow{"opacity_contact_other_account", "piv-opacity-27-contact", "renew", true},
                      RenewalRow{"tavrin_without_cardcf", "tavrin-0242", "renew-nocardcf", false},
                      RenewalRow{"opacity_contact_other_account_without_cardcf", "piv-opacity-27-contact",
                                 "renew-nocardcf", true}),
    [](const ::testing::TestParamInfo<RenewalRow>& info) { return std::string(info.param.name); });

// The card and the account of B in the rows below.
struct AccountRow {
  const char* name;
  const char* preset;
  bool otherAccount;
};
void PrintTo(const AccountRow& row, std::ostream* out) { *out << row.name; }
const AccountRow kAccountRows[] = {{"tavrin", "tavrin-0242", false},
                                   {"opacity_contact", "piv-opacity-27-contact", false},
                                   {"tavrin_other_account", "tavrin-0242", true},
                                   {"opacity_contact_other_account", "piv-opacity-27-contact", true}};
std::string accountRowName(const ::testing::TestParamInfo<AccountRow>& info) { return info.param.name; }

// B writes a new certificate of container 1's key as ksc01 and no "cardcf": the write moves the
// card's state record like every change, and A after its next "cardcf" read, a new process of A's
// account and a cold new process (once A ended) read B's certificate (before: the record stayed
// as it was, A offered the old certificate for as long as it lived, and after B of another account
// so did a new process of A's account, from a shared cache it judged current).
class CertificateByAnotherProcess : public OpenContext, public ::testing::WithParamInterface<AccountRow> {};

TEST_P(CertificateByAnotherProcess, IsReadEverywhereAfterwards) {
  const AccountRow& row = GetParam();
  if (row.otherAccount && (geteuid() != 0 || !canRunAs(kOtherAccount)))
    GTEST_SKIP() << "runs a process as uid " << kOtherAccount << ": needs root";
  ASSERT_NO_FATAL_FAILURE(insertCard(vcard::preset(row.preset)));
  readEverything();
  cardCf();
  Bytes old;
  ASSERT_EQ(readCardFile(d(), "mscp", "ksc01", old), 0u);

  const Printed b = runOther("certificate1", row.otherAccount ? kOtherAccount : 0);
  ASSERT_EQ(b.exit, 0) << b.text;
  for (const char* step : {"acquire", "pin", "write1", "delete"}) ASSERT_EQ(b.value(step), "00000000") << step << "\n" << b.text;
  ASSERT_NE(b.value("ksc01"), hex(old)) << b.text;

  cardCf();
  Bytes now;
  ASSERT_EQ(readCardFile(d(), "mscp", "ksc01", now), 0u);
  EXPECT_EQ(hex(now), b.value("ksc01")) << "A after its cardcf read";
  const Printed fresh = runOther("read");
  EXPECT_EQ(fresh.value("ksc01"), b.value("ksc01")) << "a new process of A's account\n" << fresh.text;
  // A ends, and with it every process of the account.
  EXPECT_EQ(m_host->deleteContext(), 0u);
  m_host.reset();
  const Printed cold = runOther("read");
  EXPECT_EQ(cold.value("ksc01"), b.value("ksc01")) << "a cold new process\n" << cold.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, CertificateByAnotherProcess, ::testing::ValuesIn(kAccountRows), accountRowName);

// B renews container 0 and enrols container 4 (with its "cardcf"); A then makes a change of its
// own before it reads "cardcf": ksc03 deleted, or a key generated over container 0. A's change
// found B's record on the card before it wrote its own, and A's next "cardcf" read loads the card
// again: A lists container 4 with B's key and kxc04, container 0 holds B's key (after the deletion)
// or A's new one (after the generation), and A's signature verifies against the key it reports
// (before: A's own stamp hid B's change for good, A listed no container 4 and after the deletion
// reported container 0's old key while signing with B's).
struct OwnChangeRow {
  AccountRow card;
  bool generate;
};
void PrintTo(const OwnChangeRow& row, std::ostream* out) { *out << row.card.name << (row.generate ? " generation" : " deletion"); }

class OwnChangeAfterAnotherProcess : public OpenContext, public ::testing::WithParamInterface<OwnChangeRow> {};

TEST_P(OwnChangeAfterAnotherProcess, KeepsWhatTheOtherChanged) {
  const OwnChangeRow& row = GetParam();
  if (row.card.otherAccount && (geteuid() != 0 || !canRunAs(kOtherAccount)))
    GTEST_SKIP() << "runs a process as uid " << kOtherAccount << ": needs root";
  ASSERT_NO_FATAL_FAILURE(insertCard(vcard::preset(row.card.preset)));
  readEverything();
  cardCf();
  ASSERT_FALSE(listed("kxc04"));
  ASSERT_TRUE(listed("ksc03"));

  const Printed b = runOther("renew", row.card.otherAccount ? kOtherAccount : 0);
  ASSERT_EQ(b.exit, 0) << b.text;
  for (const char* step : {"acquire", "pin", "generate0", "write0", "generate4", "write4", "cardcf", "delete"})
    ASSERT_EQ(b.value(step), "00000000") << step << "\n" << b.text;

  ASSERT_TRUE(vcard::authenticateAdministrator([this](const Bytes& command) { return transmitWhole(d().hScard, command); }));
  Bytes own;
  if (row.generate) {
    ASSERT_EQ(d().pfnCardCreateContainerEx(&d(), 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr,
                                           ROLE_USER),
              0u);
    ASSERT_EQ(containerPublicBlob(d(), 0, own), 0u);
  } else {
    ASSERT_EQ(d().pfnCardDeleteFile(&d(), const_cast<LPSTR>("mscp"), const_cast<LPSTR>("ksc03"), 0), 0u);
  }

  cardCf();
  EXPECT_TRUE(listed("kxc04"));
  Bytes key4, kxc04;
  EXPECT_EQ(containerPublicBlob(d(), 4, key4), 0u);
  EXPECT_EQ(hex(key4), b.value("pub4")) << "B's key in container 4";
  EXPECT_EQ(readCardFile(d(), "mscp", "kxc04", kxc04), 0u);
  EXPECT_EQ(hex(kxc04), b.value("kxc04"));
  EXPECT_EQ(listed("ksc03"), row.generate);
  Bytes key0;
  ASSERT_EQ(containerPublicBlob(d(), 0, key0), 0u);
  if (row.generate) {
    EXPECT_EQ(key0, own) << "A's own new key";
  } else {
    EXPECT_EQ(hex(key0), b.value("pub0")) << "B's key in container 0";
    Bytes ksc00;
    EXPECT_EQ(readCardFile(d(), "mscp", "ksc00", ksc00), 0u);
    EXPECT_EQ(hex(ksc00), b.value("ksc00"));
  }
  expectSignsWith(key0, "signed after both changes");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OwnChangeAfterAnotherProcess,
    ::testing::Values(OwnChangeRow{kAccountRows[0], false}, OwnChangeRow{kAccountRows[0], true},
                      OwnChangeRow{kAccountRows[1], false}, OwnChangeRow{kAccountRows[1], true},
                      OwnChangeRow{kAccountRows[2], false}, OwnChangeRow{kAccountRows[2], true},
                      OwnChangeRow{kAccountRows[3], false}, OwnChangeRow{kAccountRows[3], true}),
    [](const ::testing::TestParamInfo<OwnChangeRow>& info) {
      return std::string(info.param.card.name) + (info.param.generate ? "_generation" : "_deletion");
    });

// B deletes container 1, which A listed: A no longer offers it, and a signature with its index
// answers that there is no such container.
TEST_F(OpenContext, ContainerDeletedByAnotherProcessIsNoLongerOffered) {
  ASSERT_NO_FATAL_FAILURE(insertCard(vcard::preset("tavrin-0242")));
  readEverything();
  Bytes key1;
  ASSERT_EQ(containerPublicBlob(d(), 1, key1), 0u);
  ASSERT_TRUE(listed("ksc01"));

  const Printed b = runOther("delete");
  ASSERT_EQ(b.exit, 0) << b.text;
  ASSERT_EQ(b.value("delete1"), "00000000") << b.text;

  cardCf();
  EXPECT_EQ(containerPublicBlob(d(), 1, key1), kNoKeyContainer);
  EXPECT_FALSE(listed("ksc01"));
  Bytes cmapfile;
  ASSERT_EQ(readCardFile(d(), "mscp", "cmapfile", cmapfile), 0u);
  ASSERT_GE(cmapfile.size(), 2 * 86u);
  EXPECT_EQ(cmapfile[86 + 80] & CONTAINER_MAP_VALID_CONTAINER, 0) << "record 1 no longer valid";
  Bytes signature;
  EXPECT_EQ(signHash(d(), 1, AT_ECDSA_P256, sha256Of("container 1"), signature), kNoKeyContainer);
  EXPECT_TRUE(signature.empty());
  // Container 0 still signs with the PIN A verified before.
  Bytes key0;
  ASSERT_EQ(containerPublicBlob(d(), 0, key0), 0u);
  const Bytes hash = sha256Of("container 0");
  ASSERT_EQ(signHash(d(), 0, AT_ECDSA_P256, hash, signature), 0u);
  Pkey key = keyOfBlob(key0);
  ASSERT_TRUE(key);
  EXPECT_TRUE(verifiesEcdsa(key.get(), signature, hash));
}

// Over contactless the context loads the card again without a secure-messaging session of its
// own making: after a change by B of the same account, which goes on in the session they share
// through the reader's cache, the context loads from that cache within the session; after B of
// another account, which had to open a session of its own on the card, the context reads the card
// under the one session its next command opens. No counter or MAC chain is used twice.
class ContactlessReload : public OpenContext, public ::testing::WithParamInterface<bool> {};

TEST_P(ContactlessReload, KeepsOneSecureMessagingSession) {
  const bool otherAccount = GetParam();
  if (otherAccount && (geteuid() != 0 || !canRunAs(kOtherAccount)))
    GTEST_SKIP() << "runs a process as uid " << kOtherAccount << ": needs root";
  ASSERT_NO_FATAL_FAILURE(insertCard(vcard::preset("piv-opacity-2e")));
  for (const std::string& file : listFiles(d(), "mscp")) {
    Bytes content;
    readCardFile(d(), "mscp", file.c_str(), content);
  }
  const Bytes cardCfBefore = cardCf();
  ASSERT_EQ(keyEstablishments(), 1u) << "the context runs under secure messaging";

  const Printed b = runOther("admin-cardcf", otherAccount ? kOtherAccount : 0);
  ASSERT_EQ(b.exit, 0) << b.text;
  ASSERT_EQ(b.value("admin"), "00000000") << b.text;
  ASSERT_EQ(b.value("cardcf"), "00000000") << b.text;
  const std::size_t establishments = keyEstablishments();
  EXPECT_EQ(establishments, otherAccount ? 2u : 1u) << "B of the same account went on in the shared session";

  const std::uint64_t commands = m_card->apduCount();
  EXPECT_NE(cardCf(), cardCfBefore);
  if (otherAccount) {
    EXPECT_GT(m_card->apduCount() - commands, 2u) << "the card was read again";
    EXPECT_EQ(keyEstablishments(), establishments + 1) << "one session for the context's commands after B's";
  } else {
    EXPECT_EQ(keyEstablishments(), establishments) << "no key establishment for the reload";
  }
  EXPECT_TRUE(listed("cmapfile"));
  Bytes key;
  EXPECT_EQ(containerPublicBlob(d(), 0, key), 0u) << "the containers are there again";
  // The session stays open in the reader's cache: a new process of the account goes on in it.
  const std::size_t afterReload = keyEstablishments();
  const Printed fresh = runOther("read");
  EXPECT_EQ(fresh.value("acquire"), "00000000") << fresh.text;
  EXPECT_EQ(keyEstablishments(), afterReload) << "the new process took the session over";
  EXPECT_EQ(m_card->secureMessagingReuses(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Rows, ContactlessReload, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "other_account" : "same_account");
                         });

// An agreement A made over container 2 gives no secret once B replaced that container's key (never
// one of the new key); a new agreement is made with B's key. After a change that left the key, the
// agreement gives what it gave.
TEST_F(OpenContext, AgreementOverAReplacedKeyIsWithdrawn) {
  ASSERT_NO_FATAL_FAILURE(insertCard(vcard::preset("tavrin-0242")));
  readEverything();
  Bytes key2;
  ASSERT_EQ(containerPublicBlob(d(), 2, key2), 0u);
  Agreement kept, replaced;
  ASSERT_EQ(agree(d(), 2, kept), 0u);
  Bytes derived;
  ASSERT_EQ(deriveSha256(d(), kept.index, derived), 0u);
  ASSERT_EQ(derived, expectedHash(kept.ours.get(), key2));

  // A change that leaves container 2's key: the agreement stays.
  const Printed other = runOther("admin-cardcf");
  ASSERT_EQ(other.value("cardcf"), "00000000") << other.text;
  cardCf();
  Bytes again;
  EXPECT_EQ(deriveSha256(d(), kept.index, again), 0u);
  EXPECT_EQ(again, derived);

  ASSERT_EQ(agree(d(), 2, replaced), 0u);
  const Printed b = runOther("import2");
  ASSERT_EQ(b.exit, 0) << b.text;
  ASSERT_EQ(b.value("import2"), "00000000") << b.text;
  ASSERT_NE(b.value("pub2"), hex(key2)) << b.text;
  cardCf();
  Bytes withdrawn;
  EXPECT_EQ(deriveSha256(d(), kept.index, withdrawn), kNoKeyContainer);
  EXPECT_EQ(deriveSha256(d(), replaced.index, withdrawn), kNoKeyContainer);
  EXPECT_TRUE(withdrawn.empty());
  EXPECT_EQ(d().pfnCardDestroyDHAgreement(&d(), replaced.index, 0), 0u);

  Bytes newKey;
  ASSERT_EQ(containerPublicBlob(d(), 2, newKey), 0u);
  EXPECT_EQ(hex(newKey), b.value("pub2"));
  Agreement fresh;
  ASSERT_EQ(agree(d(), 2, fresh), 0u);
  ASSERT_EQ(deriveSha256(d(), fresh.index, derived), 0u);
  EXPECT_EQ(derived, expectedHash(fresh.ours.get(), newKey)) << "made with B's key";
}

// The controls: A's own enrolment (a key with its certificate and the next "cardcf", then one
// without a "cardcf" of its own) is in its table at once; its "cardcf" reads send the record
// read alone and load nothing again.
TEST_F(OpenContext, OwnEnrolmentIsSeenWithoutAReload) {
  ASSERT_NO_FATAL_FAILURE(insertCard(vcard::preset("tavrin-0242")));
  readEverything();
  const Bytes cardCfBefore = cardCf();
  std::uint64_t commands = m_card->apduCount();
  EXPECT_EQ(cardCf(), cardCfBefore);
  EXPECT_EQ(m_card->apduCount() - commands, 1u) << "one record read, nothing loaded";

  ASSERT_TRUE(vcard::authenticateAdministrator([this](const Bytes& command) { return transmitWhole(d().hScard, command); }));
  ASSERT_EQ(d().pfnCardCreateContainerEx(&d(), 4, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 2048, nullptr,
                                         ROLE_USER),
            0u);
  Bytes key4;
  ASSERT_EQ(containerPublicBlob(d(), 4, key4), 0u);
  const Bytes certificate = certificateForBlob(key4);
  ASSERT_EQ(writeCertificate(d(), "kxc04", certificate), 0u);
  EXPECT_TRUE(listed("kxc04"));
  ASSERT_EQ(writeNextCardCf(d()), 0u);
  commands = m_card->apduCount();
  const Bytes written = cardCf();
  EXPECT_NE(written, cardCfBefore);
  EXPECT_EQ(m_card->apduCount() - commands, 1u) << "its own change is no reason to load the card again";
  Bytes file;
  ASSERT_EQ(readCardFile(d(), "mscp", "kxc04", file), 0u);
  EXPECT_EQ(file, certificate);

  // Container 0 renewed without a "cardcf" of its own: the card's scrambled record is answered.
  ASSERT_EQ(d().pfnCardCreateContainerEx(&d(), 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr, ROLE_USER),
            0u);
  Bytes key0;
  ASSERT_EQ(containerPublicBlob(d(), 0, key0), 0u);
  commands = m_card->apduCount();
  EXPECT_NE(cardCf(), written);
  EXPECT_EQ(m_card->apduCount() - commands, 1u);
  const Bytes hash = sha256Of("own renewal");
  Bytes signature;
  ASSERT_EQ(signHash(d(), 0, AT_ECDSA_P256, hash, signature), 0u);
  Pkey key = keyOfBlob(key0);
  ASSERT_TRUE(key);
  EXPECT_TRUE(verifiesEcdsa(key.get(), signature, hash));
}

}  // namespace
}  // namespace kelvane::testing

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--other") == 0) return kelvane::testing::minidriverHost(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
