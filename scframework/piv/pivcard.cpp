/*
 * Runs PIV card operations by building command APDUs, sending them and turning status words into
 * CardResult values. Key, data and record commands go through sendOn, which picks a stack for the
 * given Route, answers instructions already known as unsupported itself, and falls back to short
 * APDUs when the card refuses extended length. The stacks are layers over one connection, set up
 * by buildLayers for the protocol and the current length mode. They share m_extendedLength and the
 * chunk size held by m_chaining, so one command can change how later ones are sent.
 */
#include "scframework/piv/pivcard.h"

#include <cstring>

#include "platform/winerror.h"
#include "scframework/iso7816/atr.h"
#include "scframework/iso7816/commandbuilders.h"
#include "scframework/iso7816/commands.h"
#include "scframework/iso7816/filecontrol.h"
#include "scframework/iso7816/securitybuilders.h"
#include "scframework/piv/pivhelpers.h"

namespace scframework::piv {

using iso7816::AlgorithmReference;
using iso7816::ReferenceDataQualifier;

namespace {

// These equal the PC/SC protocol bits for T=0 and T=1 and are compared with what getProtocol
// returns.
constexpr DWORD kProtocolT0 = 1;
constexpr DWORD kProtocolT1 = 2;
// A short Le of 00 stands for 256 response bytes, but a short Lc reaches only 255 data bytes;
// hence separate limits for the two directions.
constexpr std::uint64_t kShortNe = 256;
constexpr std::uint64_t kExtendedNe = 65536;
constexpr std::uint64_t kShortChunk = 255;
constexpr std::uint64_t kLongChunk = 975;
// ISO 7816-4 uses 3FFF in P1-P2 for the current DF, so data objects are addressed in the selected
// application.
constexpr std::uint16_t kCurrentDf = 0x3FFF;
// P1 of GENERATE ASYMMETRIC KEY PAIR: generate, or read the key already in the slot.
constexpr int kGenerate = 0x00;
constexpr int kReadPublicKey = 0x81;
// The "algorithm" byte of the tag list that deletes a key.
constexpr std::uint8_t kDeleteKey = 0x02;
// P2 of SELECT: no response data, or the FCI (the application property template).
constexpr int kSelectWithoutData = 0x0C;
constexpr int kSelectWithFci = 0x00;

// Key-size table of the PIV algorithm identifiers.
struct SizedAlgorithm {
  std::uint32_t bits;
  std::uint8_t id;
};
constexpr SizedAlgorithm kRsaAlgorithms[] = {{1024, 0x06}, {2048, 0x07}, {3072, 0x05}, {4096, 0x16}};
constexpr SizedAlgorithm kEcAlgorithms[] = {{224, 0x0E}, {256, 0x11}, {384, 0x14}, {521, 0x15}};

template <std::size_t N>
std::uint8_t algorithmForSize(const SizedAlgorithm (&table)[N], std::uint32_t bits) {
  for (const auto& row : table)
    if (row.bits == bits) return row.id;
  // No row of the tables has this identifier, so it marks a key size that is not listed.
  return 0xFF;
}

core::ByteBuffer concat(const core::ByteBuffer& a, const core::ByteBuffer& b) {
  core::ByteBuffer out(a.size() + b.size());
  // memcpy must not get a null pointer even for zero bytes, and deleteKey passes an empty value.
  if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
  return out;
}

// 5C 02 <key> <second> 53 L <value>.
core::ByteBuffer keyObjectData(std::uint8_t keyReference, std::uint8_t second, const core::ByteBuffer& value) {
  // To delete key 9A, second is 02 and the value is empty: 5C 02 9A 02 53 00.
  const std::uint8_t tags[] = {keyReference, second};
  return concat(iso7816::dataElementToBytes(iso7816::TagList(tags, sizeof tags)),
                iso7816::dataElementToBytes(iso7816::DiscretionaryDo(value.data(), value.size())));
}

// Short file identifiers 1 to 30; any other would turn into P1 00, the current file.
bool namesRecord(std::uint8_t sfi) { return sfi >= 1 && sfi <= 30; }

// 6982 is a security status that is not satisfied, 6985 conditions of use that are not satisfied.
bool accessDenied(std::uint16_t sw) { return sw == 0x6982 || sw == 0x6985; }

// Why the card refused a key change (GENERATE, a key component), where its status tells: the
// security status, or a kind of key it does not take (not supported; an unknown mechanism or
// wrong data, SP 800-73-4 6A80; a slot of another mechanism, 6A86). Any other status: a failure.
CardResult keyChangeRefusal(std::uint16_t sw) {
  if (accessDenied(sw)) return CardResult::AccessDenied;
  if (sw == 0x6A80 || sw == 0x6A81 || sw == 0x6A86) return CardResult::NotSupported;
  return CardResult::GeneralError;
}

// Instruction or class not supported.
bool unknownInstruction(std::uint16_t sw) { return sw == 0x6D00 || sw == 0x6E00; }

// What a card without extended length answers to an extended-length command.
bool refusesLength(std::uint16_t sw) { return sw == 0x6700 || unknownInstruction(sw); }

// CLA without the chaining bit, and INS.
std::uint16_t instructionOf(const iso7816::CommandApdu& command) {
  // Chained and plain forms share one key: CLA 10 INS 87 and CLA 00 INS 87 both give 0087. The
  // other class bits stay part of the key.
  return static_cast<std::uint16_t>((command.getCla() & ~0x10) << 8 | command.getIns());
}

}  // namespace

// The mechanism number picks the table and the key size the row: mechanism 1 with 2048 bits gives
// 07, mechanism 32 with 384 bits gives 14. Numbers outside the ranges, such as 5, 6 or 31, and
// sizes missing from the table give FF.
std::uint8_t pivAlgorithmIdForMechanism(std::uint32_t mechanism, std::uint32_t keyBits) {
  if ((mechanism >= 1 && mechanism <= 4) || (mechanism >= 7 && mechanism <= 30))
    return algorithmForSize(kRsaAlgorithms, keyBits);
  if (mechanism >= 32 && mechanism <= 42) return algorithmForSize(kEcAlgorithms, keyBits);
  return 0xFF;
}

// Selects by name, first without asking for response data unless an earlier selection showed that
// the card insists on the FCI. The return value is the transport result only; the caller still has
// to read the status word in response.
DWORD ApplicationSelection::transmit(iso7816::ApduStack& stack, const iso7816::Aid& aid,
                                     std::unique_ptr<iso7816::ResponseApdu>& response, bool inTransaction) {
  const auto send = [&](int responseType) {
    iso7816::SelectCApduBuilder builder;
    builder.selectByName(aid);
    builder.setResponseType(responseType);
    // Drops the first attempt's answer, so that selected() cannot read an old status after the
    // second attempt fails to get one.
    response.reset();
    return stack.transmit(*builder.build(), response, inTransaction);
  };
  const auto selected = [&] { return response && response->getSw() == 0x9000; };
  DWORD result = send(m_askForFci ? kSelectWithFci : kSelectWithoutData);
  // 6A86 and 6A81 are taken as a refusal of the P2 value, so the same name is tried once more with
  // the FCI. Other statuses, such as an application that is not found, are returned as they are.
  if (result == 0 && !m_askForFci && response && (response->getSw() == 0x6A86 || response->getSw() == 0x6A81)) {
    result = send(kSelectWithFci);
    // Remembered only after the card has accepted this form, which spares later selections the
    // refused attempt.
    if (result == 0 && selected()) m_askForFci = true;
  }
  // sendOn compares this count with its own copy to notice that an application was selected since
  // the last command.
  if (result == 0 && selected()) ++m_selections;
  return result;
}

PivCard::PivCard(iso7816::ApduStack* connection) : Iso7816Card(connection) {
  // Without a connection no layers are built, and stackFor then hands back the null connection.
  if (connection == nullptr) return;
  const core::IntBuffer<unsigned char> atr = connection->getAtr();
  m_extendedLength = iso7816::Atr::parse(atr)->announcesExtendedLength();
  // T=1 with extended length starts with chunks of 65536 bytes; T=0, and T=1 without extended
  // length, start with 255.
  buildLayers(protocol() == kProtocolT1 && !shortApdus() ? kExtendedNe : kShortChunk);
}

PivCard::~PivCard() = default;

// Can be called again whenever the length mode changes. The chaining layer and the aggregation
// above it are replaced, so pointers obtained from stackFor before the call must not be used after
// it.
void PivCard::buildLayers(std::uint64_t chunkSize) {
  iso7816::ApduStack* connection = getConnection();
  // Depends on the connection alone and therefore survives a rebuild.
  if (!m_lowerAggregation) m_lowerAggregation = std::make_unique<iso7816::ResponseAggregationLayer>(connection);
  // Short APDUs on T=1 go as on T=0: chained out, 61xx collected below the chaining layer.
  const bool asT0 = protocol() == kProtocolT0 || shortApdus();
  iso7816::ApduStack* below = asT0 ? static_cast<iso7816::ApduStack*>(m_lowerAggregation.get()) : connection;
  auto chaining = std::make_unique<iso7816::CommandChainingLayer>(below, chunkSize);
  chaining->setExtendedLength(!shortApdus());
  // The old upper layer refers to the old chaining layer, so it is replaced first; the old
  // chaining layer goes only with the assignment after it.
  m_upperAggregation = std::make_unique<iso7816::ResponseAggregationLayer>(chaining.get());
  m_chaining = std::move(chaining);
}

// Has an effect only on T=1 while extended length is still on, so repeated calls do not rebuild
// the layers.
void PivCard::useShortApdus() {
  if (!m_extendedLength || protocol() != kProtocolT1) return;
  m_extendedLength = false;
  buildLayers(kShortChunk);
}

// Without a connection the result is 0, which equals neither protocol constant.
DWORD PivCard::protocol() { return getConnection() != nullptr ? getConnection()->getProtocol(true) : 0; }

// Means short APDUs on T=1 only. It is false on T=0, so code that treats both cases alike has to
// test the protocol as well.
bool PivCard::shortApdus() { return !m_extendedLength && protocol() == kProtocolT1; }

std::uint64_t PivCard::extendedNe() {
  return extendedLengthSupported() && protocol() == kProtocolT1 ? kExtendedNe : kShortNe;
}

// Maps a route to a layer. The result depends on the current length mode and on secure messaging,
// so it has to be asked for again for each command and after each buildLayers.
iso7816::ApduStack* PivCard::stackFor(Route route) {
  iso7816::ApduStack* connection = getConnection();
  if (!m_upperAggregation) return connection;
  // Tested before secure messaging, so records keep the upper aggregation layer even while the
  // secure channel is active.
  if (route == Route::Records) return m_upperAggregation.get();
  // From here on the connection itself takes the whole command while secure messaging is active,
  // without chaining or aggregation above it.
  if (connection->isSecureMessagingActive()) return connection;
  switch (route) {
    case Route::Direct:
      return shortApdus() ? static_cast<iso7816::ApduStack*>(m_chaining.get()) : connection;
    case Route::SizedChaining:
      // The size stays set on the shared layer: a later command on the Chaining route or through
      // the upper aggregation uses it too, until it is set again or the layers are rebuilt.
      m_chaining->setMaxDataSize(protocol() == kProtocolT0 || shortApdus() ? kShortChunk : kLongChunk);
      return m_chaining.get();
    case Route::Chaining:
      return m_chaining.get();
    default:
      return m_upperAggregation.get();
  }
}

PivCard::Exchange PivCard::transmitOn(iso7816::ApduStack* stack, const iso7816::CommandApdu& command,
                                      bool inTransaction) {
  // The base class's send serves the bare connection. For the layers, the length check and the
  // note about verification below are made here instead.
  if (stack == getConnection()) return send(command, inTransaction);
  Exchange exchange;
  if (command.getNc() > iso7816::kMaxNc) {
    exchange.transport = static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
    return exchange;
  }
  noteCommandForLearntVerified(command);
  exchange.transport = stack->transmit(command, exchange.response, inTransaction);
  return exchange;
}

// Sends one command with two shortcuts: an instruction the card does not know is answered from
// memory, and a refused extended-length command is repeated once in short form. Callers read the
// outcome from the Exchange: transport for failures below the card, sw() once answered() is true.
PivCard::Exchange PivCard::sendOn(Route route, const iso7816::CommandApdu* command, bool inTransaction) {
  Exchange exchange;
  if (command == nullptr) {
    exchange.transport = static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
    return exchange;
  }
  // Another application may support other instructions, so what was learnt counts only until the
  // next successful selection.
  if (m_selectionOfUnknown != m_selection.selections()) {
    m_unknownInstructions.clear();
    m_selectionOfUnknown = m_selection.selections();
  }
  const std::uint16_t instruction = instructionOf(*command);
  if (const auto known = m_unknownInstructions.find(instruction); known != m_unknownInstructions.end()) {
    // The card is not contacted: the caller gets the status word that the card gave the first
    // time.
    exchange.response = std::make_unique<iso7816::ResponseApduBuffer>(known->second, command->hidesResponse());
    return exchange;
  }
  exchange = transmitOn(stackFor(route), *command, inTransaction);
  // Only a command that really needs extended length can show that the card lacks it; the same
  // status for a short command means something else.
  if (m_extendedLength && protocol() == kProtocolT1 && iso7816::needsExtendedLength(*command) &&
      exchange.answered() && refusesLength(exchange.sw())) {
    const std::uint16_t refused = exchange.sw();
    // Kept because buildLayers replaces the layer that holds it, and going back to extended length
    // must restore the size in use.
    const std::uint64_t chunkSize = m_chaining ? m_chaining->getMaxDataSize() : 0;
    m_extendedLength = false;
    buildLayers(kShortChunk);
    iso7816::CommandApduBuffer shortForm(*command);
    // A short Le cannot ask for more than 256 bytes, so 65536 is cut to 256 here.
    if (shortForm.getNe() > kShortNe) shortForm.setNe(kShortNe);
    exchange = transmitOn(stackFor(route), shortForm, inTransaction);
    // Tells an unknown instruction from an unsupported length. 6D00 to both forms means the
    // instruction is unknown, and extended length comes back. 6D00 and then 9000, or 6700 followed
    // by whatever status, means the length was the trouble, and short APDUs stay.
    const bool refusedAlike = refused != 0x6700 && exchange.answered() && exchange.sw() == refused;
    if (!exchange.answered() || refusedAlike) {
      m_extendedLength = true;
      buildLayers(chunkSize);
    } else if (m_shortApdusLearnt) {
      m_shortApdusLearnt();
    }
  }
  // Looks at the final answer, so an instruction that was refused only in its extended form is not
  // recorded as unknown.
  if (exchange.answered() && unknownInstruction(exchange.sw())) m_unknownInstructions[instruction] = exchange.sw();
  return exchange;
}

// Goes straight to the connection instead of through sendOn, so neither the layers nor the
// remembered unknown instructions play a part.
CardResult PivCard::selectApplication(const iso7816::Aid& aid) {
  if (getConnection() == nullptr) return CardResult::GeneralError;
  std::unique_ptr<iso7816::ResponseApdu> response;
  const DWORD transport = m_selection.transmit(*getConnection(), aid, response, true);
  if (transport != 0) return secureMessagingOrGeneral(transport);
  if (!response) return CardResult::GeneralError;
  return mapStatusWord(response->getSw());
}

CardResult PivCard::getVerificationStatus(std::uint8_t reference, int kind, std::uint8_t& triesRemaining) {
  // Both accepted kinds lead to the same query; the value itself is not passed on.
  if (kind != 0 && kind != 1) return CardResult::GeneralError;
  // The base's query with INS 20, direct and inside the caller's transaction.
  return Iso7816Card::getVerificationStatus(reference, 0, triesRemaining);
}

// First step of the authentication: asks for a challenge, which comes back in element 81 of the
// dynamic authentication template. An answer without it, or with an empty one, fails even after
// 9000, and challenge is written only on success.
CardResult PivCard::requestChallenge(std::uint8_t keyReference, std::uint8_t algorithm, core::ByteBuffer& challenge) {
  iso7816::GeneralAuthenticateCApduBuilder builder;
  builder.setOddIns(true)
      .setAlgorithmReference(AlgorithmReference(algorithm))
      .setKeyReference(ReferenceDataQualifier(keyReference))
      .requestChallenge()
      .setNe(kShortNe);
  const Exchange exchange = sendOn(Route::Direct, builder.build().get(), false);
  if (!exchange.answered() || exchange.sw() != 0x9000) return CardResult::GeneralError;
  const auto answer = iso7816::makeDynamicAuthenticationTemplate(exchange.response->getData());
  const auto value = answer ? answer->getObject81() : nullptr;
  if (!value || value->empty()) return CardResult::GeneralError;
  challenge.copyAssign(*value);
  return CardResult::Success;
}

CardResult PivCard::getKeyChallenge(std::uint8_t keyReference, std::uint8_t algorithm, core::ByteBuffer& challenge) {
  return requestChallenge(keyReference, algorithm, challenge);
}

// Second step, after getKeyChallenge: sends the computed response to the card.
// mapVerificationStatus turns the status into the result and also gets triesRemaining to fill.
CardResult PivCard::externalAuthenticate(std::uint8_t keyReference, std::uint8_t algorithm,
                                         const core::ProtectedBuffer* data, std::uint8_t& triesRemaining) {
  if (card::isMissing(data)) return CardResult::InvalidParameter;
  core::ByteBuffer response;
  data->getValue(response);
  iso7816::GeneralAuthenticateCApduBuilder builder;
  builder.setOddIns(true)
      .setAlgorithmReference(AlgorithmReference(algorithm))
      .setKeyReference(ReferenceDataQualifier(keyReference))
      .setResponse(std::move(response))
      .setNe(kShortNe);
  const auto command = builder.build();
  if (command) command->setHideData(true);  // the authentication cryptogram stays out of the trace
  const Exchange exchange = sendOn(Route::Direct, command.get(), false);
  if (!exchange.answered()) return CardResult::GeneralError;
  return mapVerificationStatus(exchange.sw(), triesRemaining);
}

// Shared end of privateKeyOperation and agreeKey: sends the command and takes the result from
// element 82. The output is assigned only on success.
CardResult PivCard::authenticateWithAnswer(Route route, const iso7816::CommandApdu* command,
                                           core::ByteBuffer& output) {
  const Exchange exchange = sendOn(route, command, false);
  // The stack held the command back: the key is not used without the secure channel it needs.
  if (exchange.transport == static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)) return CardResult::AccessDenied;
  if (!exchange.answered()) return CardResult::GeneralError;
  const std::uint16_t sw = exchange.sw();
  if (accessDenied(sw)) return CardResult::AccessDenied;
  // 6A86 means wrong P1-P2, which carry the algorithm and the key reference here; it is reported
  // as no such key.
  if (sw == 0x6A86) return CardResult::NotFound;
  if (sw != 0x9000) return CardResult::GeneralError;
  const auto answer = iso7816::makeDynamicAuthenticationTemplate(exchange.response->getData());
  if (!answer || !answer->has82()) return CardResult::GeneralError;
  output = answer->getBytes82();
  return CardResult::Success;
}

CardResult PivCard::privateKeyOperation(std::uint8_t keyReference, std::uint32_t mechanism, std::uint32_t keyBits,
                                        const core::ByteBuffer& input, core::ByteBuffer& output) {
  iso7816::GeneralAuthenticateCApduBuilder builder;
  builder.setOddIns(true)
      .setAlgorithmReference(AlgorithmReference(pivAlgorithmIdForMechanism(mechanism, keyBits)))
      .setKeyReference(ReferenceDataQualifier(keyReference))
      .setChallengeRequestResponse(input.data(), input.size())
      .setNe(extendedNe());
  const auto command = builder.build();
  if (command) command->setHideResponse(true);  // signatures and plaintexts
  return authenticateWithAnswer(Route::Chaining, command.get(), output);
}

CardResult PivCard::agreeKey(std::uint8_t keyReference, std::uint32_t mechanism, std::uint32_t keyBits,
                             const core::ByteBuffer& peerPoint, core::ByteBuffer& output) {
  iso7816::GeneralAuthenticateCApduBuilder builder;
  builder.setOddIns(true)
      .setAlgorithmReference(AlgorithmReference(pivAlgorithmIdForMechanism(mechanism, keyBits)))
      .setKeyReference(ReferenceDataQualifier(keyReference))
      .requestResponse()
      .setExponentiation(peerPoint.data(), peerPoint.size())
      .setNe(kShortNe);
  const auto command = builder.build();
  if (command) command->setHideResponse(true);  // the shared secret
  return authenticateWithAnswer(Route::SizedChaining, command.get(), output);
}

// Creates a new key in the slot and returns the raw answer; generateEcKeyPair and
// generateRsaKeyPair parse it and differ in the route they pass.
CardResult PivCard::generate(Route route, std::uint8_t keyReference, std::uint8_t algorithm,
                             core::ByteBuffer& answer) {
  iso7816::GenerateAsymmetricKeyPairCApduBuilder builder;
  builder.setOddIns(true)
      .setP1(kGenerate)
      .setP2(keyReference)
      .setData(iso7816::dataElementToBytes(iso7816::AsymmetricGenerationParameterElement(algorithm)))
      .setNe(extendedNe());
  const Exchange exchange = sendOn(route, builder.build().get(), false);
  if (!exchange.answered()) return CardResult::GeneralError;
  if (exchange.sw() != 0x9000) return keyChangeRefusal(exchange.sw());
  answer = exchange.response->getData();
  return CardResult::Success;
}

CardResult PivCard::generateEcKeyPair(std::uint8_t keyReference, std::uint8_t algorithm,
                                      std::unique_ptr<crypto::ECPublicKey>& publicKey) {
  core::ByteBuffer answer;
  const CardResult result = generate(Route::Direct, keyReference, algorithm, answer);
  if (result != CardResult::Success) return result;
  const auto element = parsePublicKeyElement(answer);
  // By this point the card has already made the key, so an answer that cannot be parsed gives
  // GeneralError although the slot has changed. publicKey is then left as it was.
  auto key = element ? element->getEcPublicKey() : nullptr;
  if (!key) return CardResult::GeneralError;
  publicKey = std::move(key);
  return CardResult::Success;
}

CardResult PivCard::generateRsaKeyPair(std::uint8_t keyReference, std::uint8_t algorithm,
                                       std::unique_ptr<crypto::RSAPublicKey>& publicKey) {
  core::ByteBuffer answer;
  // This route sets the chunk size itself and so does not depend on the size an earlier command
  // left on the chaining layer.
  const CardResult result = generate(Route::SizedChaining, keyReference, algorithm, answer);
  if (result != CardResult::Success) return result;
  const auto element = parsePublicKeyElement(answer);
  auto key = element ? element->getRsaPublicKey() : nullptr;
  if (!key) return CardResult::GeneralError;
  publicKey = std::move(key);
  return CardResult::Success;
}

// Uses the instruction of key generation with P1 81 and no data field, which leaves the key in the
// slot alone. With P1 00 the same instruction would make a new key.
CardResult PivCard::readPublicKeyTemplate(std::uint8_t keyReference, core::ByteBuffer& answer) {
  iso7816::GenerateAsymmetricKeyPairCApduBuilder builder;
  builder.setOddIns(true).setP1(kReadPublicKey).setP2(keyReference).setNe(extendedNe());
  const Exchange exchange = sendOn(Route::Direct, builder.build().get(), false);
  if (!exchange.answered()) return CardResult::GeneralError;
  const std::uint16_t sw = exchange.sw();
  // 6A88 means that the referenced data was not found; callers can tell this from a refused or
  // failed read.
  if (sw == 0x6A88) return CardResult::NotImplemented;
  if (accessDenied(sw)) return CardResult::AccessDenied;
  if (sw != 0x9000) return CardResult::GeneralError;
  answer = exchange.response->getData();
  return CardResult::Success;
}

CardResult PivCard::readEcPublicPoint(std::uint8_t keyReference, core::ByteBuffer& point) {
  // Cleared first, so that no point from an earlier call is left in the buffer when the read
  // fails.
  point.resize(0, false);
  core::ByteBuffer answer;
  const CardResult result = readPublicKeyTemplate(keyReference, answer);
  if (result != CardResult::Success) return result;
  const auto element = parsePublicKeyElement(answer);
  if (element) point = element->getEcPublicPoint();
  return point.empty() ? CardResult::GeneralError : CardResult::Success;
}

CardResult PivCard::readRsaModulus(std::uint8_t keyReference, core::ByteBuffer& modulus) {
  modulus.resize(0, false);
  core::ByteBuffer answer;
  const CardResult result = readPublicKeyTemplate(keyReference, answer);
  if (result != CardResult::Success) return result;
  const auto element = parsePublicKeyElement(answer);
  const auto key = element ? element->getRsaPublicKey() : nullptr;
  if (key) modulus = key->getModulus();
  // An answer that does not parse as an RSA key leaves modulus empty, which is the sign of failure
  // here.
  return modulus.empty() ? CardResult::GeneralError : CardResult::Success;
}

// Generates nothing: it reads the public point of the key that is already in the slot. New keys
// come from generateEcKeyPair and generateRsaKeyPair.
CardResult PivCard::generateKeyPair(std::uint8_t keyReference, core::ByteBuffer& publicKey) {
  return readEcPublicPoint(keyReference, publicKey);
}

// Reads the RSA modulus of the existing key and, like generateKeyPair, changes nothing on the
// card.
CardResult PivCard::generateKeyPairRaw(std::uint8_t keyReference, core::ByteBuffer& output) {
  return readRsaModulus(keyReference, output);
}

// Deletion is a PUT DATA with the delete marker where the algorithm would stand and an empty
// value.
CardResult PivCard::deleteKey(std::uint8_t keyReference) {
  iso7816::PutDataCApduBuilder builder;
  builder.setFileIdentifier(kCurrentDf);
  builder.setData(keyObjectData(keyReference, kDeleteKey, core::ByteBuffer()));
  const Exchange exchange = sendOn(Route::Direct, builder.build().get(), false);
  if (!exchange.answered()) return CardResult::GeneralError;
  return mapStatusWord(exchange.sw());
}

// Deletes the key whatever the other arguments are: the state and both flags are ignored.
CardResult PivCard::setObjectState(std::uint16_t objectId, std::uint32_t, bool, bool) {
  // Cutting a wider identifier to its low byte would delete another key.
  if (objectId > 0xFF) return CardResult::InvalidParameter;
  return deleteKey(static_cast<std::uint8_t>(objectId));
}

CardResult PivCard::setObjectStateData(std::uint16_t objectId, std::uint32_t state, const core::ByteBuffer&) {
  return setObjectState(objectId, state, false, false);
}

// Stores a value under a key reference and algorithm. secret keeps the data out of the trace;
// keyChange decides whether a refusal is explained by keyChangeRefusal or becomes a plain
// GeneralError.
CardResult PivCard::putKeyObject(std::uint8_t keyReference, std::uint8_t algorithm, const core::ByteBuffer& value,
                                 bool secret, bool keyChange) {
  // The stack holds key material back where it needs the secure channel it does not have.
  iso7816::PutDataCApduBuilder builder;
  builder.setFileIdentifier(kCurrentDf);
  builder.setData(keyObjectData(keyReference, algorithm, value));
  const auto command = builder.build();
  if (command) command->setHideData(secret);
  const Exchange exchange = sendOn(Route::Direct, command.get(), false);
  if (!exchange.answered()) return CardResult::GeneralError;
  if (exchange.sw() == 0x9000) return CardResult::Success;
  return keyChange ? keyChangeRefusal(exchange.sw()) : CardResult::GeneralError;
}

CardResult PivCard::putKeyData(std::uint8_t keyReference, std::uint8_t algorithm, const core::ByteBuffer& encodedKey) {
  return putKeyObject(keyReference, algorithm, encodedKey, true, true);
}

CardResult PivCard::putReferenceData(std::uint8_t keyReference, std::uint8_t algorithm,
                                     const core::ByteBuffer& keyValue) {
  // Not a key change for the status mapping: here 6982 gives GeneralError, while putKeyData
  // answers AccessDenied.
  return putKeyObject(keyReference, algorithm, keyValue, true, false);
}

// The even instruction carries the tag itself; the odd one addresses the current DF and names the
// tag in a tag list. value is assigned only when data is accepted.
CardResult PivCard::getData(std::uint32_t tag, core::ByteBuffer& value, bool evenInstruction) {
  if (getConnection() == nullptr) return CardResult::GeneralError;
  iso7816::GetDataCApduBuilder builder;
  if (evenInstruction) {
    builder.setBerTag(iso7816::BerTag(tag));
  } else {
    builder.setFileIdentifier(kCurrentDf);
    builder.setTagList(iso7816::TagList(encodeMinimalInteger(static_cast<std::int32_t>(tag), false)));
  }
  builder.setNe(extendedNe());
  // Reset before sending, so that 0 afterwards means the card did not answer and no status of an
  // earlier read remains.
  m_lastGetDataSw = 0;
  // The transaction flag is set only when the command goes through the layers, not when stackFor
  // returns the bare connection, as it does under secure messaging.
  const Exchange exchange = sendOn(Route::Full, builder.build().get(), stackFor(Route::Full) != getConnection());
  if (!exchange.answered()) return CardResult::GeneralError;
  const std::uint16_t sw = exchange.sw();
  m_lastGetDataSw = sw;
  if (evenInstruction) {
    // Data count with 9000 or a warning; an error answer is a failed read whatever it carries.
    if (exchange.response->hasData() && (sw == 0x9000 || (sw >> 8) == 0x62)) {
      value = exchange.response->getData();
      return CardResult::Success;
    }
    return mapStatusWord(sw);
  }
  // Stricter than the even form: a 62xx warning counts as a failed read here, even if data came
  // with it.
  if (sw != 0x9000) return mapStatusWord(sw);
  value = exchange.response->getData();
  return CardResult::Success;
}

CardResult PivCard::putData(std::uint32_t tag, const core::ByteBuffer& value, bool evenInstruction, bool wholeObject) {
  if (getConnection() == nullptr) return CardResult::GeneralError;
  const Exchange exchange = sendOn(Route::Direct, buildPutData(tag, value, evenInstruction, wholeObject).get(), true);
  if (!exchange.answered()) return CardResult::GeneralError;
  return mapStatusWord(exchange.sw());
}

CardResult PivCard::readRecord(std::uint8_t sfi, core::ByteBuffer& record) {
  if (getConnection() == nullptr) return CardResult::GeneralError;
  if (!namesRecord(sfi)) return CardResult::InvalidParameter;
  iso7816::ReadBinaryCApduBuilder builder;
  builder.setNe(kShortNe);
  builder.setSfi(iso7816::Sfi(sfi));
  const Exchange exchange = sendOn(Route::Records, builder.build().get(), true);
  // Comes before the general failure test, so the caller can tell a card without this instruction
  // from a record that could not be read.
  if (exchange.answered() && unknownInstruction(exchange.sw())) return CardResult::NotSupported;
  // No such record, or one without bytes: none.
  if (exchange.answered() && (exchange.sw() == 0x6A82 || (exchange.sw() == 0x9000 && !exchange.response->hasData())))
    return CardResult::NotFound;
  if (!exchange.answered() || exchange.sw() != 0x9000) return CardResult::GeneralError;
  record = exchange.response->getData();
  return CardResult::Success;
}

// Sends the whole record in one UPDATE BINARY on the direct route. The identifier is checked
// first, because a value outside 1 to 30 would write to the current file.
CardResult PivCard::writeRecord(std::uint8_t sfi, const core::ByteBuffer& record) {
  if (!namesRecord(sfi)) return CardResult::InvalidParameter;
  iso7816::UpdateBinaryCApduBuilder builder;
  builder.setData(record.data(), record.size());
  builder.setSfi(iso7816::Sfi(sfi));
  const Exchange exchange = sendOn(Route::Direct, builder.build().get(), false);
  if (!exchange.answered()) return CardResult::GeneralError;
  return mapStatusWord(exchange.sw());
}

}  // namespace scframework::piv
