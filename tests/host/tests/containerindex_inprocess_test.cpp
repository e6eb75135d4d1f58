// A container's index names the same key in the process that changed the card and in a new
// process that loads the card from the card (its own cache): after a renewal over a container
// whose key the card puts in another slot, deletions and enrolments. Each new key's certificate
// is written as its container's file; the new process finds that file's key in the container and
// signs with it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/inprocesshost.h"

namespace kelvane::testing {
namespace {

// One change of a container through CardCreateContainerEx (a key made on the card) or
// CardDeleteContainer.
struct IndexStep {
  bool generate;
  BYTE index;
  DWORD keySpec;
  DWORD bits;
};
IndexStep make(BYTE index, DWORD keySpec, DWORD bits = 0) { return {true, index, keySpec, bits}; }
IndexStep drop(BYTE index) { return {false, index, 0, 0}; }

// The container's key as the process lists it (none without one).
Pkey listedKey(HostProcess& host, BYTE index) { return keyOfBlob(host.publicBlob(index)); }

// Whether two listings name the same key (or none both).
bool sameKey(const Pkey& a, const Pkey& b) {
  if (!a || !b) return !a && !b;
  return EVP_PKEY_eq(a.get(), b.get()) == 1;
}

// The container's certificate file names the key the container lists, and the container signs
// with that key.
bool signsWithItsCertificatesKey(HostProcess& host, BYTE index, DWORD keySpec) {
  Bytes certificate;
  if (readCardFile(host.d(), "mscp", containerCertificateFile(index, keySpec).c_str(), certificate) != 0) return false;
  Pkey key = keyOfCertificate(certificate);
  if (!key || !sameKey(key, listedKey(host, index))) return false;
  const Bytes hash = sha256Of("container " + std::to_string(index));
  std::vector<BYTE> signature;
  return host.demo().signData(index, hash, &signature).result == 0 &&
         verifiesHostSignature(key.get(), signature, hash);
}

// The flags of the cmapfile's records (valid 1, default 2), one digit each.
std::string containerFlags(HostProcess& host) {
  Bytes cmapfile;
  if (readCardFile(host.d(), "mscp", "cmapfile", cmapfile) != 0) return "unread";
  std::string flags;
  for (std::size_t at = 80; at < cmapfile.size(); at += 86) flags += std::to_string(cmapfile[at]);
  return flags;
}

struct IndexRow {
  const char* name;
  const char* preset;
  bool administrator;  // the card takes key changes after its administration key
  std::vector<IndexStep> steps;
};

constexpr BYTE kIndices = 10;

TEST(ContainerIndices, NameTheSameKeyInANewProcess) {
  const IndexRow rows[] = {
      {"tavrin-0242: container 1 renewed, into another slot", "tavrin-0242", true, {make(1, AT_SIGNATURE, 2048)}},
      {"OPACITY card over contact: container 1 renewed", "piv-opacity-27-contact", true, {make(1, AT_SIGNATURE, 2048)}},
      {"tavrin-0242-user: 4, 5, 6 enrolled, 5 and 6 deleted, 6 enrolled again",
       "tavrin-0242-user",
       false,
       {make(4, AT_KEYEXCHANGE, 2048), make(5, AT_KEYEXCHANGE, 2048), make(6, AT_KEYEXCHANGE, 2048), drop(5),
        drop(6), make(6, AT_KEYEXCHANGE, 2048)}},
      {"tavrin-0242-user: container 1 renewed, then 4 enrolled", "tavrin-0242-user", false,
       {make(1, AT_SIGNATURE, 2048), make(4, AT_KEYEXCHANGE, 2048)}},
      {"tavrin-0242: container 0 deleted, the others stay", "tavrin-0242", true, {drop(0)}},
      // Controls: the key stays in its slot, a new container after the card's.
      {"tavrin-0242: container 0 renewed in its slot", "tavrin-0242", true, {make(0, AT_ECDSA_P256)}},
      {"tavrin-0242: container 4 enrolled", "tavrin-0242", true, {make(4, AT_KEYEXCHANGE, 2048)}},
  };
  for (const IndexRow& row : rows) {
    SCOPED_TRACE(row.name);
    CardInReader reader(vcard::preset(row.preset));
    std::map<BYTE, Pkey> keys;         // what the changing process lists at the end
    std::string flags;                 // and the flags of its cmapfile records
    std::map<BYTE, DWORD> made;        // the containers whose keys the steps made, with their key spec
    {
      HostProcess host(reader.card);
      ASSERT_TRUE(host.acquire());
      if (row.administrator) ASSERT_TRUE(vcard::authenticateAdministrator(reader.card));
      ASSERT_EQ(host.authenticatePin(row.preset), 0u);
      for (const IndexStep& step : row.steps) {
        SCOPED_TRACE(static_cast<int>(step.index));
        if (!step.generate) {
          ASSERT_EQ(host.d().pfnCardDeleteContainer(&host.d(), step.index, 0), 0u);
          made.erase(step.index);
          continue;
        }
        ASSERT_EQ(host.d().pfnCardCreateContainerEx(&host.d(), step.index, CARD_CREATE_CONTAINER_KEY_GEN, step.keySpec,
                                                    step.bits, nullptr, ROLE_USER),
                  0u);
        Pkey key = keyOfBlob(host.publicBlob(step.index));
        ASSERT_TRUE(key);
        const std::string file = containerCertificateFile(step.index, step.keySpec);
        Bytes certificate = certificateFor(key.get());
        const DWORD created = host.d().pfnCardCreateFile(&host.d(), const_cast<LPSTR>("mscp"),
                                                         const_cast<LPSTR>(file.c_str()), 0, EveryoneReadUserWriteAc);
        ASSERT_TRUE(created == 0 || created == static_cast<DWORD>(ERROR_FILE_EXISTS)) << file;
        ASSERT_EQ(host.d().pfnCardWriteFile(&host.d(), const_cast<LPSTR>("mscp"), const_cast<LPSTR>(file.c_str()), 0,
                                            certificate.data(), static_cast<DWORD>(certificate.size())),
                  0u);
        made[step.index] = step.keySpec;
      }
      for (BYTE index = 0; index < kIndices; ++index) keys[index] = listedKey(host, index);
      flags = containerFlags(host);
      for (const auto& [index, keySpec] : made)
        EXPECT_TRUE(signsWithItsCertificatesKey(host, index, keySpec)) << "the changing process, " << int(index);
    }
    HostProcess next(reader.card);
    ASSERT_TRUE(next.acquire());
    ASSERT_EQ(next.authenticatePin(row.preset), 0u);
    for (BYTE index = 0; index < kIndices; ++index)
      EXPECT_TRUE(sameKey(listedKey(next, index), keys[index])) << "container " << int(index);
    EXPECT_EQ(containerFlags(next), flags) << "valid and default containers";
    for (const auto& [index, keySpec] : made)
      EXPECT_TRUE(signsWithItsCertificatesKey(next, index, keySpec)) << "the new process, " << int(index);
  }
}

// A renewal over container 1 whose old key the card keeps (its deletion refused): the old key
// stays a container at an index of its own, and a new process finds both keys where the
// changing process lists them (the card gets the list with one more stamp).
TEST(ContainerIndices, AKeyTheCardKeptKeepsItsIndexInANewProcess) {
  CardInReader reader(vcard::preset("tavrin-0242"));
  std::map<BYTE, Pkey> keys;
  Bytes oldBlob;
  std::optional<BYTE> kept;
  {
    HostProcess host(reader.card);
    ASSERT_TRUE(host.acquire());
    oldBlob = host.publicBlob(1);
    ASSERT_TRUE(vcard::authenticateAdministrator(reader.card));
    ASSERT_EQ(host.authenticatePin("tavrin-0242"), 0u);
    vcard::FaultRule refusal;
    refusal.name = "9C's deletion refused";
    refusal.pattern = {0x00, 0xDB, 0x3F, 0xFF, 0x06, 0x5C, 0x02, 0x9C, 0x02, 0x53, 0x00};
    refusal.sw = 0x6A84;
    reader.card.addFault(refusal);
    EXPECT_EQ(host.d().pfnCardCreateContainerEx(&host.d(), 1, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr,
                                                ROLE_USER),
              0x80100028u);
    reader.card.clearFaults();
    kept = host.containerOf(oldBlob);
    ASSERT_TRUE(kept) << "the old key stays a container";
    EXPECT_NE(*kept, 1);
    for (BYTE index = 0; index < kIndices; ++index) keys[index] = listedKey(host, index);
    ASSERT_TRUE(keys[1]);
  }
  HostProcess next(reader.card);
  ASSERT_TRUE(next.acquire());
  for (BYTE index = 0; index < kIndices; ++index)
    EXPECT_TRUE(sameKey(listedKey(next, index), keys[index])) << "container " << int(index);
  EXPECT_EQ(next.containerOf(oldBlob), kept);
}

}  // namespace
}  // namespace kelvane::testing
