// Private-key operations of the PIV service: signatures, decryption and ECDH on the virtual card
// checked with OpenSSL against the certificates' keys; the retry after "not found", the T=0
// chaining and the failures on the scripted stack.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scframework/card/tests/cardtest.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/tests/pivkeytesting.h"
#include "scframework/piv/tests/virtualpivcard.h"

namespace scframework::piv {
namespace {

using card::testing::answer;
using card::testing::hexOf;
using card::testing::secret;
using card::testing::Step;
using iso7816::testing::ScriptedApduStack;
using testing::keyContent;
using testing::tavrinKeys;
using testing::certificateKey;
using testing::digestInfoSha256;
using testing::encrypt;
using testing::Pkey;
using testing::PkeyContext;
using testing::randomBytes;
using testing::sha256;
using testing::verifySignature;
using testing::VirtualPivCard;

// Brings the trace's hex into the upper case that hexOf and the expected strings use. The lambda
// takes unsigned char because toupper is undefined for negative values.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The virtual card with the tavrin keys in the content and the PIN verified through the service.
class KeyCard {
 public:
  // The content has to be set and the PIN verified before the trace and the counters are cleared;
  // that way each test sees only its own commands and can expect a count of zero. The check is an
  // EXPECT, since a fatal assertion cannot be used in a constructor.
  KeyCard() : m_piv("tavrin-0242", false) {
    m_piv.service().setCardContent(keyContent(tavrinKeys()));
    std::uint8_t tries = 0;
    auto* pin = dynamic_cast<datamodel::PasswordCredential*>(
        m_piv.service().getCredentials().at(testing::kPinCredential).get());
    EXPECT_EQ(m_piv.service().verifyPin(pin, secret(hexOf(Bytes{'1', '2', '3', '4', '5', '6'})), tries),
              ServiceResult::Success);
    m_piv.card().clearTrace();
    m_piv.card().resetCounters();
  }
  PivService& service() { return m_piv.service(); }
  vcard::VirtualCard& card() { return m_piv.card(); }
  std::uint64_t commands() const { return m_piv.commands(); }
  // Keeps the commands and drops the other trace lines, then removes the three-character prefix
  // and the spaces: "-> 00 87 11 9A" becomes "0087119A". Each entry is one APDU, in the order
  // sent.
  std::vector<std::string> sent() {
    std::vector<std::string> lines;
    for (const std::string& line : m_piv.card().trace()) {
      if (line.rfind("-> ", 0) != 0) continue;
      std::string hex;
      for (char c : line.substr(3))
        if (c != ' ') hex.push_back(c);
      lines.push_back(upper(hex));
    }
    return lines;
  }

 private:
  VirtualPivCard m_piv;
};

// The value of 81 in the GENERAL AUTHENTICATE the card received last.
Bytes lastChallengeField(const std::vector<std::string>& sent) {
  // The search runs backwards, so in a test with several operations the newest one is found. It
  // expects the whole 7C template in one command of class 00, so it does not suit chained
  // commands.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    if (it->rfind("0087", 0) != 0) continue;
    const Bytes apdu = card::testing::bytes(*it);
    // 00 87 P1 P2, Lc (short or extended), 7C L, 81 L value
    std::size_t at = 4;
    // Offset 4 is the length field. A first byte of 00 means the extended form of three bytes: a
    // 256-byte block needs 266 bytes of data, sent as 00 01 0A, and the offset moves to 7.
    if (apdu[at] == 0x00) at += 3;
    else at += 1;
    // Reads a BER length and moves the index past it: 20 gives 32, and 82 01 00 gives 256. It is
    // called for 7C only to step over that length.
    auto length = [&](std::size_t& i) {
      std::size_t n = apdu[i++];
      if (n == 0x81) n = apdu[i++];
      else if (n == 0x82) {
        n = (static_cast<std::size_t>(apdu[i]) << 8) | apdu[i + 1];
        i += 2;
      }
      return n;
    };
    ++at;  // 7C
    length(at);
    // The field must come first in the template; if another tag is there, the result is empty, as
    // it is when no such command was sent.
    if (apdu[at++] != 0x81) return {};
    const std::size_t n = length(at);
    return Bytes(apdu.begin() + static_cast<std::ptrdiff_t>(at), apdu.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return {};
}

TEST(PivKeyOperations, SignaturesVerifyWithTheCertificatesKey) {
  struct Row {
    const char* name;
    std::uint8_t reference;
    std::uint32_t mechanism;
    bool digestInfo;
    int padding;  // 0 ECDSA
    // The length of the field the card receives. RSA inputs grow to the 256 bytes of the modulus
    // because the service pads them; an ECDSA hash goes out as it is, so P-384 also gets just 32
    // bytes.
    std::size_t sentLength;
  };
  const Row rows[] = {
      {"RSA PKCS #1 over the caller's DigestInfo", 0x9C, 1, true, RSA_PKCS1_PADDING, 256},
      {"RSA-PSS SHA-256, salt 32", 0x9C, 23, false, RSA_PKCS1_PSS_PADDING, 256},
      {"ECDSA P-256", 0x9A, 33, false, 0, 32},
      {"ECDSA P-384 with a SHA-256 hash", 0x9E, 36, false, 0, 32},
  };
  KeyCard piv;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row signs a new random hash, so a signature left over from an earlier row could not
    // verify.
    const Bytes hash = sha256(randomBytes(40));
    const core::ByteBuffer input(row.digestInfo ? digestInfoSha256(hash) : hash);
    core::ByteBuffer signature;
    ASSERT_EQ(piv.service().sign(row.reference, row.mechanism, input, signature), ServiceResult::Success);
    EXPECT_EQ(lastChallengeField(piv.sent()).size(), row.sentLength);
    Pkey key = certificateKey(piv.service(), row.reference);
    ASSERT_TRUE(key);
    EXPECT_TRUE(verifySignature(key.get(), hash, signature.toVector(), row.padding));
  }
}

TEST(PivKeyOperations, InputsAtTheKeySizeOrMarkedPaddedAreSentUnchanged) {
  KeyCard piv;
  Bytes block = randomBytes(256);
  // A raw RSA input must be smaller than the modulus. The top byte of a 2048-bit modulus is at
  // least 80, so a leading 00 is always enough.
  block[0] = 0x00;  // below the modulus
  core::ByteBuffer signature;
  // Mechanism 23 would normally apply PSS padding, but an input that already has the size of the
  // key counts as padded and must not be changed.
  ASSERT_EQ(piv.service().sign(0x9C, 23, core::ByteBuffer(block), signature), ServiceResult::Success);
  EXPECT_EQ(lastChallengeField(piv.sent()), block);
  // The raw signature opens to the block again.
  Pkey key = certificateKey(piv.service(), 0x9C);
  PkeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr));
  // Recovering without padding applies only the public operation, so it returns all 256 bytes the
  // card signed and not just a hash.
  ASSERT_EQ(EVP_PKEY_verify_recover_init(context.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING);
  Bytes recovered(256);
  std::size_t length = recovered.size();
  ASSERT_EQ(EVP_PKEY_verify_recover(context.get(), recovered.data(), &length, signature.data(), signature.size()), 1);
  EXPECT_EQ(recovered, block);

  const Bytes short20 = randomBytes(20);
  core::ByteBuffer kept(Bytes{0xEE});
  // Only the field sent matters here, not the result: flag 1 says the input is already padded, so
  // even 20 bytes go out without being filled up.
  piv.service().signWithFlag(0x9C, 1, 1, core::ByteBuffer(short20), kept);
  EXPECT_EQ(lastChallengeField(piv.sent()), short20) << "the flag form sends a padded input as it is";

  core::ByteBuffer padded;
  // The same 20 bytes with flag 0 become a full block: 00 01, then 233 bytes FF, a 00 and the
  // input, 256 in all.
  ASSERT_EQ(piv.service().signWithFlag(0x9C, 1, 0, core::ByteBuffer(short20), padded), ServiceResult::Success);
  const Bytes sent = lastChallengeField(piv.sent());
  ASSERT_EQ(sent.size(), 256u);
  EXPECT_EQ(hexOf(Bytes(sent.begin(), sent.begin() + 2)), "0001") << "flag 0: PKCS #1 type 1";
}

TEST(PivKeyOperations, DecryptionRoundTripsOpenSslCiphertexts) {
  struct Row {
    const char* name;
    std::uint32_t mechanism;
    int padding;
    const EVP_MD* oaepMd;
  };
  const Row rows[] = {
      {"PKCS #1", 1, RSA_PKCS1_PADDING, nullptr},     {"OAEP SHA-1", 8, RSA_PKCS1_OAEP_PADDING, EVP_sha1()},
      {"OAEP SHA-256", 9, RSA_PKCS1_OAEP_PADDING, EVP_sha256()},
      {"OAEP SHA-384", 10, RSA_PKCS1_OAEP_PADDING, EVP_sha384()},
      {"OAEP SHA-512", 11, RSA_PKCS1_OAEP_PADDING, EVP_sha512()},
      {"mechanism 7 is OAEP SHA-256", 7, RSA_PKCS1_OAEP_PADDING, EVP_sha256()},
  };
  KeyCard piv;
  Pkey key = certificateKey(piv.service(), 0x9C);
  ASSERT_TRUE(key);
  // An empty message is one too: its valid padding gives no bytes, not the raw block.
  for (const std::size_t length : {32u, 0u}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(length) + " bytes");
      const Bytes message = randomBytes(length);
      const Bytes ciphertext = encrypt(key.get(), message, row.padding, row.oaepMd);
      ASSERT_EQ(ciphertext.size(), 256u);
      // The output starts with a byte in it, so for the empty message the service must really
      // clear it; a result left untouched would still hold EE.
      core::ByteBuffer plain(Bytes{0xEE});
      ASSERT_EQ(piv.service().decrypt(0x9C, row.mechanism, core::ByteBuffer(ciphertext), plain, 0),
                ServiceResult::Success);
      EXPECT_EQ(plain.toVector(), message);
    }
  }
}

TEST(PivKeyOperations, BlockWithoutPaddingIsRawForPkcs1AndAFailureForOaep) {
  KeyCard piv;
  Pkey key = certificateKey(piv.service(), 0x9C);
  Bytes block = randomBytes(256);
  block[0] = 0x00;
  // PKCS #1 decryption expects 00 02 at the start, so 7F rules that out. For OAEP the random rest
  // cannot be expected to unmask to the right label hash.
  block[1] = 0x7F;  // neither type 2 nor an OAEP encoding
  const Bytes ciphertext = encrypt(key.get(), block, RSA_NO_PADDING, nullptr);

  core::ByteBuffer plain;
  ASSERT_EQ(piv.service().decrypt(0x9C, 1, core::ByteBuffer(ciphertext), plain, 0), ServiceResult::Success);
  EXPECT_EQ(plain.toVector(), block) << "no padding asked: the raw block";

  // When OAEP is asked for, the caller must learn that the padding is wrong: no raw block as with
  // mechanism 1, and the output buffer keeps what it held.
  for (std::uint32_t mechanism : {7u, 8u, 9u, 10u, 11u}) {
    SCOPED_TRACE(mechanism);
    core::ByteBuffer kept(Bytes{0xEE});
    EXPECT_EQ(piv.service().decrypt(0x9C, mechanism, core::ByteBuffer(ciphertext), kept, 0),
              ServiceResult::GeneralError);
    EXPECT_EQ(hexOf(kept), "EE");
  }
}

TEST(PivKeyOperations, KeyAgreementEqualsOpenSslDerive) {
  KeyCard piv;
  Pkey cardKey = certificateKey(piv.service(), 0x9D);
  const testing::EcdhPeer peer = testing::p256Peer();
  // An uncompressed P-256 point: the byte 04 followed by two coordinates of 32 bytes.
  ASSERT_EQ(peer.point.size(), 65u);
  core::ByteBuffer shared;
  ASSERT_EQ(piv.service().agreeKey(0x9D, 32, core::ByteBuffer(peer.point), shared), ServiceResult::Success);
  // Each side uses its own private key with the other's public key, the card 9D with the peer's
  // point and OpenSSL the peer's key with that of the certificate. Both must reach the same
  // 32-byte X coordinate.
  EXPECT_EQ(shared.toVector(), testing::deriveShared(peer.key.get(), cardKey.get()));
  EXPECT_EQ(shared.size(), 32u);
}

TEST(PivKeyOperations, StorageAppletSelectedGivesOneSelectAndOneRetry) {
  KeyCard piv;
  // Puts another application in front without a new PIV selection, so the first signature command
  // below meets an applet that cannot serve it.
  ASSERT_EQ(piv.service().selectStorageApplicationWithoutSm(), ServiceResult::Success);
  piv.card().clearTrace();
  piv.card().resetCounters();
  // 9E needs no PIN: leaving the PIV application ended the PIN's verification.
  core::ByteBuffer signature;
  EXPECT_EQ(piv.service().sign(0x9E, 36, core::ByteBuffer(sha256({1})), signature), ServiceResult::Success);
  const auto sent = piv.sent();
  // The refused command, one SELECT and the same command again. The first four bytes are enough to
  // recognise it: class, instruction 87, algorithm 14 for P-384 and reference 9E.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].substr(0, 8), "0087149E");
  EXPECT_EQ(sent[1], "00A4040C0B" + hexOf(vcard::kPivAid));
  EXPECT_EQ(sent[2].substr(0, 8), "0087149E");
}

TEST(PivKeyOperations, KeyWithoutAPrivateObjectFailsWithoutACommand) {
  KeyCard piv;
  // The new content replaces the one from the constructor: 9C is listed but without a private key
  // object, while 9A and 9D are not listed at all. Both cases have to fail the same way.
  piv.service().setCardContent(keyContent({{0x9C, 1, 2048, {}, true}}));
  PivService& service = piv.service();
  const core::ByteBuffer input(Bytes(32, 0x11));
  const std::vector<std::pair<const char*, std::function<ServiceResult(core::ByteBuffer&)>>> operations = {
      {"signRsa", [&](core::ByteBuffer& o) { return service.signRsa(0x9C, 1, input, o); }},
      {"signRsaWithFlag", [&](core::ByteBuffer& o) { return service.signRsaWithFlag(0x9C, 1, 0, input, o); }},
      {"signEc", [&](core::ByteBuffer& o) { return service.signEc(0x9A, 33, input, o); }},
      {"signEcWithFlag", [&](core::ByteBuffer& o) { return service.signEcWithFlag(0x9A, 33, 0, input, o); }},
      {"decryptRsa", [&](core::ByteBuffer& o) { return service.decryptRsa(0x9C, 1, input, o); }},
      {"agreeKey", [&](core::ByteBuffer& o) { return service.agreeKey(0x9D, 32, input, o); }},
  };
  for (const auto& [name, run] : operations) {
    core::ByteBuffer kept(Bytes{0xEE});
    EXPECT_EQ(run(kept), ServiceResult::GeneralError) << name;
    EXPECT_EQ(hexOf(kept), "EE") << name;
  }
  // This holds because the KeyCard constructor resets the counters after verifying the PIN; the
  // service must look the key up before it sends anything.
  EXPECT_EQ(piv.commands(), 0u);
}

// On the scripted stack: the retry, the mapped failures and the hidden responses.
TEST(PivKeyOperations, ScriptedAnswers) {
  const std::string hash = hexOf(Bytes(32, 0x5A));
  // The lengths from the inside out: 81 20 with the hash and 82 00 make 36 bytes, 24 in hex; 7C 24
  // in front makes 38, the extended length 00 0026. The last 0000 asks for as much answer as there
  // is.
  const std::string sign = "0087119A000026 7C24 8120" + hash + "8200 0000";
  const std::string selectPiv = "00A4040C0B" + hexOf(Bytes(kPivAid.begin(), kPivAid.end()));
  struct Row {
    const char* name;
    std::vector<Step> steps;
    ServiceResult expected;
    std::string output;
  };
  // 6A86 is the answer that triggers the SELECT and the one retry; 6982 ends the operation at
  // once. A good answer 7C 04 82 02 01 02 yields 0102, while the EE of the failures shows that the
  // output was not touched.
  const Row rows[] = {
      {"answered at once", {answer(sign, "7C04820201029000")}, ServiceResult::Success, "0102"},
      {"6A86, SELECT, one retry",
       {answer(sign, "6A86"), answer(selectPiv, "9000"), answer(sign, "7C04820201029000")},
       ServiceResult::Success, "0102"},
      {"6A86 twice: no third attempt", {answer(sign, "6A86"), answer(selectPiv, "9000"), answer(sign, "6A86")},
       ServiceResult::NotFound, "EE"},
      {"security status not satisfied", {answer(sign, "6982")}, ServiceResult::AccessDenied, "EE"},
      {"9000 without 82", {answer(sign, "7C0281009000")}, ServiceResult::GeneralError, "EE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedApduStack stack;
    card::testing::script(stack, row.steps);
    PivService service(&stack, testing::pivAid(), iso7816::Aid(), 7);
    service.setCardContent(keyContent(tavrinKeys()));
    core::ByteBuffer output(Bytes{0xEE});
    EXPECT_EQ(service.signEc(0x9A, 33, core::ByteBuffer(Bytes(32, 0x5A)), output), row.expected);
    EXPECT_EQ(hexOf(output), row.output);
    testing::expectScriptDone(stack);
    // Looks only at the commands with instruction 87, since the SELECT of the retry rows carries
    // nothing secret.
    for (const auto& event : stack.events())
      if (event.kind == iso7816::testing::ApduEvent::Kind::Transmit && event.command[1] == 0x87)
        EXPECT_TRUE(event.hideResponse) << "signatures stay out of the trace";
  }
}

TEST(PivKeyOperations, T0DecryptionOfA4096BitKeyChainsIn255BytePieces) {
  // The 1 selects T=0, where a command carries at most 255 bytes of data and the rest of an answer
  // is fetched with GET RESPONSE.
  ScriptedApduStack stack(1);
  const Bytes ciphertext = card::testing::counting(512, 3);
  // 7C 82 02 06 { 81 82 02 00 <512>, 82 00 }: 522 bytes of command data.
  const std::string data = "7C820206818202 00" + hexOf(ciphertext) + "8200";
  std::string compact;
  for (char c : data)
    if (c != ' ') compact.push_back(c);
  // A PKCS #1 type 2 block: 00 02, padding without a zero byte, the separator 00 at 500 and a
  // message of 11 bytes from 501 to the end. The cast keeps the low byte, so 501 becomes F5.
  Bytes plainBlock(512, 0xFF);
  plainBlock[0] = 0x00;
  plainBlock[1] = 0x02;
  plainBlock[500] = 0x00;
  for (std::size_t i = 501; i < 512; ++i) plainBlock[i] = static_cast<std::uint8_t>(i);
  const std::string answerData = "7C820204828202 00" + hexOf(plainBlock);
  std::string answerCompact;
  for (char c : answerData)
    if (c != ' ') answerCompact.push_back(c);
  // Offsets count hex digits, two to a byte: 510 digits are 255 bytes, and the last piece has 522
  // - 510 = 12 bytes, 0C. Class 10 marks the pieces that have a successor. The answer of 520 bytes
  // comes as 256, 256 and 8, announced by 6100 and 6108.
  card::testing::script(
      stack, {answer("1087169DFF" + compact.substr(0, 510) + "00", "9000"),
              answer("1087169DFF" + compact.substr(510, 510) + "00", "9000"),
              answer("0087169D0C" + compact.substr(1020) + "00", answerCompact.substr(0, 512) + "6100"),
              answer("00C0000000", answerCompact.substr(512, 512) + "6108"),
              answer("00C0000008", answerCompact.substr(1024) + "9000")});
  PivService service(&stack, testing::pivAid(), iso7816::Aid(), 7);
  service.setCardContent(keyContent({{0x9D, 1, 4096, {}}}));
  core::ByteBuffer plain;
  ASSERT_EQ(service.decrypt(0x9D, 1, core::ByteBuffer(ciphertext), plain, 0), ServiceResult::Success);
  // Only the message may come out: the service has to join the three parts of the answer, unwrap
  // 7C and 82 and then remove the padding up to the separator.
  EXPECT_EQ(plain.toVector(), Bytes(plainBlock.begin() + 501, plainBlock.end()));
  testing::expectScriptDone(stack);
}

}  // namespace
}  // namespace scframework::piv
