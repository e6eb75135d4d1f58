// A container's index names the same key in every process, through the delivered libraries on the
// real PC/SC stack, with a virtual PIV card of the test's own in vpcd's second slot. The test's
// context (A) is open throughout; another process (R, of A's account or another one) changes the
// card's containers as a host does (the key made on the card, its certificate written as the
// container's file, the cmapfile written back, then the next "cardcf") and, while it still runs,
// a new process of its account reads the card; then A after its "cardcf" read, a new process of
// A's account, a new process of R's account once R ended and one of a third account. Each lists
// the keys R listed at the same indices and signs in the containers R made, with a signature
// that verifies against the certificate R wrote there. The changes: a renewal over container 1
// (the card puts the new key in another slot and deletes 9C's key), and the enrolment of 4, 5 and
// 6, the deletion of 5 and 6 and the enrolment of 6 again; the controls, a renewal of container 0
// in its slot and a new container 4, kept their indices before.
//
// The other processes are this program again: `--other ROLE ...` runs one and prints what it got.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pcsc/winscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/host/hostpadding.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/otherprocess.h"
#include "tests/host/tests/plainclient.h"
#include "tests/host/tests/secondslotcard.h"
#include "tests/host/tests/stackcalls.h"

namespace kelvane::testing {
namespace {

// The accounts of the other processes in the rows that need them (root only).
constexpr uid_t kChangingAccount = 64101;
constexpr uid_t kThirdAccount = 64102;
constexpr BYTE kIndices = 10;

// The container's certificate file names the key it lists, and it signs with that key (the host
// pads RSA blocks).
bool signsWithTheCertificatesKey(CARD_DATA& d, BYTE index, DWORD keySpec) {
  Bytes certificate;
  Bytes blob;
  if (readCardFile(d, "mscp", containerCertificateFile(index, keySpec).c_str(), certificate) != 0 ||
      containerPublicBlob(d, index, blob) != 0)
    return false;
  Pkey key = keyOfCertificate(certificate);
  Pkey listed = keyOfBlob(blob);
  if (!key || !listed || EVP_PKEY_eq(key.get(), listed.get()) != 1) return false;
  usePaddingCallbacks(d);
  const Bytes hash = sha256Of("container " + std::to_string(index));
  Bytes signature;
  return signHash(d, index, keySpec, hash, signature) == 0 && verifiesHostSignature(key.get(), signature, hash);
}

// "index:keySpec" words, the containers whose keys a change made.
std::map<BYTE, DWORD> madeContainers(const std::vector<std::string>& words) {
  std::map<BYTE, DWORD> made;
  for (const std::string& word : words) {
    unsigned index = 0, keySpec = 0;
    if (std::sscanf(word.c_str(), "%u:%u", &index, &keySpec) == 2) made[static_cast<BYTE>(index)] = keySpec;
  }
  return made;
}

// What a process lists: every container's public blob, and for each container made, whether it
// signs with its certificate's key.
void printListing(CARD_DATA& d, const std::map<BYTE, DWORD>& made, const std::string& prefix) {
  for (BYTE index = 0; index < kIndices; ++index) {
    Bytes blob;
    std::printf("%spub%u %s\n", prefix.c_str(), index, hex(containerPublicBlob(d, index, blob) == 0 ? blob : Bytes()).c_str());
  }
  for (const auto& [index, keySpec] : made)
    std::printf("%ssigns%u %s\n", prefix.c_str(), index, signsWithTheCertificatesKey(d, index, keySpec) ? "yes" : "no");
}

// ---- The other processes --------------------------------------------------------------------

// "change ADMIN STEP...": with the administration key (ADMIN 1) and the user PIN, each step
// ("g<index>:<keySpec>:<bits>" a key made on the card with its certificate, "d<index>" a
// deletion), the cmapfile written back, the next "cardcf"; then its listing and that of a new
// process of its account ("warm_"). "read INDEX:KEYSPEC...": the listing of a new process.
int otherProcess(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return 2;
  LibraryHost host(MD_SHIM_LIBRARY);
  if (!connectAndAcquire(host)) return 2;
  CARD_DATA& d = host.cardData();
  std::printf("pin %s\n", hex32(authenticateUser(d, "123456")).c_str());
  if (arguments[0] == "read") {
    printListing(d, madeContainers({arguments.begin() + 1, arguments.end()}), "");
  } else if (arguments[0] == "change" && arguments.size() > 1) {
    if (arguments[1] == "1")
      std::printf("admin %s\n", vcard::authenticateAdministrator(
                                    [&d](const Bytes& command) { return transmitWhole(d.hScard, command); })
                                    ? "yes"
                                    : "no");
    std::map<BYTE, DWORD> made;
    for (std::size_t i = 2; i < arguments.size(); ++i) {
      const std::string& step = arguments[i];
      unsigned index = 0, keySpec = 0, bits = 0;
      DWORD result = 0xFFFFFFFFu;
      if (std::sscanf(step.c_str(), "g%u:%u:%u", &index, &keySpec, &bits) == 3) {
        result = d.pfnCardCreateContainerEx(&d, static_cast<BYTE>(index), CARD_CREATE_CONTAINER_KEY_GEN, keySpec, bits,
                                            nullptr, ROLE_USER);
        Bytes blob;
        Pkey key = result == 0 && containerPublicBlob(d, static_cast<BYTE>(index), blob) == 0 ? keyOfBlob(blob) : Pkey();
        const std::string file = containerCertificateFile(static_cast<BYTE>(index), keySpec);
        if (result == 0 && !key) result = 0xFFFFFFFEu;
        if (result == 0) {
          const DWORD created = d.pfnCardCreateFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>(file.c_str()), 0,
                                                    EveryoneReadUserWriteAc);
          if (created != 0 && created != static_cast<DWORD>(ERROR_FILE_EXISTS)) result = created;
        }
        if (result == 0) {
          Bytes certificate = certificateFor(key.get());
          result = d.pfnCardWriteFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>(file.c_str()), 0,
                                      certificate.data(), static_cast<DWORD>(certificate.size()));
        }
        made[static_cast<BYTE>(index)] = keySpec;
      } else if (std::sscanf(step.c_str(), "d%u", &index) == 1) {
        result = d.pfnCardDeleteContainer(&d, static_cast<BYTE>(index), 0);
        made.erase(static_cast<BYTE>(index));
      }
      std::printf("step%zu %s\n", i - 2, hex32(result).c_str());
    }
    // The container map as the host writes it back after a change, then the next "cardcf".
    Bytes cmapfile;
    DWORD written = readCardFile(d, "mscp", "cmapfile", cmapfile);
    if (written == 0)
      written = d.pfnCardWriteFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>("cmapfile"), 0, cmapfile.data(),
                                   static_cast<DWORD>(cmapfile.size()));
    std::printf("cmapfile %s\n", hex32(written).c_str());
    std::printf("cardcf %s\n", hex32(writeNextCardCf(d)).c_str());
    printListing(d, made, "");
    std::string madeWords;
    for (const auto& [index, keySpec] : made) madeWords += " " + std::to_string(index) + ":" + std::to_string(keySpec);
    // A new process of this account while this one runs: the account's shared cache serves it.
    const Printed warm = runOther("read" + madeWords);
    for (const auto& [name, value] : warm.values) std::printf("warm_%s %s\n", name.c_str(), value.c_str());
    std::printf("made%s\n", madeWords.empty() ? " -" : madeWords.c_str());
  }
  std::printf("delete %s\n", hex32(host.deleteContext()).c_str());
  return 0;
}

// ---- The rows ------------------------------------------------------------------------------

struct IndexRow {
  const char* name;
  const char* preset;
  bool administrator;
  const char* steps;
  bool otherAccount;  // R runs as another account
};
void PrintTo(const IndexRow& row, std::ostream* out) { *out << row.name; }

class ContainerIndexAcrossProcesses : public SecondSlotCardTest<>, public ::testing::WithParamInterface<IndexRow> {
 protected:
  CARD_DATA& d() { return m_host->cardData(); }
};

// The listing of another process is R's: the same blob at every index, and a signature with each
// container R made.
void expectListing(const Printed& listing, const Printed& changer, const std::map<BYTE, DWORD>& made,
                   const std::string& who, const std::string& prefix = "") {
  EXPECT_EQ(listing.value(prefix + "acquire"), "00000000") << who << "\n" << listing.text;
  for (BYTE index = 0; index < kIndices; ++index) {
    const std::string name = "pub" + std::to_string(index);
    EXPECT_EQ(listing.value(prefix + name), changer.value(name)) << who << ", container " << int(index);
  }
  for (const auto& [index, keySpec] : made)
    EXPECT_EQ(listing.value(prefix + "signs" + std::to_string(index)), "yes") << who << ", container " << int(index);
}

TEST_P(ContainerIndexAcrossProcesses, NamesTheSameKeyInEveryProcess) {
  const IndexRow& row = GetParam();
  const bool root = geteuid() == 0 && canRunAs(kChangingAccount) && canRunAs(kThirdAccount);
  if (row.otherAccount && !root) GTEST_SKIP() << "runs processes as uids " << kChangingAccount << ", " << kThirdAccount << ": needs root";
  ASSERT_NO_FATAL_FAILURE(insertCard(vcard::preset(row.preset)));
  // A begins its work: every container's key, the PIN.
  for (BYTE index = 0; index < 4; ++index) {
    Bytes blob;
    containerPublicBlob(d(), index, blob);
  }
  ASSERT_EQ(authenticateUser(d(), "123456"), 0u);
  Bytes cardCf;
  ASSERT_EQ(readCardFile(d(), nullptr, "cardcf", cardCf), 0u);

  const Printed r = runOther(std::string("change ") + (row.administrator ? "1 " : "0 ") + row.steps,
                             row.otherAccount ? kChangingAccount : 0);
  ASSERT_EQ(r.exit, 0) << r.text;
  for (const char* step : {"acquire", "pin", "cmapfile", "cardcf", "delete"}) ASSERT_EQ(r.value(step), "00000000") << step << "\n" << r.text;
  if (row.administrator) ASSERT_EQ(r.value("admin"), "yes") << r.text;
  for (std::size_t i = 0; !r.value("step" + std::to_string(i)).empty(); ++i)
    ASSERT_EQ(r.value("step" + std::to_string(i)), "00000000") << "step " << i << "\n" << r.text;
  std::vector<std::string> madeWords;
  std::istringstream words(r.text.substr(r.text.find("\nmade ") + 6));
  for (std::string word; words >> word && word != "delete";) madeWords.push_back(word);
  const std::map<BYTE, DWORD> made = madeContainers(madeWords);
  ASSERT_FALSE(made.empty()) << r.text;
  std::string readArguments = "read";
  for (const std::string& word : madeWords) readArguments += " " + word;
  for (const auto& [index, keySpec] : made) EXPECT_EQ(r.value("signs" + std::to_string(index)), "yes") << "R, " << int(index);
  expectListing(r, r, made, "a new process of R's account while R runs", "warm_");

  // A after its "cardcf" read.
  ASSERT_EQ(readCardFile(d(), nullptr, "cardcf", cardCf), 0u);
  for (BYTE index = 0; index < kIndices; ++index) {
    Bytes blob;
    EXPECT_EQ(hex(containerPublicBlob(d(), index, blob) == 0 ? blob : Bytes()), r.value("pub" + std::to_string(index)))
        << "A, container " << int(index);
  }
  for (const auto& [index, keySpec] : made) EXPECT_TRUE(signsWithTheCertificatesKey(d(), index, keySpec)) << "A, " << int(index);

  expectListing(runOther(readArguments), r, made, "a new process of A's account");
  if (!root) return;
  if (row.otherAccount) expectListing(runOther(readArguments, kChangingAccount), r, made, "a new process of R's account after R");
  expectListing(runOther(readArguments, kThirdAccount), r, made, "a new process of a third account");
}

// Key specs: AT_SIGNATURE 2, AT_ECDSA_P256 3, AT_KEYEXCHANGE 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, ContainerIndexAcrossProcesses,
    ::testing::Values(
        IndexRow{"tavrin_renewal_of_1", "tavrin-0242", true, "g1:2:2048", false},
        IndexRow{"tavrin_renewal_of_1_other_account", "tavrin-0242", true, "g1:2:2048", true},
        IndexRow{"opacity_contact_renewal_of_1", "piv-opacity-27-contact", true, "g1:2:2048", false},
        IndexRow{"opacity_contact_renewal_of_1_other_account", "piv-opacity-27-contact", true, "g1:2:2048", true},
        IndexRow{"user_enrol_delete_enrol", "tavrin-0242-user", false, "g4:3:0 g5:3:0 g6:3:0 d5 d6 g6:3:0", false},
        IndexRow{"user_enrol_delete_enrol_other_account", "tavrin-0242-user", false,
                 "g4:3:0 g5:3:0 g6:3:0 d5 d6 g6:3:0", true},
        IndexRow{"control_tavrin_renewal_of_0_in_its_slot", "tavrin-0242", true, "g0:3:0", false},
        IndexRow{"control_tavrin_new_container_4", "tavrin-0242", true, "g4:1:2048", false}),
    [](const ::testing::TestParamInfo<IndexRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::testing

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--other") == 0)
    return kelvane::testing::otherProcess(std::vector<std::string>(argv + 2, argv + argc));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
