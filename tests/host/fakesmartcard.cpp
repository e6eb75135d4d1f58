/*
 * Stands in for a smart card in tests by answering card-object calls from a script that the test
 * fills in and later inspects. An operation passes through answer(), which logs its name, throws
 * if told to, and otherwise gives the scripted result or 0. The methods around it copy scripted
 * data into the caller's outputs and store their arguments in the script. The script is held by
 * reference and shared by the card objects built on it, so logs and one-shot state run across
 * them. Where a method calls answer() matters: what is stored before it survives a scripted throw,
 * and what comes after it does not happen then.
 */
#include "tests/host/fakesmartcard.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"

namespace kelvane::testing {

// Counts exact name matches in the shared log, so calls made through another card object on the
// same script are included. getChallenge also uses it to find its place in the list.
std::size_t FakeSmartcardScript::count(const std::string& operation) const {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), operation));
}

ContainerMapEntry makeContainer(BYTE index, const std::string& name, Bytes keyId, DWORD keySpec, DWORD keySize) {
  ContainerMapEntry entry;
  entry.index = index;
  // At most sizeof(entry.name) - 1 bytes are copied, so a longer name is cut and the last byte of
  // the field is not written here.
  std::memcpy(entry.name, name.data(), std::min(name.size(), sizeof(entry.name) - 1));
  entry.flags = 1;
  entry.keySpec = keySpec;
  entry.keySize = keySize;
  entry.pinId = 1;
  entry.keyId = std::move(keyId);
  return entry;
}

FakeSmartcard::FakeSmartcard(FakeSmartcardScript& script, SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard)
    : m_script(script) {
  // Both flags are inherited members, copied once here. Changing the script afterwards does not
  // reach a card object that already exists, so a test has to set them before construction.
  m_bPackedPinAccepted = script.packedPinAccepted;
  m_bSsoAllowed = script.ssoAllowed;
  ++m_script.constructed;
  m_script.handles.emplace_back(hSCardCtx, hScard);
}

// Writes to the script, which therefore has to be alive still when the card object is destroyed.
FakeSmartcard::~FakeSmartcard() { ++m_script.destroyed; }

// The name is logged before either throw, so a call that throws still counts as made. An operation
// listed in both sets throws std::bad_alloc, because that set is looked at first. The result is
// looked up afresh on each call, so a test can change it between two calls.
DWORD FakeSmartcard::answer(const char* operation) {
  m_script.calls.emplace_back(operation);
  if (m_script.outOfMemory.count(operation) != 0) throw std::bad_alloc();
  if (m_script.throwing.count(operation) != 0) throw std::runtime_error(std::string(operation) + " failed");
  auto it = m_script.results.find(operation);
  return it == m_script.results.end() ? 0 : it->second;
}

DWORD FakeSmartcard::getCardId(Bytes& cardId) {
  const DWORD result = answer("getCardId");
  // On a scripted failure the caller's buffer keeps what it held, so a test can see whether the
  // caller wrongly uses it. The other getters that check for 0 before copying work the same way.
  if (result == 0) cardId = m_script.cardId;
  return result;
}
DWORD FakeSmartcard::getSerialNumber(Bytes& serialNumber) {
  const DWORD result = answer("getSerialNumber");
  if (result == 0) serialNumber = m_script.serialNumber;
  return result;
}
DWORD FakeSmartcard::getCardCf(Bytes&) { return answer("getCardCf"); }
DWORD FakeSmartcard::getCardApps(Bytes&) { return answer("getCardApps"); }
DWORD FakeSmartcard::writeCardId(const Bytes&) { return answer("writeCardId"); }
DWORD FakeSmartcard::writeCardCf(const Bytes&) { return answer("writeCardCf"); }
DWORD FakeSmartcard::getCMapFile(PCARD_DATA, Bytes& content) {
  const DWORD result = answer("getCMapFile");
  if (result == 0) content = m_script.cmapFile;
  return result;
}
DWORD FakeSmartcard::loadFileSystem(PCARD_DATA) { return answer("loadFileSystem"); }
DWORD FakeSmartcard::createKeyFiles(PCARD_DATA) { return answer("createKeyFiles"); }
DWORD FakeSmartcard::createDirectory(PCARD_DATA, const std::string&, CARD_DIRECTORY_ACCESS_CONDITION) {
  return answer("createDirectory");
}
DWORD FakeSmartcard::deleteDirectory(PCARD_DATA, const std::string&) { return answer("deleteDirectory"); }
DWORD FakeSmartcard::createFile(PCARD_DATA, const std::string&, const std::string&, DWORD, CARD_FILE_ACCESS_CONDITION) {
  return answer("createFile");
}
DWORD FakeSmartcard::deleteFile(PCARD_DATA, const std::string&, const std::string&) { return answer("deleteFile"); }
DWORD FakeSmartcard::readFile(PCARD_DATA, const std::string& directory, const std::string& file, Bytes& content) {
  const DWORD result = answer("readFile");
  // A file the script does not hold is no error: the result is still 0 and content stays as the
  // caller handed it in. To act out a missing file, script a result for readFile.
  const auto found = m_script.files.find(directory + "/" + file);
  if (result == 0 && found != m_script.files.end()) content = found->second;
  return result;
}
DWORD FakeSmartcard::writeFile(PCARD_DATA, const std::string& directory, const std::string& file,
                               const Bytes& content) {
  // Stored before the result is known, so a write scripted to fail is recorded too. Written
  // content goes into a map of its own and is not given back by readFile, which looks only in
  // files.
  m_script.writtenFiles[directory + "/" + file] = content;
  return answer("writeFile");
}
// Shared by generateKey, replaceKey and importKey; the operation name selects the scripted result
// and marks the record. containerName and keyId are both input and output, so the record is taken
// first, while they still hold the caller's values.
DWORD FakeSmartcard::createKey(const char* operation, BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId,
                               const scframework::crypto::Key* privateKey, std::string& containerName,
                               Bytes& keyId) {
  FakeSmartcardScript::KeyCreation creation{operation, containerIndex, keySpec, keySize, pinId, containerName, keyId, {}};
  // dynamic_cast of a null pointer gives null, so generateKey, which passes no key, falls through
  // both branches and leaves publicKey empty. A key of some other type does the same.
  if (const auto* rsa = dynamic_cast<const scframework::crypto::RSAKey*>(privateKey)) {
    const auto spki = rsa->getSubjectPublicKeyInfo();
    creation.publicKey.assign(spki.begin(), spki.end());
  } else if (const auto* ec = dynamic_cast<const scframework::crypto::ECKey*>(privateKey)) {
    const auto spki = ec->getSubjectPublicKeyInfo();
    creation.publicKey.assign(spki.begin(), spki.end());
  }
  m_script.keyCreations.push_back(creation);
  const DWORD result = answer(operation);
  // keyTakenOnFailure lets a test act out a card that changed its state and then reported an
  // error: the outputs are set although the result is not 0. On an ordinary failure keyId is
  // emptied but containerName keeps the caller's value.
  if (result == 0 || m_script.keyTakenOnFailure) {
    if (!m_script.createdName.empty()) containerName = m_script.createdName;
    if (!m_script.createdKeyId.empty()) keyId = m_script.createdKeyId;
  } else {
    keyId.clear();  // the card holds no new key
  }
  return result;
}
DWORD FakeSmartcard::generateKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId,
                                 std::string& containerName, Bytes& keyId) {
  return createKey("generateKey", containerIndex, keySpec, keySize, pinId, nullptr, containerName, keyId);
}
DWORD FakeSmartcard::replaceKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId, DWORD,
                                const Bytes& oldKeyId, const scframework::crypto::Key* privateKey,
                                std::string& containerName, Bytes& keyId) {
  // The old key's id is logged apart from the creation record, since that record's keyId holds the
  // in/out argument instead.
  m_script.replacedContainers.emplace_back(containerIndex, oldKeyId);
  return createKey("replaceKey", containerIndex, keySpec, keySize, pinId, privateKey, containerName, keyId);
}
DWORD FakeSmartcard::importKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId,
                               const scframework::crypto::Key* privateKey, std::string& containerName, Bytes& keyId) {
  return createKey("importKey", containerIndex, keySpec, keySize, pinId, privateKey, containerName, keyId);
}
DWORD FakeSmartcard::deleteContainer(BYTE containerIndex, DWORD, Bytes keyId) {
  m_script.deletedContainers.emplace_back(containerIndex, std::move(keyId));
  return answer("deleteContainer");
}
DWORD FakeSmartcard::getPinInfoExtended(scframework::datamodel::Credential*,
                                        scframework::card::CredentialStatus& state) {
  const DWORD result = answer("getPinInfoExtended");
  // Unlike the plain getters, a failure overwrites the output with a default-constructed status,
  // so nothing from an earlier query remains in it.
  state = result == 0 ? m_script.pinStatus : scframework::card::CredentialStatus();
  return result;
}
DWORD FakeSmartcard::getAuthenticatedStateSso(scframework::datamodel::Credential* credential, bool& authenticated,
                                              bool trySingleSignOn) {
  // Cleared before answer(), so the caller reads false after a failure and even after a scripted
  // exception.
  authenticated = false;
  m_script.ssoQueries.emplace_back(credential, trySingleSignOn);
  const DWORD result = answer("getAuthenticatedStateSso");
  if (result == 0) authenticated = m_script.ssoAuthenticated;
  return result;
}
// answer() comes last, so the outputs and records are in place even when the call fails or throws.
// The hooks run before the name is logged: a hook counting "authenticate" does not see the current
// call, but it can still change the result or the tries that this call gives.
DWORD FakeSmartcard::authenticate(scframework::datamodel::Credential* credential,
                                  const scframework::core::ProtectedBuffer* secret, int* triesLeft,
                                  bool verifyGivenSecret, scframework::core::ProtectedBuffer* usedSecret,
                                  minidriver::CaptureCancellation* capture) {
  m_script.authenticatedCredential = credential;
  // Emptied first so that a call without a secret does not show the secret of the call before it.
  m_script.authenticatedSecret.clear();
  if (secret != nullptr) secret->getValue(m_script.authenticatedSecret);
  m_script.authenticatedTemplate = verifyGivenSecret;
  m_script.authentications.emplace_back(credential, m_script.authenticatedSecret);
  m_script.authenticatedWithOutput = usedSecret != nullptr;
  m_script.authenticatedWithHolder = capture != nullptr;
  if (usedSecret != nullptr && !m_script.capturedTemplate.empty())
    *usedSecret = scframework::core::ProtectedBuffer(m_script.capturedTemplate);
  // The order lets a test act on both sides of the attachment: beforeCapture runs while the
  // capture link has no holder from this call, duringAuthenticate once it has been attached. A
  // test could cancel at either point.
  if (m_script.beforeCapture) m_script.beforeCapture();
  if (capture != nullptr && m_script.storedHolder) capture->attach(m_script.storedHolder);
  if (m_script.duringAuthenticate) m_script.duringAuthenticate();
  // Written whatever the result, so a scripted failure can come with a remaining-tries count.
  if (triesLeft != nullptr) *triesLeft = m_script.tries;
  return answer("authenticate");
}
DWORD FakeSmartcard::deauthenticate(scframework::datamodel::Credential* credential) {
  m_script.deauthenticated.push_back(credential);
  return answer("deauthenticate");
}
DWORD FakeSmartcard::resetCard(PCARD_DATA) { return answer("resetCard"); }
DWORD FakeSmartcard::changePin(scframework::datamodel::Credential* credential,
                               const scframework::core::ProtectedBuffer* currentSecret,
                               const scframework::core::ProtectedBuffer* newSecret, int* triesLeft) {
  // The last field tells a null current secret from an empty one, as both leave change.current
  // empty.
  FakeSmartcardScript::SecretChange change{"changePin", credential, {}, {}, currentSecret != nullptr};
  if (currentSecret != nullptr) currentSecret->getValue(change.current);
  if (newSecret != nullptr) newSecret->getValue(change.next);
  m_script.secretChanges.push_back(change);
  if (m_script.duringChangePin) m_script.duringChangePin();
  if (triesLeft != nullptr) *triesLeft = m_script.tries;
  return answer("changePin");
}
// The tries pointer is ignored, so the caller's counter keeps its value here, unlike in changePin.
DWORD FakeSmartcard::unblockPin(scframework::datamodel::Credential* credential,
                                const scframework::core::ProtectedBuffer* newPin, int*) {
  FakeSmartcardScript::SecretChange change{"unblockPin", credential, {}, {}, false};
  if (newPin != nullptr) newPin->getValue(change.next);
  m_script.secretChanges.push_back(change);
  if (m_script.duringUnblockPin) m_script.duringUnblockPin();
  return answer("unblockPin");
}
DWORD FakeSmartcard::getChallenge(Bytes& challenge) {
  // Copied before it is overwritten, because the incoming vector is what shows the size that was
  // asked for.
  m_script.challengesAsked.push_back(challenge);
  const DWORD result = answer("getChallenge");
  if (result != 0 || m_script.challenges.empty()) return result;
  // answer() has already logged this call, so the count is at least 1 and the subtraction cannot
  // wrap. With two challenges, calls one, two and three give min(1,2)-1 = 0, min(2,2)-1 = 1 and
  // min(3,2)-1 = 1. Failed calls count as well and so use up an entry.
  const std::size_t index = std::min(m_script.count("getChallenge"), m_script.challenges.size()) - 1;
  challenge = m_script.challenges[index];
  return 0;
}
DWORD FakeSmartcard::authenticateChallenge(const scframework::core::ProtectedBuffer& key, const Bytes& challenge,
                                           Bytes& response) {
  Bytes clearKey;
  key.getValue(clearKey);
  m_script.challengeResponses.emplace_back(clearKey, challenge);
  response = challenge;
  for (auto& byte : response) byte = static_cast<std::uint8_t>(byte ^ (clearKey.empty() ? 0 : clearKey[0]));
  return answer("authenticateChallenge");
}
DWORD FakeSmartcard::getContainerInfo(Bytes, Bytes& subjectPublicKeyInfo) {
  const DWORD result = answer("getContainerInfo");
  if (result == 0) subjectPublicKeyInfo = m_script.containerInfo;
  return result;
}
DWORD FakeSmartcard::updateCMapFile(PCARD_DATA, const Bytes&) { return answer("updateCMapFile"); }
DWORD FakeSmartcard::updateContainerGuidKeyId(BYTE, const Bytes&, const Bytes&) {
  return answer("updateContainerGuidKeyId");
}
DWORD FakeSmartcard::removeContainerGuidKeyId(BYTE, const Bytes&, const std::string&) {
  return answer("removeContainerGuidKeyId");
}
DWORD FakeSmartcard::getFreeSpace(DWORD& freeSpace) {
  freeSpace = 0xFFFFFFFFu;
  return answer("getFreeSpace");
}
DWORD FakeSmartcard::getContainerCount(DWORD& count) {
  // Set even when a failure is scripted, and taken from the same list that enumerateContainers
  // gives, so the two agree.
  count = static_cast<DWORD>(m_script.containers.size());
  return answer("getContainerCount");
}
DWORD FakeSmartcard::getMaxContainerCount(DWORD& count) {
  count = 32;
  return answer("getMaxContainerCount");
}
DWORD FakeSmartcard::getKeySizes(DWORD, CARD_KEY_SIZES& keySizes) {
  const DWORD result = answer("getKeySizes");
  if (result == 0) {
    // The struct assignment below would overwrite the version the caller put in, so it is saved
    // and put back.
    const DWORD version = keySizes.dwVersion;
    keySizes = m_script.keySizes;
    keySizes.dwVersion = version;
  }
  return result;
}
DWORD FakeSmartcard::signData(Bytes keyId, DWORD mechanism, bool userConsent, bool secureMessaging,
                              bool alreadyPadded, bool strictSelection, const Bytes& input, Bytes& signature) {
  const DWORD result = answer("signData");
  // The initialiser is positional: alreadyPadded lands in mechanismFixed and strictSelection in
  // virtualPin. Reordering the fields of KeyOperationRequest would silently mix up the flags.
  KeyOperationRequest request{std::move(keyId), mechanism, 0,   userConsent, secureMessaging,
                              alreadyPadded,    strictSelection, input};
  m_script.keyOperations.push_back(request);
  // With a hook set, its return value replaces the scripted result, though a scripted throw has
  // already happened in answer() by then. Without a hook the signature is left untouched.
  return m_script.onSignData ? m_script.onSignData(request, signature) : result;
}
DWORD FakeSmartcard::decryptData(Bytes keyId, bool secureMessaging, const Bytes& input, Bytes& plain, DWORD padding,
                                 DWORD oaepHashId) {
  const DWORD result = answer("decryptData");
  // The padding id goes into mechanism, and the three flags that decryption has no argument for
  // are false.
  KeyOperationRequest request{std::move(keyId), padding, oaepHashId, false, secureMessaging, false, false, input};
  m_script.keyOperations.push_back(request);
  return m_script.onDecryptData ? m_script.onDecryptData(request, plain) : result;
}
DWORD FakeSmartcard::agreeKey(Bytes, bool, const Bytes& peerPoint, Bytes& sharedSecret) {
  const DWORD result = answer("agreeKey");
  // Recorded for a failing result too, but not when the call is scripted to throw.
  m_script.agreedPoints.push_back(peerPoint);
  if (result == 0) sharedSecret = m_script.agreedSecret;
  return result;
}
DWORD FakeSmartcard::getAssociatedEcdhKey(const Bytes&, Bytes& ecdhKeyId) {
  const DWORD result = answer("getAssociatedEcdhKey");
  if (result == 0) ecdhKeyId = m_script.associatedEcdhKeyId;
  return result;
}

// There is no result to return, so a scripted code has no effect here; only a scripted throw does.
// The returned reference is the caller's own vector, whose former content is replaced.
std::vector<ContainerMapEntry>& FakeSmartcard::enumerateContainers(std::vector<ContainerMapEntry>& containers, bool) {
  answer("enumerateContainers");
  containers = m_script.containers;
  return containers;
}

minidriver::PinIdMap FakeSmartcard::getCredentials(bool) {
  answer("getCredentials");
  return m_script.credentials;
}
BYTE FakeSmartcard::getChallengeLength() {
  answer("getChallengeLength");
  return m_script.challengeLength;
}
DWORD FakeSmartcard::initializeFileSystem(PCARD_DATA pCardData) {
  const DWORD result = answer("initializeFileSystem");
  // The hook runs even if the scripted result is a failure, and it cannot change that result,
  // which was fetched before it.
  if (m_script.duringInitializeFileSystem) m_script.duringInitializeFileSystem(pCardData);
  return result;
}
// Only logs the call: the script's handles list keeps the handles of constructions, not those
// passed here.
void FakeSmartcard::setCardHandles(SCARDCONTEXT, SCARDHANDLE) { answer("setCardHandles"); }
scframework::iso7816::ApduStack* FakeSmartcard::getApduStack() {
  answer("getApduStack");
  // There is no APDU layer behind this object, so code that needs a stack cannot be tested through
  // it.
  return nullptr;
}
// For yes/no operations built this way the scripted result is the answer: any value but 0 means
// true, and an unscripted one means false.
bool FakeSmartcard::hasRootCertificates() { return answer("hasRootCertificates") != 0; }
bool FakeSmartcard::isSecureMessagingActive() { return answer("isSecureMessagingActive") != 0; }
bool FakeSmartcard::workedFromCache() {
  answer("workedFromCache");
  return m_script.workedFromCache;
}

void FakeSmartcard::forgetCachedCard() { answer("forgetCachedCard"); }

DWORD FakeSmartcard::readCardFreshness(Bytes& record, bool& changed) {
  changed = false;
  // A scripted failure returns before the change flag is touched, so a pending change is still
  // reported by the next successful call.
  if (const DWORD result = answer("readCardFreshness")) return result;
  if (!m_script.freshnessRecord) return 0x80100022u;
  record = *m_script.freshnessRecord;
  changed = m_script.freshnessChanged;
  // Reporting the change uses it up, and since the script is shared, a second card object on it
  // will not see the change either.
  m_script.freshnessChanged = false;
  return 0;
}

DWORD FakeSmartcard::reloadCardContent(bool userPinVerified) {
  m_script.reloads.push_back(userPinVerified);
  return answer("reloadCardContent");
}

bool FakeSmartcard::isValid() {
  answer("isValid");
  return m_script.valid;
}
bool FakeSmartcard::isBiometricEnabled() { return answer("isBiometricEnabled") != 0; }
bool FakeSmartcard::isPinSubstitutedWithBio() { return answer("isPinSubstitutedWithBio") != 0; }
bool FakeSmartcard::isSsoEnabled() { return answer("isSsoEnabled") != 0; }
DWORD FakeSmartcard::getCredentialReference(BYTE, BYTE&, BYTE&) { return answer("getCredentialReference"); }
DWORD FakeSmartcard::getCardCapabilities(scframework::card::CardCapabilities&) { return answer("getCardCapabilities"); }
void FakeSmartcard::getContainerName(std::string& name, const std::string& label, const Bytes&) {
  answer("getContainerName");
  // The label serves as the name unchanged, so a test can predict the container name without
  // knowing a naming scheme.
  name = label;
}
void FakeSmartcard::mapContainerGuid(Bytes& keyId, const std::string&, const Bytes& currentKeyId) {
  answer("mapContainerGuid");
  // The GUID is ignored and the current key id handed back, so no mapping is acted out.
  keyId = currentKeyId;
}
bool FakeSmartcard::findStoredContainer(const Bytes&, ContainerMapEntry&, DWORD, DWORD) {
  return answer("findStoredContainer") != 0;
}
minidriver::AuthenticatorServiceHolder FakeSmartcard::createAuthenticatorServiceContainer(const std::string&,
                                                                                          const std::string&, bool,
                                                                                          FileLogger*) {
  answer("createAuthenticatorServiceContainer");
  return {};
}
bool FakeSmartcard::isKelvanePackedPin(const BYTE*, DWORD) { return answer("isKelvanePackedPin") != 0; }
bool FakeSmartcard::extractKelvanePackedPin(const BYTE*, DWORD, int& pinId, int& secondPinId,
                                            scframework::core::ProtectedBuffer& secret, BYTE& biometricMode) {
  // The outputs are filled whatever the return value, which is false unless the test scripts a
  // result other than 0. A test of the accepted path has to script both the result and the packed
  // fields.
  pinId = m_script.packedPinId;
  secondPinId = m_script.packedSecondPinId;
  secret = scframework::core::ProtectedBuffer(m_script.packedSecret);
  biometricMode = 0;
  return answer("extractKelvanePackedPin") != 0;
}

}  // namespace kelvane::testing
