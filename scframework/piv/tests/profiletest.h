// A PIV service that answers the card-model builders from a description of the card: the
// discovery policy, 3FF3, 3FF6, 3FF7, 3FF0, 7F61 and the certificate files, and records what was
// read. The defaults describe the maker's applet 0242 card with four keys and certificates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scframework/datamodel/cardcontent.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"
#include "tests/card/pivobjects.h"

namespace scframework::piv::testing {

// One row of the key list that ProfileService encodes as 3FF7. The use rule goes to both the
// contact and the contactless interface, and the admin rule is 0x06 on both. For an absent key the
// algorithm argument is ignored: keyRecord(0x82, 0, 5, 0x01, 0, false) stores algorithm 255, not
// 0.
inline KeyContainerRecord keyRecord(std::uint8_t reference, std::uint32_t algorithm, std::uint32_t role,
                                    std::uint8_t useRule, std::uint32_t origin = 0, bool present = true) {
  KeyContainerRecord record;
  record.keyReference = reference;
  record.algorithm = present ? algorithm : 255;
  record.role = role;
  record.contactUseRule.rule = useRule;
  record.contactAdminRule.rule = 0x06;
  record.contactlessUseRule.rule = useRule;
  record.contactlessAdminRule.rule = 0x06;
  record.present = present;
  record.origin = origin;
  return record;
}

// One row of the container list that ProfileService encodes as 3FF6, with the same rules on both
// interfaces. The size is only what the list claims; nothing compares it with the certificate in
// CardInputs::files.
inline ContainerInfoRecord containerRecord(std::uint32_t tag, std::uint64_t size, std::uint8_t readRule = 0x00,
                                           std::uint8_t updateRule = 0x06) {
  ContainerInfoRecord record;
  record.tag = tag;
  record.size = size;
  record.contactReadRule.rule = readRule;
  record.contactUpdateRule.rule = updateRule;
  record.contactlessReadRule.rule = readRule;
  record.contactlessUpdateRule.rule = updateRule;
  return record;
}

// A certificate of a fixture key with the key usage given (empty: no extension); made once.
inline const Bytes& fixtureCertificate(const std::string& key, const std::string& keyUsage) {
  // Map nodes don't move when others are added, so a reference handed out earlier stays valid as
  // more certificates are made.
  static std::map<std::pair<std::string, std::string>, Bytes> made;
  auto& certificate = made[{key, keyUsage}];
  // The look-up above inserts an empty entry for a new pair, so empty means not issued yet.
  if (certificate.empty())
    certificate = vcard::issueCertificate("Profile " + key, vcard::fixtureKey(key), 7, keyUsage, 0);
  return certificate;
}

// 26 bytes: PIV PIN 16, PUK 08, SO PIN 18, global PIN 16, global PUK 08, no SM flags.
inline Bytes chv26() {
  Bytes value(26, 0x00);
  value[0] = 0x16, value[1] = 0x08, value[2] = 0x18, value[3] = 0x16, value[4] = 0x08;
  return value;
}

// What readFile answers for one container. With a result other than Success the content is not
// handed out.
struct CardFile {
  ServiceResult result = ServiceResult::Success;
  Bytes content;
};

// The card as a test describes it. ProfileService encodes or copies these values in its
// constructor, so change them before making the service; later changes have no effect on it.
struct CardInputs {
  // Without a value the object is not stored, and reading tag 0x7E gives NotFound. The same holds
  // for chv and 3FF3.
  std::optional<std::uint16_t> policy = 0x4010;
  std::optional<Bytes> chv = chv26();
  // Below 0x0240 the service offers neither 3FF7 nor 3FF6, even though keys and containers are
  // filled.
  std::uint16_t version = 0x0242;
  std::int32_t cardType = 7;
  std::vector<KeyContainerRecord> keys = {
      keyRecord(0x9A, 0x11, 6, 0x01, 0xF0), keyRecord(0x9C, 0x07, 3, 0x04), keyRecord(0x9D, 0x11, 5, 0x01),
      keyRecord(0x9E, 0x14, 7, 0x00, 0xF0), keyRecord(0x9B, 0x03, 2, 0x00), keyRecord(0x82, 0, 5, 0x01, 0, false)};
  std::vector<ContainerInfoRecord> containers = {containerRecord(0x5FC102, 120), containerRecord(0x5FC105, 1100),
                                                 containerRecord(0x5FC10A, 1100), containerRecord(0x5FC10B, 1100),
                                                 containerRecord(0x5FC101, 1100), containerRecord(0x5FC10D, 0)};
  // By container id.
  std::map<std::uint16_t, CardFile> files = {
      {0x0101, {ServiceResult::Success, fixtureCertificate("p256-a", "critical,digitalSignature")}},
      {0x0100, {ServiceResult::Success, fixtureCertificate("rsa2048-a", "critical,digitalSignature,nonRepudiation")}},
      {0x0102, {ServiceResult::Success, fixtureCertificate("p256-b", "critical,keyAgreement")}},
      {0x0500, {ServiceResult::Success, fixtureCertificate("p384-a", "critical,digitalSignature")}}};
  // While this is empty, 7F61 is not on the card.
  std::vector<vcard::BioTemplate> biometrics;
  // The key history's count of retired keys with their certificates on the card; none: no key
  // history was read.
  std::optional<int> keysWithOnCardCerts;
};

// The connection is made before the service that borrows it.
struct ScriptedConnection {
  iso7816::testing::ScriptedApduStack m_stack;
};

// Bases are constructed in the order listed and destroyed in reverse, so m_stack exists for the
// whole life of the PivService part. As a plain member it would be constructed after PivService.
class ProfileService : private ScriptedConnection, public PivService {
 public:
  // A stack passed in takes the place of m_stack and must outlive the service. Object and file
  // reads don't reach either one: the overrides below answer them from the maps.
  explicit ProfileService(const CardInputs& inputs, iso7816::ApduStack* stack = nullptr)
      : PivService(stack ? stack : &m_stack, iso7816::Aid(kPivAid.data(), kPivAid.size()), iso7816::Aid(),
                   inputs.cardType),
        m_files(inputs.files) {
    if (inputs.policy) m_objects[0x7E] = vcard::discoveryObject(*inputs.policy);
    if (inputs.chv) m_objects[0x3FF3] = vcard::chvManagementObject(*inputs.chv);
    m_objects[0x3FF0] = vcard::appletVersionObject(inputs.version);
    if (!inputs.biometrics.empty()) m_objects[0x7F61] = vcard::bioGroupTemplate(inputs.biometrics);
    // The summary is put straight into the base's member instead of being parsed from an object;
    // otherwise the constructor leaves it alone.
    if (inputs.keysWithOnCardCerts)
      m_pKeyHistorySummary = std::make_unique<KeyHistorySummary>(KeyHistorySummary{*inputs.keysWithOnCardCerts, 0, {}});
    if (inputs.version >= 0x0240) {
      KeyContainerInfoElement keys(inputs.keys);
      // write() gets a bare pointer without a capacity, so the buffer has to be sized by size()
      // first.
      Bytes keyBytes(keys.size());
      keys.write(keyBytes.data());
      m_objects[0x3FF7] = vcard::tlv({0x53}, keyBytes);
      ContainerInfoElement containers(inputs.containers);
      Bytes containerBytes(containers.size());
      containers.write(containerBytes.data());
      m_objects[0x3FF6] = vcard::tlv({0x53}, containerBytes);
    }
  }

  // Replaces or removes what the constructor stored; after a removal the read gives NotFound. A
  // failure set by failRead for the same tag still wins.
  void setObject(std::uint32_t tag, std::optional<Bytes> value) {
    if (value) m_objects[tag] = *value;
    else m_objects.erase(tag);
  }
  void failRead(std::uint32_t tag, ServiceResult result) { m_failures[tag] = result; }
  void setCardKind(std::int32_t kind) { m_iCardKind = kind; }

  // The tag is noted before anything is looked up, so failed and missing reads show in reads too.
  // A scripted failure comes before the stored object, and data is written only when an object is
  // returned.
  ServiceResult readDataObject(std::uint32_t tag, Bytes& data, bool, bool) override {
    reads.push_back(tag);
    if (const auto failure = m_failures.find(tag); failure != m_failures.end()) return failure->second;
    const auto found = m_objects.find(tag);
    if (found == m_objects.end()) return ServiceResult::NotFound;
    data = found->second;
    return ServiceResult::Success;
  }
  // Only the id of the path counts; the rest of it is ignored.
  ServiceResult readFile(const datamodel::ObjectPath& path, Bytes& content, bool, bool) override {
    fileReads.push_back(path.id);
    const auto found = m_files.find(path.id);
    if (found == m_files.end()) return ServiceResult::NotFound;
    if (found->second.result == ServiceResult::Success) content = found->second.content;
    return found->second.result;
  }

  // Tags in the order asked for, repeats included, so a test can also see that something was read
  // twice or not at all.
  std::vector<std::uint32_t> reads;
  std::vector<std::uint16_t> fileReads;

 private:
  std::map<std::uint32_t, Bytes> m_objects;
  std::map<std::uint32_t, ServiceResult> m_failures;
  std::map<std::uint16_t, CardFile> m_files;
};

// Look-ups over a built content's first application.
inline datamodel::Application& firstApplication(datamodel::CardContent& content) {
  // The content must have been built with at least one application; front() of an empty list is
  // undefined.
  return *content.applications().front();
}
// The first match wins, and null means no credential has the label. The application keeps
// ownership.
inline const datamodel::Credential* credentialByLabel(datamodel::Application& application, const std::string& label) {
  for (const auto& credential : application.localCredentials())
    if (credential->getLabel() == label) return credential.get();
  return nullptr;
}
inline std::vector<std::string> credentialLabels(datamodel::Application& application) {
  std::vector<std::string> labels;
  for (const auto& credential : application.localCredentials()) labels.push_back(credential->getLabel());
  return labels;
}
// A private key's id is its key reference as a single byte, so 0x9A is looked up as the id 9A.
inline datamodel::PrivateKeyObject* privateKey(datamodel::Application& application, std::uint8_t reference) {
  return datamodel::findObjectById(application.privateKeys(), Bytes{reference});
}
inline std::vector<std::uint8_t> privateKeyIds(datamodel::Application& application) {
  std::vector<std::uint8_t> ids;
  // at() throws on an empty id, which fails the test instead of reading past the end.
  for (const auto& key : application.privateKeys()) ids.push_back(key->getId().at(0));
  return ids;
}
inline const datamodel::X509CertificateObject* certificate(datamodel::Application& application,
                                                            std::uint16_t container) {
  // The search ends at the first object of the container, so null means either no such object or
  // one that is not an X.509 certificate.
  for (const auto& object : application.certificates())
    if (object->getPath().id == container) return dynamic_cast<const datamodel::X509CertificateObject*>(object.get());
  return nullptr;
}
inline std::vector<std::uint16_t> certificateContainers(datamodel::Application& application) {
  std::vector<std::uint16_t> ids;
  for (const auto& object : application.certificates()) ids.push_back(object->getPath().id);
  return ids;
}

}  // namespace scframework::piv::testing
