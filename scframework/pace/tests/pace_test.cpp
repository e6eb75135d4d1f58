/*
 * Runs the terminal side of PACE against cards of three kinds: a fixed script of commands and
 * replies, a small card side built here on the mapping classes, and the virtual card. runSteps
 * drives an establishment in its required order, from the encrypted nonce through mapping and
 * ephemeral keys to the two tokens, and both runPace and runOnVirtualCard report it as a
 * RunResult. Single steps are also checked against published values and against bad replies. The
 * last tests cover reading the card access file, where the script fixes each command.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/cipherkey.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/dataelement.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"
#include "scframework/pace/pace.h"
#include "scframework/pace/paceencapsulationlayer.h"
#include "scframework/pace/pacekdf.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace {

using scframework::core::bytesToHex;
using scframework::iso7816::testing::ScriptedApduStack;
using scframework::pace::PACE;
using scframework::pace::PaceInfoRecord;
namespace crypto = scframework::crypto;
namespace iso7816 = scframework::iso7816;
namespace pace = scframework::pace;
using Bytes = scframework::core::IntBuffer<unsigned char>;

Bytes paceBytes(const std::string& hex) { return Bytes(hex); }
std::string paceHex(const Bytes& b) { return bytesToHex(b.data(), b.size(), true); }
std::string paceHex(const std::vector<uint8_t>& b) { return bytesToHex(b.data(), b.size(), true); }

PaceInfoRecord paceRecord(const std::string& protocol, int32_t parameterId) {
  PaceInfoRecord r;
  r.protocol = protocol;
  r.parameterId = parameterId;
  return r;
}

// Encodes one data object and returns it as hex, so calls can be nested: an inner object becomes
// the value of an outer 7C template. The tag is given as hex text, 7C meaning 0x7C.
std::string tlvHex(const std::string& tag, const Bytes& value) {
  const iso7816::ImplicitOctetString element(iso7816::BerTag(static_cast<std::uint32_t>(std::stoul(tag, nullptr, 16))),
                                             value.data(), value.size());
  std::vector<uint8_t> out(element.size());
  element.write(out.data());
  return paceHex(out);
}

// The one inner data object of a command's 7C template.
Bytes innerValue(const Bytes& data) {
  const auto outer = iso7816::parseImplicitOctetString(data);
  // A layer that cannot be parsed gives an empty buffer, so callers need no separate error path.
  if (!outer) return {};
  const auto inner = iso7816::parseImplicitOctetString(outer->getValueBytes());
  return inner ? inner->getValueBytes() : Bytes();
}

// A public key of fixed bytes, for the token checks of published examples.
class FixedPublicKey : public crypto::PublicKey {
 public:
  // Has no private half. That is enough for a token check, which needs just the encoded public
  // key.
  explicit FixedPublicKey(const std::string& hex) : m_bytes(paceBytes(hex).toVector()) {}
  int32_t getKeyType() const override { return crypto::KEY_KIND_EC; }
  int32_t getKeySize() const override { return 32; }
  std::vector<uint8_t> getPublicKeyBytes() const override { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

// ICAO Doc 9303-11 worked example G.1 (generic mapping, ECDH on brainpoolP256r1, AES-128): the
// password, the encrypted and plain nonce, both ephemeral public keys, the shared secret and the
// two authentication tokens.
const char kG1Protocol[] = "0.4.0.127.0.7.2.2.4.2.2";
// Document number, birth date and expiry date, each with its check digit: T22000129 3, 640812 5,
// 101031 8, 24 characters together.
const char kG1MrzInformation[] = "T22000129364081251010318";
const char kG1EncryptedNonce[] = "95A3A016522EE98D01E76CB6B98B42C3";
const char kNonceG1[] = "3F00C4D39D153F2B2A214A078D899B22";
const char kTerminalKeyG1[] =
    "042DB7A64C0355044EC9DF190514C625CBA2CEA48754887122F3A5EF0D5EDD301C"
    "3556F3B3B186DF10B857B58F6A7EB80F20BA5DC7BE1D43D9BF850149FBB36462";
const char kG1CardKey[] =
    "049E880F842905B8B3181F7AF7CAA9F0EFB743847F44A306D2D28C1D9EC65DF6DB"
    "7764B22277A2EDDC3C265A9F018F9CB852E111B768B326904B59A0193776F094";
const char kG1SharedSecret[] = "287E67647473022BDA9C65830675538EAC89D97535983CC23FF61896A6269915";
const char kG1TerminalToken[] = "C2B0BD78D94BA866";
const char kG1CardToken[] = "3ABB9674BCE93C08";

// Password reference 02 is the CAN, and 0D is parameter id 13.
const char kMseCan13[] = "0022C1A412800A04007F00070202040202830102" "84010D";

TEST(PaceProtocol, CommandBytesAndAnswers) {
  {
    SCOPED_TRACE("MSE:Set AT refused: no GENERAL AUTHENTICATE");
    ScriptedApduStack card;
    card.expect(kMseCan13, "6A80");
    PACE protocol(card);
    protocol.setPaceInfo(paceRecord(kG1Protocol, 13));
    Bytes z;
    EXPECT_FALSE(protocol.requestEncryptedNonce(2, z));
    EXPECT_TRUE(card.mismatches().empty());
    // One event is the refused MSE itself; asking for a nonce after a refusal would show up as a
    // second one.
    EXPECT_EQ(card.events().size(), 1u);
  }
  {
    SCOPED_TRACE("step 1 without a nonce");
    ScriptedApduStack card;
    card.expect(kMseCan13, "9000");
    // CLA 10 marks a command with more to follow in the chain. The data is an empty template 7C
    // 00, and the final 00 is Le. The card's equally empty template succeeds by its status word
    // but holds no nonce, so the step must still fail.
    card.expect("10860000027C0000", "7C009000");
    PACE protocol(card);
    protocol.setPaceInfo(paceRecord(kG1Protocol, 13));
    Bytes z;
    EXPECT_FALSE(protocol.requestEncryptedNonce(2, z));
    EXPECT_TRUE(card.mismatches().empty());
  }
  {
    SCOPED_TRACE("step 1 with the nonce; parameter id 0 still sends 84 00");
    ScriptedApduStack card;
    card.expect("0022C1A412800A04007F00070202040202830103" "840100", "9000");
    card.expect("10860000027C0000", "7C128010" + std::string(kG1EncryptedNonce) + "9000");
    PACE protocol(card);
    protocol.setPaceInfo(paceRecord(kG1Protocol, 0));
    Bytes z;
    EXPECT_TRUE(protocol.requestEncryptedNonce(3, z));
    EXPECT_EQ(paceHex(z), kG1EncryptedNonce);
    EXPECT_TRUE(card.mismatches().empty());
  }
  {
    SCOPED_TRACE("step 4 with the published keys and tokens");
    ScriptedApduStack card;
    // CLA is 00 because step 4 ends the chain. Lc 0C is 12 bytes: 7C 0A, then 85 08 and the 8-byte
    // token.
    card.expect("008600000C7C0A8508" + std::string(kG1TerminalToken) + "00",
                "7C0A8608" + std::string(kG1CardToken) + "9000");
    PACE protocol(card);
    protocol.setPaceInfo(paceRecord(kG1Protocol, 13));
    auto mac = protocol.deriveMacKey(paceBytes(kG1SharedSecret));
    Bytes cardToken;
    // The token sent is a MAC over the card's public key, while the one checked two lines on is
    // over the terminal's. Swapping the keys would make both checks fail.
    ASSERT_TRUE(protocol.exchangeTokens(*mac, paceBytes(kG1CardKey), cardToken));
    EXPECT_EQ(paceHex(cardToken), kG1CardToken);
    EXPECT_TRUE(protocol.verifyCardToken(*mac, FixedPublicKey(kTerminalKeyG1), cardToken));
    EXPECT_TRUE(card.mismatches().empty());
    for (const auto& event : card.events()) EXPECT_FALSE(event.inTransaction);
  }
}

struct TokenCase {
  const char* name;
  std::string token;
  bool accepted;
};

TEST(PaceProtocol, CardTokenComparesItsFirstEightBytes) {
  // Anything after the eighth byte is ignored, but a shorter token must fail and not be compared
  // over the bytes it has.
  const TokenCase cases[] = {
      {"the token", kG1CardToken, true},
      {"16 bytes, the first 8 the token", std::string(kG1CardToken) + "0011223344556677", true},
      {"7 bytes", std::string(kG1CardToken).substr(0, 14), false},
      {"last byte changed", std::string(kG1CardToken).substr(0, 14) + "09", false},
      {"empty", "", false},
  };
  ScriptedApduStack card;
  PACE protocol(card);
  protocol.setPaceInfo(paceRecord(kG1Protocol, 13));
  auto mac = protocol.deriveMacKey(paceBytes(kG1SharedSecret));
  for (const TokenCase& c : cases)
    EXPECT_EQ(protocol.verifyCardToken(*mac, FixedPublicKey(kTerminalKeyG1), paceBytes(c.token)), c.accepted) << c.name;
}

TEST(PaceProtocol, PasswordKindsBeforeTheKeyDerivation) {
  ScriptedApduStack card;
  PACE protocol(card);
  protocol.setPaceInfo(paceRecord(kG1Protocol, 13));
  // sizeof counts the terminating zero of the array, 25 for 24 characters; leaving it in would
  // change the hash.
  const Bytes mrz(reinterpret_cast<const unsigned char*>(kG1MrzInformation), sizeof kG1MrzInformation - 1);
  const Bytes digest = crypto::createHash(crypto::HASH_SHA1)->digest(mrz);
  const Bytes z = paceBytes(kG1EncryptedNonce);
  // MRZ information is hashed first; a CAN of the same bytes is not.
  EXPECT_EQ(paceHex(protocol.decryptNonce(pace::kPacePasswordMrzInfo, mrz, z)), kNonceG1);
  EXPECT_EQ(paceHex(protocol.decryptNonce(pace::kPacePasswordMrz, mrz, z)), kNonceG1);
  EXPECT_NE(paceHex(protocol.decryptNonce(pace::kPacePasswordCan, mrz, z)), kNonceG1);
  // Passing the SHA-1 digest as a CAN gives the right nonce again, so hashing beforehand is the
  // one difference between these password kinds.
  EXPECT_EQ(paceHex(protocol.decryptNonce(pace::kPacePasswordCan, digest, z)), kNonceG1);
  EXPECT_EQ(paceHex(protocol.decryptNonce(pace::kPacePasswordMrzDigest, digest, z)), kNonceG1);
}

// A card that answers every command with the responder's reply (data and status word).
class RespondingStack : public ScriptedApduStack {
 public:
  using Responder = std::function<std::string(const std::vector<uint8_t>& command, const Bytes& data)>;
  // The protocol numbers are those of PC/SC: 1 is T=0 and 2 is T=1. The choice matters for reading
  // files, where T=0 keeps to short commands.
  RespondingStack(Responder responder, DWORD protocol = 2) : ScriptedApduStack(protocol), m_responder(std::move(responder)) {}

  // Records the command as hex, hands the encoded form and the bare data field to the responder,
  // and turns its hex answer into a response. A reply therefore needs at least the two status
  // bytes.
  DWORD transmit(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                 bool inTransaction) override {
    const std::vector<uint8_t> encoded = iso7816::encodeCommand(command).toVector();
    m_commands.push_back(paceHex(encoded));
    // Collected over the whole run with |=, so a single command sent inside a transaction is
    // enough to set it.
    m_anyInTransaction |= inTransaction;
    Bytes data(static_cast<std::size_t>(command.getNc()));
    if (!data.empty()) command.writeData(data.data());
    std::vector<uint8_t> reply = paceBytes(m_responder(encoded, data)).toVector();
    // The last two bytes form the status word, high byte first: 6A 80 becomes 0x6A80. They are cut
    // off next, so what remains is response data.
    const auto sw = static_cast<std::uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
    reply.resize(reply.size() - 2);
    response = std::make_unique<iso7816::ResponseApduBuffer>(std::move(reply), sw, false);
    return 0;
  }

  const std::vector<std::string>& commands() const { return m_commands; }
  bool anyInTransaction() const { return m_anyInTransaction; }

 private:
  Responder m_responder;
  std::vector<std::string> m_commands;
  bool m_anyInTransaction = false;
};

// The card's side of PACE over the same mapping classes, for the protocols the virtual card does
// not speak (3DES, the integrated mapping over DH or with the wider ciphers).
class CardSide {
 public:
  CardSide(PaceInfoRecord paceRecord, Bytes password) : m_record(std::move(paceRecord)), m_password(std::move(password)) {}

  // Tells the steps apart by counting GENERAL AUTHENTICATE commands; the MSE (instruction 22) is
  // answered before the counter moves. One object thus serves a single establishment.
  std::string answer(const std::vector<uint8_t>& command, const Bytes& data) {
    if (command[1] == 0x22) return "9000";
    // A new mapping object is made for each answer, so what has to last from one step to the next
    // is held in the members below.
    auto mapping = pace::newMapping(m_record);
    switch (m_step++) {
      case 0: {
        const bool wide = m_record.cipherKeyType() >= crypto::CIPHER_KEY_AES192;
        m_nonce = crypto::generateRandomBytes(wide ? 32 : 16);
        pace::PaceKdf kdf(m_record.kdfHash(), m_record.cipherFamily(), m_record.keyLengthBits());
        // The nonce is encrypted under a key derived from the password as given, without hashing,
        // which fits a CAN. The terminal has to derive the same key to recover it.
        auto cipher = crypto::createSymmetricCipher(kdf.derivePasswordKey(m_password), 0);
        return tlvHex("7C", paceBytes(tlvHex("80", Bytes(cipher->encrypt(m_nonce.data(), m_nonce.size()))))) + "9000";
      }
      case 1: {
        const Bytes terminalData = innerValue(data);
        // For the integrated mapping this is already the second input, the terminal's nonce, and
        // the card has nothing to send back but an empty template. The generic branch replaces
        // both values.
        Bytes secret = terminalData;
        std::string reply = "7C00";
        if (auto* generic = dynamic_cast<pace::GenericMapping*>(mapping.get())) {
          Bytes cardData;
          m_mappingKey = mapping->generateMappingData(cardData);
          secret = generic->computeMappingSecret(*m_mappingKey, terminalData);
          reply = tlvHex("7C", paceBytes(tlvHex("82", cardData)));
        }
        m_mapped = mapping->map(m_nonce, secret);
        m_key = mapping->generateKeyPair(m_mapped.get());
        // Without a key pair the run cannot go on, so the card answers with an error status.
        return m_key ? reply + "9000" : "6A80";
      }
      case 2: {
        // Kept for the last step, where the card's token is computed over this key.
        m_terminalKey = innerValue(data);
        m_shared = mapping->createKeyAgreement(m_key.get())->agree(m_terminalKey);
        pace::PaceKdf kdf(m_record.kdfHash(), m_record.cipherFamily(), m_record.keyLengthBits());
        m_macKey = kdf.deriveMacKey(m_shared);
        m_encKey = kdf.deriveEncKey(m_shared);
        return tlvHex("7C", paceBytes(tlvHex("84", Bytes(m_key->getPublicKeyBytes())))) + "9000";
      }
      default: {
        // The terminal's token is checked first, against a MAC over the card's own public key. A
        // mismatch ends the run with 6300 before the card gives out its own token, which covers
        // the terminal's key.
        if (paceHex(innerValue(data)) != token(*mapping, Bytes(m_key->getPublicKeyBytes()))) return "6300";
        return tlvHex("7C", paceBytes(tlvHex("86", paceBytes(token(*mapping, m_terminalKey))))) + "9000";
      }
    }
  }

  const Bytes& encKey() const { return m_encKey; }
  const Bytes& macKey() const { return m_macKey; }

 private:
  std::string token(pace::Mapping& mapping, const Bytes& key) const {
    std::vector<uint8_t> object;
    // The MAC runs over the complete public key object including the protocol identifier, not over
    // the bare key bytes.
    mapping.encodePublicKey(object, m_record.oidContentBytes(), key.toVector());
    // 16 hex digits are 8 bytes, so a longer MAC such as the 16 bytes of AES-CMAC is cut to its
    // first half.
    return paceHex(crypto::createMac(m_record.macType(), m_macKey)->digest(object.data(), object.size())).substr(0, 16);
  }

  PaceInfoRecord m_record;
  Bytes m_password;
  int m_step = 0;
  Bytes m_nonce, m_terminalKey, m_shared, m_macKey, m_encKey;
  std::unique_ptr<crypto::PublicKey> m_mappingKey, m_key;
  std::unique_ptr<crypto::DomainParameter> m_mapped;
};

// The steps of one establishment with a CAN, the session keys kept.
struct Steps {
  // Stays false when a step fails early, and the two key objects then remain null.
  bool tokensVerified = false;
  std::unique_ptr<crypto::Hash> mac;
  std::unique_ptr<crypto::SymmetricCipher> cipher;
};

// Stops at the first failing step, so the number of commands the card saw tells how far the run
// came. Each call uses what the one before it produced: s needs z, the mapped parameters need s
// and the secret, and the session keys need the shared secret.
Steps runSteps(PACE& protocol, const std::string& can) {
  Steps steps;
  const Bytes password(reinterpret_cast<const unsigned char*>(can.data()), can.size());
  Bytes z, secret, cardKey, cardToken;
  if (!protocol.requestEncryptedNonce(2, z)) return steps;
  // A wrong password is not noticed here: decryption just gives another s. The two sides then hold
  // different parameters, which comes out when the tokens are compared.
  const Bytes s = protocol.decryptNonce(pace::kPacePasswordCan, password, z);
  if (!protocol.exchangeMappingData(secret)) return steps;
  const auto mapped = protocol.mapNonce(s, secret);
  const auto key = protocol.createEphemeralKeyPair(mapped.get());
  // A failed key pair is folded into the empty secret, so one test below covers both failures.
  const Bytes shared = key ? protocol.exchangeEphemeralKeys(*key, cardKey) : Bytes();
  if (shared.empty()) return steps;
  steps.mac = protocol.deriveMacKey(shared);
  steps.cipher = protocol.deriveEncryptionKey(shared);
  // The order of the && chain matters: no token is sent unless both session keys exist, and the
  // card's token is checked only after the exchange has filled it in.
  steps.tokensVerified = steps.mac && steps.cipher && protocol.exchangeTokens(*steps.mac, cardKey, cardToken) &&
                         protocol.verifyCardToken(*steps.mac, *key, cardToken);
  return steps;
}

// The outcome of one run in a form that both kinds of card can fill. keysMatch is found
// differently for each: by comparing bytes with CardSide, or by a protected command on the virtual
// card.
struct RunResult {
  bool tokensVerified = false;
  std::vector<std::string> commands;
  bool anyInTransaction = false;
  bool keysMatch = false;
};

RunResult runPace(const PaceInfoRecord& r, const std::string& cardPassword, const std::string& terminalPassword) {
  CardSide side(r, Bytes(reinterpret_cast<const unsigned char*>(cardPassword.data()), cardPassword.size()));
  // The lambda refers to side, which is declared first and so outlives the stack that calls it.
  RespondingStack card([&side](const std::vector<uint8_t>& c, const Bytes& d) { return side.answer(c, d); });
  PACE protocol(card);
  protocol.setPaceInfo(r);
  Bytes cipherKey, macKey;
  // A kind of -1 means that this key is not part of the call, so cipher and MAC key may arrive
  // separately without one wiping out the other. The handler is set before the run, as the keys
  // are derived within it.
  protocol.setKeyHandler([&](int cipherKind, const Bytes& cipher, int macKind, const Bytes& mac) {
    if (cipherKind != -1) cipherKey = cipher;
    if (macKind != -1) macKey = mac;
  });
  RunResult result;
  result.tokensVerified = runSteps(protocol, terminalPassword).tokensVerified;
  result.commands = card.commands();
  result.anyInTransaction = card.anyInTransaction();
  // Without the test for an empty key, a run that derived nothing on either side would compare
  // equal.
  result.keysMatch = !macKey.empty() && paceHex(macKey) == paceHex(side.macKey()) && paceHex(cipherKey) == paceHex(side.encKey());
  return result;
}

// The same run against the virtual card's own PACE side (CAN 123456), offering just this record;
// the keys match when the card's secure messaging answers a command protected with them.
RunResult runOnVirtualCard(const PaceInfoRecord& r, const std::string& terminalPassword) {
  vcard::CardState state = vcard::preset("pace-ecdh");
  // With a single offer the card cannot settle on a protocol other than the one under test.
  state.pace.offers = {{r.oidContentBytes(), r.parameterId}};
  vcard::VirtualCard card(state);
  vcard::InProcessConnection connection(card);
  iso7816::SCardReader reader(connection.context, connection.handle, nullptr, connection.protocol, false);
  PACE protocol(reader);
  protocol.setPaceInfo(r);
  RunResult result;
  Steps steps = runSteps(protocol, terminalPassword);
  result.tokensVerified = steps.tokensVerified;
  // Trace lines that start with an arrow to the right are commands to the card; their spaces are
  // removed to match the form RespondingStack records. They are collected before the protected
  // SELECT below, so that command is not counted.
  for (const std::string& line : card.trace()) {
    if (line.rfind("-> ", 0) != 0) continue;
    std::string command;
    for (char ch : line.substr(3))
      if (ch != ' ') command += ch;
    result.commands.push_back(command);
  }
  result.anyInTransaction = !connection.pcsc.calls(platform::pcsc::ScardFunction::BeginTransaction).empty();
  // Sending a protected command makes sense only once both sides have verified the tokens and the
  // card has switched over.
  if (result.tokensVerified && card.secureMessagingActive()) {
    scframework::pace::PaceEncapsulationLayer layer(&reader);
    layer.activate();
    // The layer takes ownership of both key objects, and steps holds none afterwards.
    layer.setSessionKeys(std::move(steps.cipher), std::move(steps.mac));
    iso7816::CommandApduBuffer select;
    select.setIns(0xA4);
    select.setP1(0x04);
    select.setP2(0x0C);
    select.setData(Bytes("A000000308000010000100"));
    std::unique_ptr<iso7816::ResponseApdu> response;
    // Status 9000 proves both keys together: the card must accept the command's protection and the
    // layer must be able to read the answer.
    result.keysMatch = layer.transmit(select, response, false) == 0 && response && response->getSw() == 0x9000;
  }
  return result;
}

struct RunCase {
  const char* protocol;
  int32_t parameterId;
  const char* exchangeLe;  // the last bytes of steps 2 and 3
};

TEST(PaceProtocol, CompletesWithACard) {
  // With id 2 a DH value has 256 bytes: tag and length make it 260, the 7C template 264, too much
  // for a one-byte Lc. The P-521 point of id 18 has 1 + 2 * 66 = 133 bytes and still fits a short
  // command.
  const RunCase cases[] = {
      {"0.4.0.127.0.7.2.2.4.2.2", 12, "00"},    {"0.4.0.127.0.7.2.2.4.2.2", 13, "00"},
      {"0.4.0.127.0.7.2.2.4.1.2", 0, "00"},     {"0.4.0.127.0.7.2.2.4.1.1", 0, "00"},
      {"0.4.0.127.0.7.2.2.4.4.2", 13, "00"},    {"0.4.0.127.0.7.2.2.4.4.4", 12, "00"},
      {"0.4.0.127.0.7.2.2.4.3.3", 0, "00"},     {"0.4.0.127.0.7.2.2.4.1.2", 2, "0000"},
      {"0.4.0.127.0.7.2.2.4.3.4", 2, "0000"},   {"0.4.0.127.0.7.2.2.4.2.1", 18, "00"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " id " + std::to_string(c.parameterId));
    // The virtual card where it speaks the protocol; the card side over the mapping classes else.
    const PaceInfoRecord r = paceRecord(c.protocol, c.parameterId);
    const bool onCard = vcard::paceSupported(r.oidContentBytes(), r.parameterId);
    SCOPED_TRACE(onCard ? "virtual card" : "mapping classes");
    const RunResult run = onCard ? runOnVirtualCard(r, "123456") : runPace(r, "123456", "123456");
    EXPECT_TRUE(run.tokensVerified);
    EXPECT_TRUE(run.keysMatch);
    EXPECT_FALSE(run.anyInTransaction);
    // One MSE and four GENERAL AUTHENTICATE steps. The test must stop here on a mismatch because
    // the commands are indexed below.
    ASSERT_EQ(run.commands.size(), 5u);
    EXPECT_EQ(run.commands[1], "10860000027C0000");
    for (int step : {2, 3}) {
      const std::string& command = run.commands[static_cast<std::size_t>(step)];
      EXPECT_EQ(command.substr(0, 8), "10860000");
      EXPECT_EQ(command.substr(command.size() - std::string(c.exchangeLe).size()), c.exchangeLe);
      // Extended length: Lc is 00 xx yy; short: one byte.
      EXPECT_EQ(command.substr(8, 2) == "00", std::string(c.exchangeLe) == "0000") << command.substr(0, 16);
    }
    // CLA goes from 10 to 00 on the last step, which closes the chain, and 85 08 is the terminal's
    // token.
    EXPECT_EQ(run.commands[4].substr(0, 18), "008600000C7C0A8508");
  }
  // A wrong password: the card refuses the terminal's token at step 4.
  const RunResult wrong = runOnVirtualCard(paceRecord("0.4.0.127.0.7.2.2.4.2.2", 12), "654321");
  EXPECT_FALSE(wrong.tokensVerified);
  // Five commands show that the wrong password went unnoticed until the tokens, the last step.
  EXPECT_EQ(wrong.commands.size(), 5u);
  const RunResult wrongOnMappings = runPace(paceRecord("0.4.0.127.0.7.2.2.4.4.4", 12), "123456", "654321");
  EXPECT_FALSE(wrongOnMappings.tokensVerified);
  EXPECT_EQ(wrongOnMappings.commands.size(), 5u);
}

TEST(PaceProtocol, CardValuesThatEndTheSteps) {
  const PaceInfoRecord p256 = paceRecord("0.4.0.127.0.7.2.2.4.2.2", 12);
  {
    SCOPED_TRACE("a two-byte mapping value");
    // The reply is well formed and has status 9000, so it has to be refused for its value: a P-256
    // point takes 65 bytes, not two.
    RespondingStack card([](const std::vector<uint8_t>&, const Bytes&) { return std::string("7C0482020102") + "9000"; });
    PACE protocol(card);
    protocol.setPaceInfo(p256);
    Bytes secret;
    EXPECT_FALSE(protocol.exchangeMappingData(secret));
  }
  {
    SCOPED_TRACE("no mapping value");
    RespondingStack card([](const std::vector<uint8_t>&, const Bytes&) { return std::string("7C009000"); });
    PACE protocol(card);
    protocol.setPaceInfo(p256);
    Bytes secret;
    EXPECT_FALSE(protocol.exchangeMappingData(secret));
  }
  auto mapping = pace::newMapping(p256);
  const auto parameters = p256.standardDomainParameters();
  // The key pair is made on the standard curve without a mapping, which is enough to test this one
  // exchange on its own.
  const auto key = mapping->generateKeyPair(parameters.get());
  const Bytes own(key->getPublicKeyBytes());
  // The echoed key is a valid point of the right curve, so the point check lets it pass and it
  // must be caught by comparison with the terminal's own key.
  const struct {
    const char* name;
    std::string reply;
  } ephemeral[] = {
      {"the terminal's own key echoed", tlvHex("7C", paceBytes(tlvHex("84", own))) + "9000"},
      {"a 256-byte key", tlvHex("7C", paceBytes(tlvHex("84", Bytes(256)))) + "9000"},
      {"a point off the curve", tlvHex("7C", paceBytes(tlvHex("84", paceBytes("04" + std::string(128, '1'))))) + "9000"},
      {"no key", "7C009000"},
      {"refused", "6A80"},
  };
  for (const auto& c : ephemeral) {
    SCOPED_TRACE(c.name);
    RespondingStack card([&](const std::vector<uint8_t>&, const Bytes&) { return c.reply; });
    PACE protocol(card);
    protocol.setPaceInfo(p256);
    Bytes cardKey;
    EXPECT_TRUE(protocol.exchangeEphemeralKeys(*key, cardKey).empty());
  }
}

}  // namespace

namespace {

// n bytes of AA, written as 2 * n hex digits; the reading tests look at the number of bytes and
// not at their content.
std::string filler(std::size_t n) { return std::string(2 * n, 'A'); }

// script lists the exact commands in order with their replies. An expectedSize of 0 means that the
// read must give nothing.
struct PaceCardAccessCase {
  const char* name;
  DWORD protocol;
  std::vector<std::pair<std::string, std::string>> script;  // command, reply
  std::string applicationId;
  std::size_t expectedSize;
};

// Selects the file 011C by its identifier; P2 0C asks for no file information in return.
const char kSelectFile[] = "00A4020C02011C";
// Le DC asks for 220 bytes, the chunk size of the short reads. The extended form below it has Le
// 0000, the most a single command can ask for.
const char kReadShort[] = "00B00000DC";
const char kReadExtended[] = "00B00000000000";

TEST(PaceCardAccess, ReadingTheFile) {
  // P1 and P2 of a read are the offset: 00DC is 220 and 012C is 300. A first chunk as long as
  // requested leaves open whether more follows, so another read is needed unless the size is
  // known. The FCP value 01B8 is 440, two chunks of 220, which is why that row has no third read.
  const PaceCardAccessCase cases[] = {
      {"not found under the current DF: the application first, then the file again", 2,
       {{kSelectFile, "6A82"}, {"00A4040C05A000000308", "9000"}, {kSelectFile, "9000"},
        {kReadExtended, filler(40) + "9000"}},
       "A000000308", 40},
      {"not found, no application given", 2, {{kSelectFile, "6A82"}}, "", 0},
      {"T=0, a 150-byte file in one read", 1, {{kSelectFile, "9000"}, {kReadShort, filler(150) + "9000"}}, "", 150},
      {"T=1, extended length refused", 2,
       {{kSelectFile, "9000"}, {kReadExtended, "6700"}, {kReadShort, filler(100) + "9000"}}, "", 100},
      {"6C96: the same offset again with Le 96", 1,
       {{kSelectFile, "9000"}, {kReadShort, "6C96"}, {"00B0000096", filler(150) + "9000"}}, "", 150},
      {"6Cxx twice", 1, {{kSelectFile, "9000"}, {kReadShort, "6C96"}, {"00B0000096", "6C10"}}, "", 0},
      // The end of the file after a full chunk ends the read with all that came.
      {"T=0, 300 bytes answered 80 + 6282 after a full chunk", 1,
       {{kSelectFile, "9000"}, {kReadShort, filler(220) + "9000"}, {"00B000DCDC", filler(80) + "6282"}}, "", 300},
      {"T=0, 220 bytes, then 6B00 at offset 220", 1,
       {{kSelectFile, "9000"}, {kReadShort, filler(220) + "9000"}, {"00B000DCDC", "6B00"}}, "", 220},
      {"T=0, 220 bytes, then 9000 without data", 1,
       {{kSelectFile, "9000"}, {kReadShort, filler(220) + "9000"}, {"00B000DCDC", "9000"}}, "", 220},
      {"T=1, 300 bytes in one read, then 6B00 at offset 300", 2,
       {{kSelectFile, "9000"}, {kReadExtended, filler(300) + "9000"}, {"00B0012C000000", "6B00"}}, "", 300},
      {"T=1, 300 bytes, then 6282 without data", 2,
       {{kSelectFile, "9000"}, {kReadExtended, filler(300) + "9000"}, {"00B0012C000000", "6282"}}, "", 300},
      {"after a full chunk another error twice: nothing", 1,
       {{kSelectFile, "9000"}, {kReadShort, filler(220) + "9000"}, {"00B000DCDC", "6A86"}, {"00B000DCDC", "6A86"}}, "", 0},
      {"T=0, 300 bytes in two chunks", 1,
       {{kSelectFile, "9000"}, {kReadShort, filler(220) + "9000"}, {"00B000DCDC", filler(80) + "9000"}}, "", 300},
      {"a size from the FCP ends the read at its end", 1,
       {{kSelectFile, "6204800201B8" "9000"}, {kReadShort, filler(220) + "9000"}, {"00B000DCDC", filler(220) + "9000"}},
       "", 440},
      {"6282 with data at once", 1, {{kSelectFile, "9000"}, {kReadShort, filler(30) + "6282"}}, "", 30},
      {"6B00 at once", 1, {{kSelectFile, "9000"}, {kReadShort, "6B00"}}, "", 0},
      {"6987 restarts at most twice", 1, {{kSelectFile, "6987"}, {kSelectFile, "6E00"}, {kSelectFile, "6987"}}, "", 0},
      {"a restart that then reads", 1,
       {{kSelectFile, "6987"}, {kSelectFile, "9000"}, {kReadShort, filler(10) + "9000"}}, "", 10},
  };
  for (const PaceCardAccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedApduStack card(c.protocol);
    for (const auto& [command, reply] : c.script) card.expect(command, reply);
    PACE protocol(card);
    EXPECT_EQ(protocol.readCardAccess(paceBytes(c.applicationId)).size(), c.expectedSize);
    EXPECT_TRUE(card.mismatches().empty()) << (card.mismatches().empty() ? "" : card.mismatches().front());
    // Nothing left over and no mismatch together mean that the commands sent were exactly those of
    // the script.
    EXPECT_EQ(card.pending(), 0u);
    for (const auto& event : card.events()) EXPECT_FALSE(event.inTransaction);
  }
}

TEST(PaceCardAccess, AnEndlessFileIsNotFollowed) {
  std::size_t reads = 0;
  // The stack is set to T=0 by its second argument, so the reads stay short and each full chunk
  // suggests that more is to come.
  RespondingStack card(
      [&reads](const std::vector<uint8_t>& command, const Bytes&) {
        if (command[1] == 0xA4) return std::string("9000");
        ++reads;
        return filler(220) + "9000";
      },
      1);
  PACE protocol(card);
  // A file that goes past the limit gives an empty result, not the part read so far.
  EXPECT_TRUE(protocol.readCardAccess({}).empty());
  // The limit can be noticed only after the chunk that crosses it, hence one more chunk of 220
  // bytes is allowed.
  EXPECT_LE(reads * 220, pace::kCardAccessMaxSize + 220);
}

TEST(PaceCardAccess, SelectApplicationByName) {
  ScriptedApduStack card;
  card.expect("00A4040C05A000000308", "6A82");
  PACE protocol(card);
  protocol.selectApplication(paceBytes("A000000308"));
  // An empty name sends no command, so the single event counted below belongs to the call before.
  // Its 6A82 is no obstacle to going on.
  protocol.selectApplication({});
  EXPECT_TRUE(card.mismatches().empty());
  EXPECT_EQ(card.events().size(), 1u);
}

}  // namespace
