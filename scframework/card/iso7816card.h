// The ISO/IEC 7816-4 command set over a borrowed card connection: each operation builds its
// command, sends it inside the caller's card transaction and maps the answer to a CardResult.
// It writes no log lines (the connection's logging layer traces every exchange); between
// operations it keeps only what the card said of its PINs' security status (learntVerified).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/wintypes.h"
#include "scframework/card/iso7816cardinterface.h"
#include "scframework/iso7816/apdustack.h"
#include "scframework/iso7816/commandapdu.h"
#include "scframework/iso7816/responseapdu.h"
#include "scframework/iso7816/securityoperations.h"

namespace scframework::card {

class Iso7816Card : public Iso7816CardInterface {
 public:
  // The connection is borrowed and must outlive the card object.
  explicit Iso7816Card(iso7816::ApduStack* connection);
  Iso7816Card(const Iso7816Card&) = delete;
  Iso7816Card& operator=(const Iso7816Card&) = delete;
  ~Iso7816Card() override;

  std::vector<std::uint8_t> getAtr() override;
  bool isContactless() override;

  CardResult selectApplication(const iso7816::Aid& aid) override;
  CardResult selectMasterFile() override;
  CardResult selectPathWithFcp(const iso7816::Path& path, core::ByteBuffer& fcp) override;
  CardResult selectPath(const iso7816::Path& path) override;
  CardResult selectDedicatedFile(std::uint16_t fileId) override;
  CardResult selectFileWithFcp(std::uint16_t fileId, core::ByteBuffer& fcp) override;
  CardResult selectFile(std::uint16_t fileId) override;

  // VERIFY without data. A transport failure is returned as its SCARD_* code. A counter answer
  // (63C1..63CF), 63C0, 6983 and 6984 give Success, the state being in triesRemaining; 6300
  // (not verified, no counter) stays VerificationFailed.
  CardResult getVerificationStatus(std::uint8_t reference, int kind, std::uint8_t& triesRemaining) override;

  // Whether the PIN reference is verified, as the card said since the security status was last
  // forgotten: a VERIFY without data, this object's own VERIFY or logout. None when not known.
  // It is forgotten before every command that could change a security status or select another
  // application (anything but reads, writes of data objects, key operations and status queries),
  // and by the owner when it lets the card go or changes a status past this object (a PIN pad).
  std::optional<bool> learntVerified(std::uint8_t reference) const;
  void learnVerified(std::uint8_t reference, bool verified) { m_learntVerified[reference] = verified; }
  void forgetLearntVerified() { m_learntVerified.clear(); }

  CardResult getAppletVersion(std::uint32_t& version) override;
  CardResult getCommercialVersion(core::ByteBuffer& version) override;
  CardResult getInternalVersion(core::ByteBuffer& version) override;

  // The challenge always has maxChallengeLength bytes; a longer request is refused.
  CardResult getChallenge(core::ByteBuffer& challenge, std::size_t length) override;
  // GET CHALLENGE of the buffer's size; key and algorithm are not used here.
  CardResult getKeyChallenge(std::uint8_t keyReference, std::uint8_t algorithm, core::ByteBuffer& challenge) override;
  // The data are borrowed; P1 and P2 are 00 in this class.
  CardResult externalAuthenticate(std::uint8_t keyReference, std::uint8_t algorithm, const core::ProtectedBuffer* data,
                                  std::uint8_t& triesRemaining) override;
  CardResult verify(std::uint8_t reference, OwnedSecret data, std::uint8_t& triesRemaining) override;
  CardResult verifyTemplate(std::uint8_t reference, OwnedSecret data, std::uint8_t& triesRemaining) override;
  CardResult resetSecurityStatus(std::uint8_t reference) override;
  CardResult resetSecurityStatusTemplate(std::uint8_t reference) override;
  CardResult reservedOperationA() override;
  CardResult changeReferenceData(std::uint8_t reference, OwnedSecret currentData, OwnedSecret newData) override;
  CardResult setReferenceData(std::uint8_t reference, OwnedSecret newData) override;
  // The resetting code is borrowed, the new data owned.
  CardResult resetRetryCounter(std::uint8_t reference, const core::ProtectedBuffer* resettingCode,
                               OwnedSecret newData) override;
  // P1 02 with new data, P1 03 without.
  CardResult resetRetryCounterWithoutCode(std::uint8_t reference, OwnedSecret newData) override;
  CardResult resetRetryCounterWithoutCodeTemplate(std::uint8_t reference, OwnedSecret newData) override;

  CardResult rsaInternalAuthenticate(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& data,
                                     core::ByteBuffer& output) override;
  CardResult rsaComputeSignature(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                 const core::ByteBuffer& data, core::ByteBuffer& output) override;
  CardResult ecInternalAuthenticate(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& data,
                                    core::ByteBuffer& output) override;
  CardResult ecComputeSignature(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                const core::ByteBuffer& data, core::ByteBuffer& output) override;
  CardResult rsaDecipher(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& cryptogram,
                         core::ByteBuffer& output) override;
  CardResult encipher(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                      const core::ByteBuffer& data, core::ByteBuffer& output) override;
  CardResult decipher(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                      const core::ByteBuffer& cryptogram, core::ByteBuffer& output) override;
  CardResult ecKeyAgreement(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& publicPoint,
                            core::ByteBuffer& output) override;

  CardResult readFile(std::uint16_t fileId, core::ByteBuffer& content, int expectedSize) override;
  CardResult readBinary(core::ByteBuffer& content, int expectedSize) override;
  CardResult updateBinary(const core::ByteBuffer& content) override;
  CardResult createFile(const iso7816::Path& path, std::uint16_t fileId, const core::ByteBuffer& fcp) override;
  CardResult deleteFile(std::uint16_t fileId) override;
  CardResult createDirectory(const iso7816::Path& path, const core::ByteBuffer& fcp) override;
  CardResult deleteFileOutsideTransaction(std::uint16_t fileReference) override;
  CardResult resizeFile(std::uint16_t fileId, std::uint32_t newSize) override;

  // Not offered here: the output is emptied, NotImplemented. No key is ever generated by them.
  CardResult generateKeyPair(std::uint8_t keyReference, core::ByteBuffer& publicKey) override;
  CardResult generateKeyPairRaw(std::uint8_t keyReference, core::ByteBuffer& output) override;
  CardResult readPublicKey(std::uint8_t keyReference, std::uint32_t keyType, core::ByteBuffer& output) override;
  CardResult readPublicKeyData(std::uint8_t keyReference, std::uint32_t keyType, core::ByteBuffer& output) override;
  CardResult setObjectState(std::uint16_t objectId, std::uint32_t state, bool flag, bool output) override;
  CardResult setObjectStateData(std::uint16_t objectId, std::uint32_t state, const core::ByteBuffer& data) override;

  CardResult getCardIdentificationData(core::ByteBuffer& data) override;
  CardResult getData(std::uint32_t tag, core::ByteBuffer& value, bool evenInstruction) override;
  CardResult putData(std::uint32_t tag, const core::ByteBuffer& value, bool evenInstruction, bool wholeObject) override;
  CardResult reservedOperationB() override;
  CardResult reservedOperationC() override;

  std::size_t maxResponseLength() override;
  std::size_t maxShortResponseLength() override;
  std::size_t maxExtendedResponseLength() override;
  std::size_t maxCommandDataLength() override;
  std::size_t maxShortCommandDataLength() override;
  std::size_t maxExtendedCommandDataLength() override;
  std::size_t maxChallengeLength() override;
  bool extendedLengthSupported() override;
  bool fileResizeSupported() override;
  bool pathSelectionSupported() override;

  // Operations of this class alone.
  iso7816::ApduStack* getConnection() const { return m_connection; }
  // Algorithm selections: store the reference the mechanism needs in the MSE SET builder, or
  // answer NotImplemented and change nothing. The option byte is not used in this class.
  virtual CardResult setRsaInternalAuthenticateAlgorithm(std::uint32_t mechanism);
  virtual CardResult setRsaSignatureAlgorithm(std::uint32_t mechanism, std::uint8_t option);
  virtual CardResult setEcInternalAuthenticateAlgorithm(std::uint32_t mechanism);
  virtual CardResult setEcSignatureAlgorithm(std::uint32_t mechanism, std::uint8_t option);
  virtual CardResult setRsaDecipherAlgorithm(std::uint32_t mechanism);
  virtual CardResult setKeyAgreementAlgorithm(std::uint32_t mechanism);
  // Success for every mechanism; encipher and decipher keep the last selection's reference.
  virtual CardResult checkEncipherAlgorithm(std::uint32_t mechanism, std::uint8_t option);
  virtual CardResult checkDecipherAlgorithm(std::uint32_t mechanism, std::uint8_t option);
  // VERIFY-type answers; writes triesRemaining only for 9000, 63C0..63CF, 6300, 6983 and 6984.
  virtual CardResult mapVerificationStatus(std::uint16_t sw, std::uint8_t& triesRemaining);
  // The general mapping.
  virtual CardResult mapStatusWord(std::uint16_t sw);
  // Bytes 7..10 (big-endian) of a GET DATA DF66 answer of at least 11 bytes that is 13 bytes
  // long, starts with DF or has 66 second; otherwise GeneralError and the version is untouched.
  virtual CardResult parseAppletVersion(core::ByteBuffer response, std::uint32_t& version);
  // P2 of the selections with FCP: 04 (the FCP template); 0C makes them plain selections.
  virtual std::uint8_t selectResponseOption();
  // The key reference of every MSE SET: the low byte here.
  virtual std::uint8_t mapKeyReference(std::uint32_t keyReference);
  // Applied to the EC signatures before they become the output; hands them on here.
  virtual core::ByteBuffer& postProcessSignature(core::ByteBuffer signature, core::ByteBuffer& output);

 protected:
  // The outcome of one exchange: a transport failure, a transmit without a response object, or
  // the card's answer.
  struct Exchange {
    DWORD transport = 0;
    std::unique_ptr<iso7816::ResponseApdu> response;
    bool answered() const { return transport == 0 && response != nullptr; }
    std::uint16_t sw() const { return response->getSw(); }
  };
  // Sends inside the caller's transaction unless told otherwise. A command whose data no APDU
  // can carry, or a missing connection, is a transport failure and nothing is sent.
  Exchange send(const iso7816::CommandApdu& command, bool inTransaction = true);
  // Before a command goes to the card, by whatever route: the learnt security status goes unless
  // the command cannot set one.
  void noteCommandForLearntVerified(const iso7816::CommandApdu& command);
  // Transport failures: SCARD_W_SECURITY_VIOLATION becomes SecureMessagingError, everything
  // else GeneralError.
  static CardResult secureMessagingOrGeneral(DWORD transport);
  // Answers of CREATE FILE and the key operations: 9000 Success, 6982 or 6985 AccessDenied,
  // anything else GeneralError.
  static CardResult mapOperationStatus(std::uint16_t sw);
  // The reads after the first READ BINARY; content grows, GeneralError when the card ends
  // the file with an error or an offset no READ BINARY can address is reached.
  CardResult readRemainingBinary(core::ByteBuffer& content, int expectedSize, std::size_t chunkLength,
                                 std::size_t shortLength);
  iso7816::MseSetCApduBuilder& mseSetBuilder() { return *m_mseSetBuilder; }
  // The command putData sends.
  std::unique_ptr<iso7816::CommandApdu> buildPutData(std::uint32_t tag, const core::ByteBuffer& value,
                                                     bool evenInstruction, bool wholeObject);

 private:
  // What a SELECT names: P1 and the file identifier, AID or path.
  struct SelectTarget {
    int method = 0;
    std::uint16_t fileId = 0;
    const iso7816::OctetString* name = nullptr;
    const iso7816::OctetString* path = nullptr;
  };
  // A failed transport gives SecureMessagingError (for SCARD_W_SECURITY_VIOLATION when
  // secureMessagingFailures) or GeneralError; no answer GeneralError; else mapStatusWord.
  CardResult select(const SelectTarget& target, bool secureMessagingFailures);
  CardResult selectWithFcp(const SelectTarget& target, core::ByteBuffer& fcp);
  // Sends and maps a command whose answer gives mapStatusWord; failures and no answer are GeneralError.
  CardResult sendMapped(const iso7816::CommandApdu* command, bool inTransaction = true);
  // GET DATA of a version object: delivered is set for a 9000 answer, whose data are returned.
  CardResult readVersionObject(std::uint16_t tag, core::ByteBuffer& data, bool& delivered);
  // MSE SET with the builder's settings and the key reference, then the operation when it
  // answered 9000; the output is the operation's answer (through postProcessSignature for
  // signature).
  CardResult performSecurityOperation(std::uint32_t keyReference, std::uint8_t p1, std::uint8_t p2,
                                      const iso7816::CommandApdu* operation, core::ByteBuffer& output,
                                      bool signature);

  CardResult verifyWithData(bool oddIns, std::uint8_t reference, OwnedSecret data, std::uint8_t& triesRemaining);
  CardResult resetSecurityStatusWithIns(bool oddIns, std::uint8_t reference);
  CardResult resetRetryCounterWithoutCodeIns(bool oddIns, std::uint8_t reference, OwnedSecret newData);
  // SCARD_W_SECURITY_VIOLATION (held back for want of the secure channel): SecureMessagingError;
  // another transport failure or no answer: GeneralError; else mapVerificationStatus (counter
  // dropped).
  CardResult sendReferenceDataCommand(const iso7816::CommandApdu* command);

  std::unique_ptr<iso7816::MseSetCApduBuilder> m_mseSetBuilder;
  iso7816::ApduStack* m_connection;
  std::map<std::uint8_t, bool> m_learntVerified;
};

// A buffer that is null, holds no clear bytes or has no protected storage.
bool isMissing(const core::ProtectedBuffer* buffer);

}  // namespace scframework::card
