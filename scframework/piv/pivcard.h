// The command set of a PIV card: the ISO 7816-4 card class with the operations a PIV card
// answers differently (GENERAL AUTHENTICATE, GENERATE ASYMMETRIC KEY PAIR, the PIV forms of
// GET DATA and PUT DATA, records by short file identifier).
//
// Three routes lead to the card: direct (the connection), the chaining route (the chaining
// layer; on T=0 with a response aggregation layer below it) and the full route (a response
// aggregation layer over the chaining route). While secure messaging is active on the
// connection, the chaining and full routes send direct.
//
// What the card takes is learnt per card session, in this command set (above any secure
// messaging, which wraps what it builds): extended length (the ATR's card capabilities, then the
// first extended-length command the card refuses with 6700, 6D00 or 6E00 and answers in the
// short form), the form of SELECT by AID, and the instructions the card does not know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "scframework/card/iso7816card.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"
#include "scframework/iso7816/apdustacklayer.h"

namespace scframework::piv {

using card::CardResult;

// The PIV algorithm identifier for a mechanism and key size: RSA mechanisms 1-4 and 7-30
// (1024 06, 2048 07, 3072 05, 4096 16), EC mechanisms 32-42 (224 0E, 256 11, 384 14, 521 15);
// FF for anything else.
std::uint8_t pivAlgorithmIdForMechanism(std::uint32_t mechanism, std::uint32_t keyBits);

// SELECT of an application by AID in the form the card takes, remembered for the card session:
// P2 0C (no response data) first; a card that refuses it with 6A86 or 6A81 is asked once more
// with P2 00 (FCI, Le 00), and once that worked, with P2 00 at once.
class ApplicationSelection {
 public:
  // The result of the last transmit; the response is the last SELECT's answer.
  DWORD transmit(iso7816::ApduStack& stack, const iso7816::Aid& aid, std::unique_ptr<iso7816::ResponseApdu>& response,
                 bool inTransaction);
  bool asksForFci() const { return m_askForFci; }
  // How many selections the card answered 9000.
  std::uint64_t selections() const { return m_selections; }

 private:
  bool m_askForFci = false;
  std::uint64_t m_selections = 0;
};

class PivCard : public card::Iso7816Card {
 public:
  // The connection is borrowed and must outlive the card object.
  explicit PivCard(iso7816::ApduStack* connection);
  ~PivCard() override;

  // VERIFY without data (INS 20 for kinds 0 and 1), direct, inside the caller's transaction.
  // A retry counter (63C1..63CF) or a blocked reference gives Success with the state in
  // triesRemaining; other kinds give GeneralError without sending.
  CardResult getVerificationStatus(std::uint8_t reference, int kind, std::uint8_t& triesRemaining) override;
  // requestChallenge.
  CardResult getKeyChallenge(std::uint8_t keyReference, std::uint8_t algorithm, core::ByteBuffer& challenge) override;
  // GENERAL AUTHENTICATE with the response in 82.
  CardResult externalAuthenticate(std::uint8_t keyReference, std::uint8_t algorithm, const core::ProtectedBuffer* data,
                                  std::uint8_t& triesRemaining) override;
  // readEcPublicPoint and readRsaModulus: they read the key in the slot, never generate one.
  CardResult generateKeyPair(std::uint8_t keyReference, core::ByteBuffer& publicKey) override;
  CardResult generateKeyPairRaw(std::uint8_t keyReference, core::ByteBuffer& output) override;
  // Both deleteKey of the key reference objectId; a reference above FF gives InvalidParameter
  // without sending.
  CardResult setObjectState(std::uint16_t objectId, std::uint32_t state, bool flag, bool output) override;
  CardResult setObjectStateData(std::uint16_t objectId, std::uint32_t state, const core::ByteBuffer& data) override;
  // The PIV form (CB, 3FFF, tag list 5C), or the plain form (CA) with evenInstruction.
  CardResult getData(std::uint32_t tag, core::ByteBuffer& value, bool evenInstruction) override;
  // The status word of the last GET DATA the card answered (0: none answered).
  std::uint16_t lastGetDataStatus() const { return m_lastGetDataSw; }
  // The base's command, sent direct, inside the caller's transaction: with short APDUs a long
  // object goes chained.
  CardResult putData(std::uint32_t tag, const core::ByteBuffer& value, bool evenInstruction, bool wholeObject) override;
  std::size_t maxExtendedResponseLength() override { return 65536; }
  // Until the card session learnt otherwise.
  bool extendedLengthSupported() override { return m_extendedLength; }
  // In the form of applicationSelection().
  card::CardResult selectApplication(const iso7816::Aid& aid) override;
  // Also the card object's own selections go through it; a selection that worked forgets the
  // instructions the card did not know.
  ApplicationSelection& applicationSelection() { return m_selection; }
  // A new load starts without what an earlier one learnt of unknown instructions (an
  // application that was not selected answers 6D00 to everything).
  void forgetUnknownInstructions() { m_unknownInstructions.clear(); }

  // GENERAL AUTHENTICATE asking for a challenge (7C 02 81 00); the challenge is replaced by the
  // card's 81 on success, else left as it was.
  CardResult requestChallenge(std::uint8_t keyReference, std::uint8_t algorithm, core::ByteBuffer& challenge);
  // The raw private-key operation (7C 81 <input> 82 00) on the chaining route.
  CardResult privateKeyOperation(std::uint8_t keyReference, std::uint32_t mechanism, std::uint32_t keyBits,
                                 const core::ByteBuffer& input, core::ByteBuffer& output);
  // ECDH (7C 82 00 85 <point>) on the chaining route; the output is the shared secret.
  CardResult agreeKey(std::uint8_t keyReference, std::uint32_t mechanism, std::uint32_t keyBits,
                      const core::ByteBuffer& peerPoint, core::ByteBuffer& output);
  // GENERATE ASYMMETRIC KEY PAIR (P1 00) with the PIV algorithm; the key replaces publicKey. A
  // refusal gives AccessDenied (6982, 6985), NotSupported (6A80 mechanism not known, 6A81, 6A86
  // the slot holds another mechanism) or, for any other status, GeneralError.
  CardResult generateEcKeyPair(std::uint8_t keyReference, std::uint8_t algorithm,
                               std::unique_ptr<crypto::ECPublicKey>& publicKey);
  CardResult generateRsaKeyPair(std::uint8_t keyReference, std::uint8_t algorithm,
                                std::unique_ptr<crypto::RSAPublicKey>& publicKey);
  // GENERATE ASYMMETRIC KEY PAIR with P1 81: the uncompressed point or the modulus of the key in
  // the slot. The output is emptied first; 6A88 (no key) gives NotImplemented.
  CardResult readEcPublicPoint(std::uint8_t keyReference, core::ByteBuffer& point);
  CardResult readRsaModulus(std::uint8_t keyReference, core::ByteBuffer& modulus);
  // PUT DATA 5C 02 <key> 02 53 00, under the secure messaging the connection has (it switches
  // nothing on: the card object chose it for the interface).
  CardResult deleteKey(std::uint8_t keyReference);
  // PUT DATA 5C 02 <key> <algorithm> 53 L <bytes> under the secure messaging the connection has:
  // an encoded key (import) or the administration key. The data never reach a trace. A refused
  // key component gives AccessDenied (6982, 6985) or NotSupported (6A80, 6A81, 6A86) as GENERATE
  // does; any other refusal is GeneralError.
  CardResult putKeyData(std::uint8_t keyReference, std::uint8_t algorithm, const core::ByteBuffer& encodedKey);
  CardResult putReferenceData(std::uint8_t keyReference, std::uint8_t algorithm, const core::ByteBuffer& keyValue);
  // READ BINARY / UPDATE BINARY of a record by short file identifier; identifiers outside 1-30
  // give InvalidParameter without sending (the command would address the current file). A
  // card that does not know READ BINARY (6D00, 6E00) gives NotSupported.
  CardResult readRecord(std::uint8_t sfi, core::ByteBuffer& record);
  CardResult writeRecord(std::uint8_t sfi, const core::ByteBuffer& record);

  // The chaining layer's current chunk size (0: no chaining).
  std::uint64_t chainingChunkSize() const { return m_chaining ? m_chaining->getMaxDataSize() : 0; }
  // Short APDUs from now on, as an earlier part of the card session learnt (T=1 only).
  void useShortApdus();
  // Told once when this card session turns to short APDUs because the card refused the extended form.
  void onShortApdusLearnt(std::function<void()> learnt) { m_shortApdusLearnt = std::move(learnt); }

 private:
  // Direct: the connection (short APDUs on T=1: the chaining layer, which chains out and
  // collects 61xx as a T=0 reader does). Chaining and Full: those routes, direct under secure
  // messaging. Records: the full route whatever the secure-messaging state.
  enum class Route { Direct, Chaining, SizedChaining, Full, Records };

  DWORD protocol();
  // 65536 on T=1 with extended length, else 256.
  std::uint64_t extendedNe();
  // Short APDUs on a T=1 connection.
  bool shortApdus();
  // The layers for the protocol and the extended-length choice; the chunk size of the chaining
  // layer is the one given.
  void buildLayers(std::uint64_t chunkSize);
  iso7816::ApduStack* stackFor(Route route);
  // Sends on the route. The card's refusal of an extended-length command on T=1 turns the card
  // session to short APDUs and the command goes once more in the short form (back to extended
  // length when the short form is refused the same way: then the instruction is what the card
  // does not take). An instruction answered 6D00 or 6E00 is not sent again: its answer is
  // repeated.
  Exchange sendOn(Route route, const iso7816::CommandApdu* command, bool inTransaction);
  Exchange transmitOn(iso7816::ApduStack* stack, const iso7816::CommandApdu& command, bool inTransaction);
  // GENERAL AUTHENTICATE whose answer carries 82: the value of 82 becomes the output.
  CardResult authenticateWithAnswer(Route route, const iso7816::CommandApdu* command, core::ByteBuffer& output);
  CardResult generate(Route route, std::uint8_t keyReference, std::uint8_t algorithm, core::ByteBuffer& answer);
  CardResult readPublicKeyTemplate(std::uint8_t keyReference, core::ByteBuffer& answer);
  // keyChange: a refusal gives the card's reason where it tells one (keyChangeRefusal), else any
  // refusal is a general failure.
  CardResult putKeyObject(std::uint8_t keyReference, std::uint8_t algorithm, const core::ByteBuffer& value,
                          bool secret, bool keyChange);

  // Destroyed in reverse order: lower aggregation, upper aggregation, chaining.
  std::unique_ptr<iso7816::CommandChainingLayer> m_chaining;
  std::unique_ptr<iso7816::ResponseAggregationLayer> m_upperAggregation;
  std::unique_ptr<iso7816::ResponseAggregationLayer> m_lowerAggregation;
  bool m_extendedLength = true;
  ApplicationSelection m_selection;
  // CLA (without the chaining bit) and INS of the commands the card answered 6D00 or 6E00
  // since the selection counted in m_selectionOfUnknown, with that answer.
  std::map<std::uint16_t, std::uint16_t> m_unknownInstructions;
  std::uint64_t m_selectionOfUnknown = 0;
  std::uint16_t m_lastGetDataSw = 0;
  std::function<void()> m_shortApdusLearnt;
};

}  // namespace scframework::piv
