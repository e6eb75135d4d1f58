// Secure-messaging tests: a next layer that answers from a function and records what reached it,
// and the card side of AES secure messaging written directly on OpenSSL EVP.
#pragma once

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/smisoencapsulationlayer.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"
#include "scframework/iso7816/tests/apdutest.h"

namespace scframework::iso7816::smtest {

using apdutest::Bytes;
using apdutest::concat;

inline Bytes hex(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  return core::hexToBytes(digits);
}

inline std::string hexOf(const Bytes& bytes) { return core::bytesToHex(bytes); }
inline std::string hexOf(const SmBytes& bytes) { return core::bytesToHex(bytes.toVector()); }

// Answers every command with the function and records the commands as they arrived.
class AnsweringNext : public testing::ScriptedApduStack {
 public:
  using Answer = std::function<DWORD(const CommandApdu&, std::unique_ptr<ResponseApdu>&, bool)>;
  DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override {
    lastCommand = &command;
    lastInTransaction = inTransaction;
    sent.push_back(encodeCommand(command).toVector());
    hideData.push_back(command.hidesData());
    hideResponse.push_back(command.hidesResponse());
    return answer ? answer(command, response, inTransaction) : static_cast<DWORD>(SCARD_E_UNEXPECTED);
  }
  Answer answer;
  const CommandApdu* lastCommand = nullptr;  // valid only while the command lives
  bool lastInTransaction = false;
  std::vector<Bytes> sent;
  std::vector<bool> hideData;
  std::vector<bool> hideResponse;
};

// AES (key of 16 or 32 bytes) in ECB or CBC mode without cipher padding, straight on EVP.
inline Bytes aesRun(const Bytes& key, bool ecb, bool encrypt, const Bytes& iv, const Bytes& input) {
  const EVP_CIPHER* algorithm = key.size() == 16 ? (ecb ? EVP_aes_128_ecb() : EVP_aes_128_cbc())
                                                 : (ecb ? EVP_aes_256_ecb() : EVP_aes_256_cbc());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(input.size() + 32);
  int produced = 0;
  int last = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, algorithm, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0),
            1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &produced, input.data(), static_cast<int>(input.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + produced, &last), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(produced + last));
  return out;
}

// The whole 16-byte AES-CMAC of the input as given (no padding added).
inline Bytes aesCmac(const Bytes& key, const Bytes& input) {
  EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
  std::string cipherName = key.size() == 16 ? "AES-128-CBC" : "AES-256-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName.data(), 0),
                         OSSL_PARAM_construct_end()};
  Bytes out(16);
  std::size_t produced = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, input.data(), input.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &produced, out.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(algorithm);
  return out;
}

// The card side of AES secure messaging after PACE (BSI TR-03110-3 F, ICAO Doc 9303-11 9.8):
// IV = E(K, SSC), ISO/IEC 9797-1 padding method 2, AES-CMAC over SSC ‖ data, cut to 8 bytes.
class AesCard {
 public:
  AesCard(Bytes encryptionKey, Bytes macKey)
      : m_kEnc(std::move(encryptionKey)), m_kMac(std::move(macKey)), ssc(16, 0) {}

  static Bytes pad(Bytes data) {
    data.push_back(0x80);
    while (data.size() % 16 != 0) data.push_back(0x00);
    return data;
  }

  void increment() {
    for (std::size_t i = ssc.size(); i-- > 0;)
      if (++ssc[i] != 0) break;
  }

  Bytes encipher(const Bytes& padded) const { return cbc(true, ivFromCounter(), padded); }
  Bytes decipher(const Bytes& cryptogram) const { return cbc(false, ivFromCounter(), cryptogram); }

  Bytes mac(const Bytes& input) const {
    Bytes out = aesCmac(m_kMac, pad(concat({ssc, input})));
    out.resize(8);
    return out;
  }

  // Short Lc and Le unless the protected data exceed 255 bytes or Ne exceeds 256.
  static Bytes encode(const Bytes& header, const Bytes& data, std::uint64_t ne) {
    const bool extended = data.size() > 255 || ne > 256;
    Bytes out = header;
    if (!data.empty()) {
      if (extended) out.insert(out.end(), {0x00, static_cast<std::uint8_t>(data.size() >> 8)});
      out.push_back(static_cast<std::uint8_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
    }
    if (ne != 0) {
      if (extended) {
        if (data.empty()) out.push_back(0x00);
        out.insert(out.end(), {static_cast<std::uint8_t>(ne >> 8), static_cast<std::uint8_t>(ne)});
      } else {
        out.push_back(static_cast<std::uint8_t>(ne));
      }
    }
    return out;
  }

  static Bytes tlv(std::uint8_t tag, const Bytes& value) {
    Bytes out = {tag};
    if (value.size() > 255) out.insert(out.end(), {0x82, static_cast<std::uint8_t>(value.size() >> 8)});
    else if (value.size() > 127) out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
  }

  // The protected command the card expects for a plain one; advances the counter.
  Bytes protectedCommand(const Bytes& plainHeader, const Bytes& data, std::uint64_t ne) {
    increment();
    const Bytes header = {static_cast<std::uint8_t>(plainHeader[0] | 0x0C), plainHeader[1], plainHeader[2],
                          plainHeader[3]};
    Bytes cryptogramObject;
    if (!data.empty()) {
      const Bytes cryptogram = encipher(pad(data));
      cryptogramObject = (header[1] & 1) != 0 ? tlv(0x85, cryptogram) : tlv(0x87, concat({{0x01}, cryptogram}));
    }
    Bytes leObject;
    if (ne != 0 || data.empty()) {
      if (ne <= 256) leObject = {0x97, 0x01, static_cast<std::uint8_t>(ne)};
      else leObject = {0x97, 0x02, static_cast<std::uint8_t>(ne >> 8), static_cast<std::uint8_t>(ne)};
    }
    const Bytes body = concat({cryptogramObject, leObject});
    const Bytes protectedData = concat({body, {0x8E, 0x08}, mac(concat({pad(header), body}))});
    return encode(header, protectedData, protectedData.size() > 255 || ne > 256 ? 65536 : 256);
  }

  // A protected response: the counter advanced, body from the function (it may encipher with
  // the new counter), then 99 02 SW 8E 08 MAC and the status word 9000.
  Bytes respond(const std::function<Bytes(const AesCard&)>& body, std::uint16_t sw) {
    increment();
    const Bytes object = body ? body(*this) : Bytes();
    const Bytes status = {0x99, 0x02, static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
    return concat({object, status, {0x8E, 0x08}, mac(concat({object, status})), {0x90, 0x00}});
  }

  // 87 01 ‖ E(padded plain data).
  Bytes respondWithData(const Bytes& plain, std::uint16_t sw) {
    return respond([&](const AesCard& card) { return tlv(0x87, concat({{0x01}, card.encipher(pad(plain))})); }, sw);
  }

  Bytes ssc;

 private:
  Bytes ivFromCounter() const { return aesRun(m_kEnc, true, true, {}, ssc); }
  Bytes cbc(bool encrypt, const Bytes& iv, const Bytes& input) const {
    return aesRun(m_kEnc, false, encrypt, iv, input);
  }

  Bytes m_kEnc;
  Bytes m_kMac;
};

// The channel keys of a layer, made through the crypto frame.
inline std::unique_ptr<crypto::SymmetricCipher> makeCipher(std::int32_t keyType, const Bytes& key) {
  return crypto::createSymmetricCipher(crypto::createCipherKey(keyType, crypto::CIPHER_MODE_CBC, SmBytes(key)), 0);
}

inline std::unique_ptr<crypto::Hash> makeMac(std::int32_t macId, const Bytes& key) {
  return crypto::createMac(macId, SmBytes(key));
}

}  // namespace scframework::iso7816::smtest
