/*
 * Implements the service for PIV cards: it works out the card kind, reads the serial number,
 * applet version, retry counters and biometric templates, and fetches challenges and random bytes.
 * Answers from the card are taken apart by the small TLV and BCD helpers at the top, which work on
 * plain bytes and need no card. Challenge and random requests first consult the card content
 * model, because the administration key found there decides the algorithm identifier and the block
 * length. Serial number, challenge and random requests select the application again and try once
 * more after a failed exchange. The factory at the end is handed to the card layer so that it can
 * create the service without naming this class.
 */
#include "scframework/piv/pivservice.h"

#include <algorithm>
#include <set>
#include <utility>

#include "scframework/core/textutils.h"
#include "scframework/iso7816/atr.h"
#include "scframework/iso7816/biometrictemplates.h"
#include "scframework/iso7816/smallelements.h"
#include "scframework/piv/pivhelpers.h"
#include "scframework/piv/pivtables.h"

namespace scframework::piv {

namespace {

using card::CardResult;

constexpr std::uint32_t kAppletVersionTag = 0x3FF0;
constexpr std::uint32_t kChuidTag = 0x5FC102;
constexpr std::uint32_t kBiometricGroupTag = 0x7F61;
constexpr std::uint32_t kBiometricTemplateTag = 0x7F60;
constexpr std::uint8_t kSerialNumberRecord = 3;
// Compared with both a key's getKeyType and a credential's getKeyAlgoId, so the two must go on
// using the same value for AES.
constexpr std::int32_t kKeyTypeAes = 3;

// Reverses the constructor's mapping for kinds 0, 1 and 2. Kind 3 gives card type 9, which the
// constructor has no case for, so a service created with 9 takes its kind from the ATR again. Any
// other kind is treated as type 11.
std::int32_t cardTypeForKind(std::int32_t kind) {
  switch (kind) {
    case 0:
      return 7;
    case 1:
      return 5;
    case 2:
      return 11;
    case 3:
      return 9;
    default:
      return 11;
  }
}

// One BER-TLV of [p, end): tag of at most 3 bytes, length of at most 3 bytes after 81/82/83.
struct Tlv {
  // The pointers refer to the buffer being parsed and own nothing, so a Tlv must not outlive that
  // buffer. The value fields are meaningful only after readTlv has returned true.
  std::uint32_t tag = 0;
  const std::uint8_t* begin = nullptr;  // the tag's first byte
  const std::uint8_t* value = nullptr;
  std::size_t length = 0;
  const std::uint8_t* end() const { return value + length; }
};

// Reads one element and checks every step against end, so a truncated tag, length or value gives
// false, never a partial element. The tag keeps all its bytes: 5F C1 02 becomes 0x5FC102. On false
// only tlv.begin has been changed.
bool readTlv(const std::uint8_t* p, const std::uint8_t* end, Tlv& tlv) {
  tlv.begin = p;
  if (p >= end) return false;
  std::uint32_t tag = *p++;
  // Five set low bits announce further tag bytes, and the top bit of each further byte says
  // whether another follows. A third further byte is refused, which keeps the tag within 24 bits.
  if ((tag & 0x1F) == 0x1F) {
    int more = 0;
    do {
      if (p >= end || ++more > 2) return false;
      tag = (tag << 8) | *p;
    } while (*p++ & 0x80);
  }
  if (p >= end) return false;
  std::size_t length = *p++;
  // With the top bit set, the low seven bits count the length bytes that follow: 82 01 00 means
  // two bytes and a length of 256. A count of 0, the indefinite form, is refused.
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 3 || static_cast<std::size_t>(end - p) < count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | *p++;
  }
  // Compares the length with what is left instead of computing p + length, which could point past
  // the buffer.
  if (static_cast<std::size_t>(end - p) < length) return false;
  tlv.tag = tag;
  tlv.value = p;
  tlv.length = length;
  return true;
}

// Decimal reading of a binary-coded decimal; 0 when a nibble is above 9.
std::uint32_t decimalFromBcd(std::uint32_t value) {
  // Works from the lowest nibble up with a weight of 1, 10, 100 and so on: 0x0240 gives 0 + 4*10 +
  // 2*100 = 240.
  std::uint32_t result = 0;
  std::uint32_t weight = 1;
  for (; value != 0; value >>= 4, weight *= 10) {
    const std::uint32_t digit = value & 0x0F;
    if (digit > 9) return 0;
    result += digit * weight;
  }
  return result;
}

}  // namespace

std::string cardKindLabel(std::int32_t cardKind) {
  switch (cardKind) {
    case 0:
    case 4:
      return "Tavrin SmartCard";
    case 1:
      return "Drenn & Drenn-EP SmartCard";
    case 2:
      return "NPIVP SmartCard";
    case 3:
      return "Varnel Drenn SmartCard";
    default:
      return "Unknown SmartCard";
  }
}

// Chooses the identifier from the elements of a CHUID: tag 34 when it has 16 bytes that are not
// all zero, otherwise tag 30. The first element of each tag counts. A malformed element anywhere
// makes the result empty, even if a usable identifier came before it.
Bytes cardIdentifierFromChuid(const std::uint8_t* value, std::size_t length) {
  if (!value || length == 0) return {};
  const std::uint8_t* end = value + length;
  const Tlv* guid = nullptr;
  const Tlv* fascn = nullptr;
  Tlv elements[2];
  for (const std::uint8_t* p = value; p < end;) {
    Tlv tlv;
    if (!readTlv(p, end, tlv)) return {};
    // The element is copied into elements because tlv ends with each pass of the loop; the pointer
    // serves both as the reference to that copy and as the mark that the tag was seen.
    if (tlv.tag == 0x34 && !guid) guid = &(elements[0] = tlv);
    if (tlv.tag == 0x30 && !fascn) fascn = &(elements[1] = tlv);
    // Each successful read consumes at least a tag and a length byte, so the loop moves on even
    // over an empty value.
    p = tlv.end();
  }
  if (guid && guid->length == 16 && std::any_of(guid->value, guid->end(), [](std::uint8_t b) { return b != 0; }))
    return Bytes(guid->value, guid->end());
  if (!fascn || fascn->length == 0) return {};
  const std::uint8_t* f = fascn->value;
  // A 25-byte value with this beginning is returned whole. Any other is cut to its first 16 bytes,
  // or kept as it is when shorter.
  if (fascn->length == 25 && f[0] == 0xD4 && f[1] == 0xE7 && f[2] == 0x39 && (f[3] & 0x80) != 0)
    return Bytes(f, f + 25);
  return Bytes(f, f + std::min<std::size_t>(fascn->length, 16));
}

// Expects one 7F61 group and collects its 7F60 entries. Other tags inside the group are passed
// over, as are entries the parser cannot decode.
std::vector<BiometricInfoTemplate> biometricInfoTemplatesFrom(const std::uint8_t* bytes, std::size_t length) {
  std::vector<BiometricInfoTemplate> templates;
  if (!bytes || length <= 6) return templates;
  Tlv group;
  if (!readTlv(bytes, bytes + length, group) || group.tag != kBiometricGroupTag) return templates;
  for (const std::uint8_t* p = group.value; p < group.end();) {
    Tlv entry;
    // A broken entry ends the walk because the start of the next one is unknown; the templates
    // decoded so far are still returned.
    if (!readTlv(p, group.end(), entry)) break;
    if (entry.tag == kBiometricTemplateTag) {
      // The parser gets the whole entry, tag and length included, hence begin and not value.
      const auto decoded = iso7816::parseBiometricInformationTemplate(
          entry.begin, static_cast<std::size_t>(entry.end() - entry.begin), false);
      if (decoded)
        templates.push_back({static_cast<std::uint32_t>(decoded->getReferenceDataQualifier()),
                             static_cast<std::uint32_t>(decoded->getType()),
                             static_cast<std::uint32_t>(decoded->getSubtype())});
    }
    p = entry.end();
  }
  return templates;
}

// FF means that there is no identifier for this key type and size. Sizes are in bits and must
// match exactly, so an RSA key of 2047 bits also gives FF.
std::uint8_t pivAlgorithmId(std::int32_t keyType, std::uint32_t bits) {
  if (keyType == datamodel::kKeyTypeRsa) {
    switch (bits) {
      case 1024:
        return 0x06;
      case 2048:
        return 0x07;
      case 3072:
        return 0x05;
      case 4096:
        return 0x16;
    }
  } else if (keyType == datamodel::kKeyTypeEc) {
    switch (bits) {
      case 224:
        return 0x0E;
      case 256:
        return 0x11;
      case 384:
        return 0x14;
      case 521:
        return 0x15;
    }
  }
  return 0xFF;
}

// Returns the algorithm identifier with the block length that challenge buffers are sized by. Any
// type but AES gives 03 with 8 bytes, whatever the size. An AES key of a size not listed,
// including 0 for unknown, is treated like the largest: 0C with 16 bytes.
ChallengeAlgorithm challengeAlgorithmFor(std::int32_t keyType, std::uint32_t keySize) {
  if (keyType != kKeyTypeAes) return {0x03, 8};
  // Sizes in bits or in bytes.
  if (keySize == 128 || keySize == 16) return {0x08, 16};
  if (keySize == 192 || keySize == 24) return {0x0A, 16};
  return {0x0C, 16};
}

// Searches the first application only and wants an identifier of exactly one byte. The key stays
// owned by the content, so the pointer is good only as long as the content is.
const datamodel::SecretKeyObject* findAdministrationKey(datamodel::CardContent* content) {
  if (!content || content->applications().empty() || !content->applications().front()) return nullptr;
  for (const auto& key : content->applications().front()->secretKeys())
    if (key && key->getId() == Bytes{kAdministrationKey}) return key.get();
  return nullptr;
}

ChallengeAlgorithm administrationKeyAlgorithm(datamodel::CardContent* content,
                                              const datamodel::ChallengeResponseCredential* credential) {
  // The key carries its type and size; the credential has only its algorithm identifier
  // (kKeyTypeAes for AES), no size.
  if (const datamodel::SecretKeyObject* key = findAdministrationKey(content))
    return challengeAlgorithmFor(key->getKeyType(), key->getKeySize());
  if (credential != nullptr) return challengeAlgorithmFor(credential->getKeyAlgoId(), credential->getKeySize());
  // Without a key or a credential the type 0 is not AES, so the result is 03 with 8-byte blocks.
  return challengeAlgorithmFor(0, 0);
}

PivService::PivService(iso7816::ApduStack* connection, const iso7816::Aid& aid, const iso7816::Aid& secondAid,
                       std::int32_t cardType)
    : CardService(connection, aid, secondAid, cardType) {
  core::ByteBuffer atr;
  if (connection) atr = connection->getAtr();
  installCard(std::make_unique<PivCard>(connection));
  // Objects that need the PIN never go through the data cache that other processes share.
  std::set<std::uint32_t> protectedTags;
  // The set is built from the data object table, so an object newly marked pinProtected there is
  // kept out of the shared cache without a change here.
  for (const PivDataObject& object : pivDataObjects())
    if (object.pinProtected) protectedTags.insert(object.tag);
  setCredentialProtectedTags(std::move(protectedTags));
  switch (cardType) {
    case 5:
      m_iCardKind = 1;
      break;
    case 7:
      m_iCardKind = 0;
      break;
    case 11:
      m_iCardKind = 2;
      break;
    default:
      // A card type without a case above is replaced by what the card itself reports. The issuer
      // data in the historical bytes give the kind, or kind 2 when they cannot be parsed, and
      // m_cardType is rewritten to match. With an empty ATR both members keep the values they had.
      if (!atr.empty()) {
        const auto parsed = iso7816::Atr::parse(atr);
        const auto issuer = parseIssuerData(parsed ? parsed->getHistoricalBytes() : core::ByteBuffer());
        m_iCardKind = issuer ? issuer->cardKind() : 2;
        m_cardType = cardTypeForKind(m_iCardKind);
      }
  }
  atr.wipe();
}

PivService::~PivService() {
  m_pCachedPin.reset();
  m_pContainerInfo.reset();
  m_pKeyContainerInfo.reset();
  m_pKeyHistorySummary.reset();
  m_pDiscoverySummary.reset();
}

std::int32_t PivService::getPlatform() { return 4; }

// Null when no PivCard is installed, so callers must check before use.
ApplicationSelection* PivService::applicationSelection() {
  return pivCard() != nullptr ? &pivCard()->applicationSelection() : nullptr;
}

// Fills in fixed values first and then overwrites the transport limits with those of the card
// object, if there is one. The key sizes stay fixed, and the call succeeds without a card too.
ServiceResult PivService::getCardCapabilities(card::CardCapabilities& capabilities) {
  const bool npivp = m_iCardKind == 2;
  capabilities.option1 = npivp ? 1 : 0;
  capabilities.option2 = npivp ? 0 : 1;
  capabilities.options3 = {0x01, 0x00, 0x01, 0x01};
  capabilities.options4 = 0x0101;
  capabilities.option5 = 1;
  capabilities.option6 = 0;
  capabilities.extendedLength = 1;
  capabilities.mode = 0;
  capabilities.maxShortResponseLength = 256;
  capabilities.maxExtendedResponseLength = 0x10000;
  capabilities.maxRsaKeySize = 4096;
  capabilities.maxEcKeySize = 521;
  capabilities.maxChallengeLength = 8;
  if (card::Iso7816Card* command = card()) {
    capabilities.extendedLength = command->extendedLengthSupported() ? 1 : 0;
    capabilities.maxShortResponseLength = command->maxShortResponseLength();
    capabilities.maxExtendedResponseLength = command->maxExtendedResponseLength();
    capabilities.maxChallengeLength = command->maxChallengeLength();
  }
  return ServiceResult::Success;
}

// Tries the stored identifier, then record 3, then the CHUID. Only an identifier that was found is
// stored, so a failed call leaves the next one free to read the card again. The format is set to 3
// even when the call fails.
ServiceResult PivService::getFormattedSerialNumber(Bytes& serialNumber, std::int32_t& format, std::int32_t) {
  format = 3;
  if (!m_serialNumber.empty()) {
    serialNumber = m_serialNumber;
    return ServiceResult::Success;
  }
  Bytes read;
  Bytes identifier;
  if (readRecord(kSerialNumberRecord, read, false) == ServiceResult::Success && !read.empty()) {
    const Bytes value = discretionaryValue(read);
    identifier = cardIdentifierFromChuid(value.data(), value.size());
  }
  // A record 3 without an identifier (a written cardid holds the 16 bytes themselves) counts as no
  // record: the CHUID gives the identifier, so such a card still initialises.
  if (identifier.empty()) {
    read.clear();
    ServiceResult result = readDataObject(kChuidTag, read, false, false);
    if (result != ServiceResult::Success) {
      // The failed read may be due to another application being selected, so the application is
      // selected again and the read repeated once; a second failure goes to the caller.
      selectApplication(false);
      read.clear();
      result = readDataObject(kChuidTag, read, false, false);
      if (result != ServiceResult::Success) return result;
    }
    const Bytes value = discretionaryValue(read);
    identifier = cardIdentifierFromChuid(value.data(), value.size());
  }
  // The CHUID was readable here but held no usable identifier, which is reported differently from
  // a read error.
  if (identifier.empty()) return ServiceResult::NotImplemented;
  m_serialNumber = identifier;
  serialNumber = std::move(identifier);
  return ServiceResult::Success;
}

ServiceResult PivService::getSerialNumber(Bytes& serialNumber) {
  std::int32_t format = 0;
  return getFormattedSerialNumber(serialNumber, format, 0);
}

ServiceResult PivService::getAppletVersion(std::uint32_t& version) {
  if (m_appletVersion != 0) {
    version = m_appletVersion;
    return ServiceResult::Success;
  }
  if (!card()) return ServiceResult::NotImplemented;
  Bytes raw;
  const ServiceResult result = readDataObject(kAppletVersionTag, raw, false, false);
  if (result != ServiceResult::Success) return result;
  Bytes versionBytes = discretionaryValue(raw);
  if (versionBytes.empty()) {
    // An answer without a discretionary value is accepted only when it is exactly four bytes long;
    // the version is then its last two bytes.
    if (raw.size() != 4) return ServiceResult::NotImplemented;
    versionBytes.assign(raw.end() - 2, raw.end());
  }
  // Two bytes are joined high byte first and kept as BCD in the member, while the caller gets the
  // decimal reading: 02 40 is kept as 0x0240 and returned as 240. Any other length counts as
  // version 0.
  m_uAppletVersion = versionBytes.size() == 2 ? (static_cast<std::uint32_t>(versionBytes[0]) << 8) | versionBytes[1]
                                              : 0;
  version = decimalFromBcd(m_uAppletVersion);
  return ServiceResult::Success;
}

ServiceResult PivService::getLabel(std::string& label) {
  datamodel::CardContent* content = getCardContent();
  label = content ? content->getLabel() : std::string("PIV SmartCard");
  return ServiceResult::Success;
}

ServiceResult PivService::readBiometricInfo(Bytes& info) {
  return readDataObject(kBiometricGroupTag, info, false, false);
}

ServiceResult PivService::getBiometricInfoTemplates(std::vector<BiometricInfoTemplate>& templates) {
  Bytes group;
  const ServiceResult result = readDataObject(kBiometricGroupTag, group, false, false);
  if (result != ServiceResult::Success) return result;
  // Templates are appended, so entries already in the caller's vector remain.
  for (const auto& entry : biometricInfoTemplatesFrom(group.data(), group.size())) templates.push_back(entry);
  return ServiceResult::Success;
}

// Collects random bytes from challenges requested for the administration key. When the model has
// no such key, or there is no PIV card object, the base class does the work.
ServiceResult PivService::getRandom(std::uint8_t* buffer, std::size_t bufferSize, std::size_t count) {
  if (count == 0) return ServiceResult::InvalidParameter;
  if (!buffer || count > bufferSize) return ServiceResult::InvalidParameter;
  if (!pivCard() || !findAdministrationKey(getCardContent())) return CardService::getRandom(buffer, bufferSize, count);
  const ChallengeAlgorithm how = administrationKeyAlgorithm(getCardContent(), nullptr);
  Bytes collected;
  // One block more than the whole division covers any remainder: 20 bytes in blocks of 16 take
  // 20/16 + 1 = 2 requests and give 32 bytes, of which the first 20 are used. An exact multiple
  // costs one spare block.
  for (std::size_t i = 0; i < count / how.blockLength + 1; ++i) {
    core::ByteBuffer challenge(how.blockLength);
    if (pivCard()->requestChallenge(kAdministrationKey, how.algorithm, challenge) != CardResult::Success) {
      // Each block gets one second attempt after a reselection. If that fails too, the call ends
      // before anything is written to the caller's buffer.
      selectApplication(true);
      if (pivCard()->requestChallenge(kAdministrationKey, how.algorithm, challenge) != CardResult::Success)
        return ServiceResult::GeneralError;
    }
    collected.insert(collected.end(), challenge.begin(), challenge.end());
  }
  // A card that answers short blocks must not leave the buffer partly unfilled.
  if (collected.size() < count) return ServiceResult::GeneralError;
  std::copy_n(collected.data(), count, buffer);
  return ServiceResult::Success;
}

ServiceResult PivService::getChallenge(std::uint8_t credentialId, Bytes& challenge) {
  const auto found = getCredentials().find(credentialId);
  if (found == getCredentials().end() || !found->second) return ServiceResult::InvalidParameter;
  if (!pivCard()) return ServiceResult::GeneralError;
  const datamodel::Credential* credential = found->second.get();
  // Only a challenge-response credential takes its algorithm from the administration key; any
  // other kind gets 03 with 8-byte blocks.
  const auto* keyed = dynamic_cast<const datamodel::ChallengeResponseCredential*>(credential);
  // The same algorithm as the response's (externalAuthenticate): the 9B key's own.
  const ChallengeAlgorithm how = keyed ? administrationKeyAlgorithm(getCardContent(), keyed) : challengeAlgorithmFor(0, 0);
  core::ByteBuffer value(how.blockLength);
  CardResult result = pivCard()->requestChallenge(credential->getCardCredentialId(), how.algorithm, value);
  // Unlike getRandom, this repeats the request only after a GeneralError; other failures are not
  // retried. The caller sees GeneralError in either case.
  if (result == CardResult::GeneralError) {
    selectApplication(false);
    result = pivCard()->requestChallenge(credential->getCardCredentialId(), how.algorithm, value);
  }
  if (result != CardResult::Success) return ServiceResult::GeneralError;
  challenge.assign(value.begin(), value.end());
  return ServiceResult::Success;
}

// Reads the retry counter from a status object on the card. References 81 and 01 are handled as
// PINs and secret type 1 as biometric; everything else goes to the base class.
ServiceResult PivService::readCredentialCounter(std::uint8_t credentialId, std::uint8_t& triesRemaining) {
  const auto found = getCredentials().find(credentialId);
  if (found == getCredentials().end() || !found->second) return ServiceResult::InvalidParameter;
  const datamodel::Credential* credential = found->second.get();
  // Must come before the read below, so that the status object is requested over the protected
  // channel when the credential demands it.
  if (credential->isUseRequiredSM()) ensureSecureMessaging();
  const std::uint8_t reference = credential->getCardCredentialId();
  const bool pin = reference == 0x81 || reference == 0x01;
  if (!pin && credential->getSecretType() != 1) return CardService::readCredentialCounter(credentialId, triesRemaining);
  // The reference or the local flag picks the object: 81 reads 7F73 and 01 reads 7F75, while a
  // local biometric reads 7F77 and one that is not local reads 7F70.
  const std::uint32_t tag = pin ? (reference == 0x81 ? 0x7F73 : 0x7F75) : (credential->isLocal() ? 0x7F77 : 0x7F70);
  Bytes status;
  const ServiceResult result = readDataObject(tag, status, false, false);
  if (result != ServiceResult::Success) return result;
  if (pin) {
    if (const auto decoded = parseCredentialPinStatus(status.data(), status.size()))
      triesRemaining = decoded->getTryCounter();
  } else if (const auto decoded = parseCredentialBioStatus(status.data(), status.size())) {
    triesRemaining = decoded->getTryCounter();
  }
  return result;
}

// Does nothing without a connection or when secure messaging is already active, so it can be
// called before each protected read.
void PivService::ensureSecureMessaging() {
  iso7816::ApduStack* connection = card() ? card()->getConnection() : nullptr;
  if (connection && !connection->isSecureMessagingActive()) connection->enableSecureMessaging();
}

std::uint16_t PivService::keyReferenceToContainerId(std::uint8_t keyReference) {
  // The piv:: prefix is essential here and in the three methods that follow: without it the name
  // would resolve to the member itself and the call would recurse without end.
  return piv::keyReferenceToContainerId(keyReference);
}
std::uint32_t PivService::containerIdToTag(std::uint16_t containerId) { return piv::containerIdToTag(containerId); }
std::uint32_t PivService::keyReferenceToTag(std::uint8_t keyReference) { return piv::keyReferenceToTag(keyReference); }
bool PivService::isCertificateContainer(std::uint16_t containerId) {
  return piv::isCertificateContainer(containerId);
}

std::uint32_t PivService::getPrivateKeySize(std::uint8_t keyReference) {
  datamodel::CardContent* content = getCardContent();
  if (!content) return 0;
  for (const auto& application : content->applications()) {
    if (!application) continue;
    for (const auto& key : application->privateKeys()) {
      if (!key) continue;
      const Bytes id = key->getId();
      // A key matches by the first byte of its identifier, whatever follows it. The first match
      // across the applications wins, and 0 means that no key was found.
      if (!id.empty() && id.front() == keyReference) return key->getKeySize();
    }
  }
  return 0;
}

// The caller owns the new service. The signature has to stay the one setPivServiceFactory accepts,
// since the function is passed there by address.
std::unique_ptr<card::CardService> createPivService(iso7816::ApduStack* connection, const iso7816::Aid& aid,
                                                    const iso7816::Aid& secondAid, std::int32_t cardType) {
  return std::make_unique<PivService>(connection, aid, secondAid, cardType);
}

void registerPivService() { card::setPivServiceFactory(&createPivService); }

namespace {
// Registered when the library loads; registerPivService repeats it for static links.
const bool g_pivServiceRegistered = (registerPivService(), true);
}  // namespace

}  // namespace scframework::piv
