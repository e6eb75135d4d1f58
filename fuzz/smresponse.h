// The shared part of the protected-response targets: building sealed inputs and the run of one
// input against a layer with fixed keys.
//
// Input: a mode byte, then
//   mode 0: the response data as received;
//   mode 1: SW1 SW2, then a body to which the target adds 99 02 SW1 SW2 8E 08 and the right MAC,
//           so that the cryptogram object and its decipherment are reached;
//   mode 2: SW1 SW2, then plain data that the target enciphers into 87 01 ‖ cryptogram with the
//           right MAC: the unwrap must give back exactly that data and status word.
// The mode byte divided by 3 picks the outer status word the judgement gets (kOuterStatus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/padding.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/responseapdu.h"
#include "scframework/iso7816/smcallbacks.h"
#include "scframework/iso7816/smstacklayer.h"

namespace fuzz::sm {

using scframework::iso7816::SmBytes;

// The fixed channel keys (the AES example keys of NIST SP 800-38A).
inline constexpr std::uint8_t kEncKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                  0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
inline constexpr std::uint8_t kMacKey[16] = {0x60, 0x3D, 0xEB, 0x10, 0x15, 0xCA, 0x71, 0xBE,
                                  0x2B, 0x73, 0xAE, 0xF0, 0x85, 0x7D, 0x77, 0x81};

inline std::unique_ptr<scframework::crypto::SymmetricCipher> cipher() {
  namespace crypto = scframework::crypto;
  return crypto::createSymmetricCipher(
      crypto::createCipherKey(crypto::CIPHER_KEY_AES128, crypto::CIPHER_MODE_CBC, SmBytes(kEncKey, sizeof kEncKey)), 0);
}

// 87 L 01 ‖ E(pad(plain)) with the IV E(K, ivInput).
inline std::vector<std::uint8_t> cryptogramObject(scframework::crypto::SymmetricCipher& cipher, const SmBytes& ivInput,
                                                  const std::vector<std::uint8_t>& plain) {
  const std::uint8_t zero[16] = {};
  cipher.setIv(zero, sizeof zero);
  const std::vector<std::uint8_t> iv = cipher.encrypt(ivInput.data(), ivInput.size());
  cipher.setIv(iv.data(), iv.size());
  const SmBytes padded = scframework::crypto::createIso9797Padding(0, 16)->pad(SmBytes(plain));
  const std::vector<std::uint8_t> cryptogram = cipher.encrypt(padded.data(), padded.size());
  std::vector<std::uint8_t> object = {0x87};
  const std::size_t length = cryptogram.size() + 1;
  if (length > 255) object.insert(object.end(), {0x82, static_cast<std::uint8_t>(length >> 8)});
  else if (length > 127) object.push_back(0x81);
  object.push_back(static_cast<std::uint8_t>(length));
  object.push_back(0x01);
  object.insert(object.end(), cryptogram.begin(), cryptogram.end());
  return object;
}

// body ‖ status ‖ 8E 08 ‖ the first 8 MAC bytes.
inline SmBytes sealed(const std::vector<std::uint8_t>& body, const std::uint8_t (&status)[4], const SmBytes& mac) {
  std::vector<std::uint8_t> out = body;
  out.insert(out.end(), status, status + 4);
  out.insert(out.end(), {0x8E, 0x08});
  out.insert(out.end(), mac.data(), mac.data() + 8);
  return SmBytes(out);
}

// The outer status words the judgement is tried with (the mode byte's value past the mode picks
// one): successes, the secure-messaging errors and statuses a relay could forge.
inline constexpr std::uint16_t kOuterStatus[] = {0x9000, 0x6100, 0x6882, 0x6982, 0x6987, 0x6988,
                                                 0x63C0, 0x63C2, 0x6983, 0x6A82, 0x6A88, 0x6283};

// The one judgement of what came back for a protected command (judgeAnswer of a fresh layer,
// the same bytes under the outer status): the card's answer only when it unwraps as the unwrap
// gave it; anything else 6988 without data, the session ended, and kSmError only for the card's
// secure-messaging errors. unwrapped: what the unwrap gave (none when it threw).
template <typename Layer>
void judgedAlike(const SmBytes& received, std::uint16_t outerSw, const scframework::iso7816::ResponseApdu* unwrapped) {
  using scframework::iso7816::ResponseApduBuffer;
  using Answer = typename Layer::Answer;
  Layer layer;
  const std::unique_ptr<scframework::iso7816::ResponseApdu> judged =
      layer.judgeAnswer(std::make_unique<ResponseApduBuffer>(SmBytes(received), outerSw, true));
  check(judged != nullptr, "the judgement gives an answer");
  const bool unwraps = !received.empty() && unwrapped != nullptr && unwrapped->isHidden();
  if (layer.lastAnswer() == Answer::kVerified) {
    check(unwraps, "only what unwraps is verified");
    check(judged->getSw() == unwrapped->getSw() && judged->getData().toVector() == unwrapped->getData().toVector(),
          "the verified answer as the unwrap gave it");
    check(layer.isSecureMessagingActive(), "a verified answer keeps the session");
    return;
  }
  check(!unwraps, "what unwraps is verified");
  check(judged->getSw() == 0x6988 && !judged->hasData(), "a plain answer comes up as 6988 without data");
  check(!layer.isSecureMessagingActive(), "a plain answer ends the session");
  check(layer.lastPlainStatus() == outerSw, "the plain status is told");
  check(layer.lastAnswer() == (scframework::iso7816::isSecureMessagingError(outerSw) ? Answer::kSmError : Answer::kRefused),
        "only the secure-messaging errors say the command did not run");
}

// Layer: made active with fixed keys; seal(body, sw1, sw2) and cryptogramObject(plain) build the
// inputs of modes 1 and 2. counterKept(layer) checks what the unwrap did to the counter state.
// The same bytes then go through the judgement (judgedAlike).
template <typename Layer, typename CounterCheck>
int unwrapOne(const std::uint8_t* data, std::size_t size, CounterCheck counterKept) {
  using scframework::iso7816::ResponseApdu;
  using scframework::iso7816::ResponseApduBuffer;
  Reader input(data, size);
  const std::uint8_t modeByte = input.byte();
  const std::uint8_t mode = static_cast<std::uint8_t>(modeByte % 3);
  const std::uint16_t outerSw = kOuterStatus[(modeByte / 3) % (sizeof kOuterStatus / sizeof kOuterStatus[0])];
  Layer layer;
  SmBytes received;
  std::uint8_t sw1 = 0, sw2 = 0;
  std::vector<std::uint8_t> plain;
  if (mode == 0) {
    received = SmBytes(input.rest());
  } else {
    sw1 = input.byte();
    sw2 = input.byte();
    plain = input.rest();
    if (mode == 2 && plain.size() > 4096) plain.resize(4096);
    received = layer.seal(mode == 1 ? plain : layer.cryptogramObject(plain), sw1, sw2);
  }
  const std::size_t receivedLength = received.size();
  const SmBytes judgedBytes = received;

  std::unique_ptr<ResponseApdu> result;
  try {
    result = layer.unwrapResponse(std::make_unique<ResponseApduBuffer>(std::move(received), 0x9000, true));
  } catch (const std::runtime_error&) {
    // A cryptogram of whole DES blocks that is not one of whole AES blocks: the cipher refuses it.
    check(mode == 1, "cipher error outside a sealed body");
    judgedAlike<Layer>(judgedBytes, outerSw, nullptr);
    return 0;
  }
  check(result != nullptr, "no response");
  judgedAlike<Layer>(judgedBytes, outerSw, result.get());
  counterKept(layer);
  if (!result->isHidden()) {
    // Only a fault drops the masking flag of the received response.
    check(result->getSw() == 0x6988 && !result->hasData(), "a fault is 6988 without data");
    check(mode != 2, "a sealed cryptogram refused");
    return 0;
  }
  check(result->getDataLength() == 0 || result->getDataLength() + 14 < receivedLength, "data within the input");
  if (mode != 0) check(result->getSw() == (sw1 << 8 | sw2), "the status word of 99");
  if (mode == 2) check(result->getData().toVector() == plain, "round trip");
  return 0;
}

}  // namespace fuzz::sm
