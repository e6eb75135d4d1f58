/*
 * Answers what the card can do, mostly with constants. The answers about writing, key creation and
 * similar operations are derived from the virtual isReadOnly, so a subclass that overrides that
 * one method changes them all. The base class is read-only; TavrinCapabilities decides from the
 * PIV service currently set.
 */
#include "minidriver/card/capabilities.h"

#include "scframework/piv/pivservice.h"

bool g_bioServiceFound = false;

namespace kelvane::minidriver {

namespace {
// Separate bits, so that schemes can be combined: PKCS1, PSS and OAEP together give 2 + 4 + 8 =
// 14.
constexpr std::uint32_t kCardPaddingNone = 1;
constexpr std::uint32_t kCardPaddingPkcs1 = 2;
constexpr std::uint32_t kCardPaddingPss = 4;
constexpr std::uint32_t kCardPaddingOaep = 8;
}  // namespace

bool Capabilities::isReadOnly() { return true; }
bool Capabilities::supportsGetChallenge() { return !isReadOnly(); }
bool Capabilities::supportsChallengeAuthentication() { return !isReadOnly(); }
bool Capabilities::supportsUnblockPin() { return true; }
bool Capabilities::reservedFlag() { return true; }
bool Capabilities::supportsEcKeys() { return true; }
bool Capabilities::supportsEcdh() { return supportsEcKeys() && !isReadOnly(); }
bool Capabilities::supportsEcdsa() { return supportsEcKeys() && !isReadOnly(); }
bool Capabilities::supportsKeyGeneration() { return !isReadOnly(); }
bool Capabilities::supportsKeyImport() { return !isReadOnly(); }
bool Capabilities::supportsContainerPinId(std::uint32_t) { return !isReadOnly(); }
bool Capabilities::supportsRsaDecrypt() { return true; }
bool Capabilities::supportsDhAgreement() { return true; }
bool Capabilities::supportsCertificateCompression() { return true; }
bool Capabilities::supportsX509Enrollment() { return !isReadOnly(); }
std::u16string Capabilities::getSymmetricAlgorithms() { return {}; }
std::u16string Capabilities::getAsymmetricAlgorithms() { return u"RSA"; }
std::uint32_t Capabilities::getAsymmetricPaddingSchemes() {
  return kCardPaddingPkcs1 | kCardPaddingPss | kCardPaddingOaep;
}
std::uint32_t Capabilities::getSymmetricPaddingSchemes() { return kCardPaddingNone; }
std::u16string Capabilities::getChainingModes() { return {}; }
std::uint32_t Capabilities::getMaxContainers() { return 20; }
std::uint32_t Capabilities::getMaxFileSize() { return 0xFFFF; }
bool Capabilities::handlesPadding(std::uint32_t) { return true; }
bool Capabilities::signingOption() { return true; }
void Capabilities::reservedHook() {}

// Compares first, so a card object that goes after a newer one has set its service does not clear
// the newer one's.
void Capabilities::withdrawService(const scframework::piv::PivService* service) {
  if (service && m_pService == service) m_pService = nullptr;
}

// The null test must come first, as the kind is read through the pointer. With a service of
// another kind this is false, and inherited answers such as supportsKeyImport become true.
bool TavrinCapabilities::isReadOnly() { return !m_pService || m_pService->getCardKind() == 2; }
// True even when read-only, while supportsChallengeAuthentication still follows isReadOnly.
bool TavrinCapabilities::supportsGetChallenge() { return true; }
bool TavrinCapabilities::supportsContainerPinId(std::uint32_t) { return false; }
std::uint32_t TavrinCapabilities::getMaxContainers() { return 32; }
bool TavrinCapabilities::handlesPadding(std::uint32_t) { return false; }

}  // namespace kelvane::minidriver
