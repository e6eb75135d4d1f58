// The PIV secure-messaging layer against raw OpenSSL on the same bytes.
//
// One operation: wrapCommand of a GET DATA and unwrapResponse of a prepared protected answer of
// 2 KB (AES-128). Before every wrap the layer takes the same counter and both chaining values
// (C-MAC and R-MAC), as a claim of a shared session does, so the prepared answer stays valid. The raw side does what the card protocol needs with EVP directly: AES-ECB of the two IV
// blocks, AES-CBC of the command data and of the answer, the command CMAC and the response CMAC,
// each over its own chain.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <random>

#include "bench/pairbench.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/commandapdu.h"
#include "scframework/opacity/smpivencapsulationlayer.h"

namespace {

using pairbench::Bytes;
using pairbench::Pair;
using pairbench::Side;
using scframework::iso7816::SmBytes;
namespace crypto = scframework::crypto;

// The seed fixes the sequence, so both sides and repeated runs work on the same bytes.
Bytes randomBytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Adds 0x80, then zeros up to a multiple of 16. The marker is added even to aligned data: 5 bytes
// become 16, and 2048 become 2064.
Bytes pad(Bytes data) {
  data.push_back(0x80);
  while (data.size() % 16 != 0) data.push_back(0);
  return data;
}

// Length forms: up to 127 one byte, up to 255 as 81 LL, above that 82 HH LL. A value of 2065 bytes
// gets 82 08 11. The value must stay below 65536 bytes, since only two length bytes are written.
Bytes tlv(uint8_t tag, const Bytes& value) {
  Bytes out = {tag};
  if (value.size() > 255) out.insert(out.end(), {0x82, static_cast<uint8_t>(value.size() >> 8)});
  else if (value.size() > 127) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

const Bytes kEnc = randomBytes(16, 1);
const Bytes kMac = randomBytes(16, 2);
const Bytes kRmac = randomBytes(16, 3);
const Bytes kCounter = randomBytes(16, 4);
const Bytes kChaining = randomBytes(16, 5);          // the C-MAC chain
const Bytes kResponseChaining = randomBytes(16, 7);  // the R-MAC chain
const Bytes kHeader = {0x00, 0xCB, 0x3F, 0xFF};
const Bytes kGetData = {0x5C, 0x03, 0x5F, 0xC1, 0x05};
const Bytes kAnswer = randomBytes(2048, 6);

// Raw OpenSSL with every object made once.
class Raw {
 public:
  Raw()
      : m_ecb(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr), EVP_CIPHER_free),
        m_cbc(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), EVP_CIPHER_free),
        m_cipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free),
        m_macAlgorithm(EVP_MAC_fetch(nullptr, "CMAC", nullptr), EVP_MAC_free),
        m_commandMac(keyed(kMac)),
        m_responseMac(keyed(kRmac)) {}

  // One context serves both modes and directions, so each call sets cipher, key and direction
  // again. ECB takes no IV, and callers pass an empty one.
  Bytes cipher(bool cbc, bool encrypt, const Bytes& iv, const Bytes& input) {
    Bytes out(input.size() + 16);
    int n = 0, last = 0;
    EVP_CipherInit_ex2(m_cipherCtx.get(), cbc ? m_cbc.get() : m_ecb.get(), kEnc.data(), cbc ? iv.data() : nullptr,
                       encrypt ? 1 : 0, nullptr);
    // Callers pad with pad(), so OpenSSL must not add a block of its own. The input therefore has
    // to be a multiple of 16 bytes, and the output is as long as the input.
    EVP_CIPHER_CTX_set_padding(m_cipherCtx.get(), 0);
    EVP_CipherUpdate(m_cipherCtx.get(), out.data(), &n, input.data(), static_cast<int>(input.size()));
    EVP_CipherFinal_ex(m_cipherCtx.get(), out.data() + n, &last);
    out.resize(static_cast<std::size_t>(n + last));
    return out;
  }

  Bytes mac(bool response, const Bytes& input) {
    EVP_MAC_CTX* ctx = (response ? m_responseMac : m_commandMac).get();
    Bytes out(16);
    std::size_t length = 0;
    // A null key starts a new message under the key that keyed() set, which spares setting up the
    // key for every MAC.
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, input.data(), input.size());
    EVP_MAC_final(ctx, out.data(), &length, out.size());
    return out;
  }

  // Adds one to the 16-byte big-endian number, carrying leftwards while a byte wraps to 0: an
  // ending of 00 FF becomes 01 00. It works on a copy, so kCounter stays put and every call gives
  // the same value.
  Bytes counter() const {
    Bytes ssc = kCounter;
    for (std::size_t i = ssc.size(); i-- > 0;)
      if (++ssc[i] != 0) break;
    return ssc;
  }

  // The protected GET DATA.
  Bytes wrap() {
    const Bytes ssc = counter();
    const Bytes iv = cipher(false, true, {}, ssc);
    const Bytes body =
        concat({tlv(0x87, concat({{0x01}, cipher(true, true, iv, pad(kGetData))})), {0x97, 0x01, 0x00}});
    // The class byte is 0C here, and the MAC covers this header padded to a full block.
    const Bytes header = {0x0C, 0xCB, 0x3F, 0xFF};
    const Bytes cmac = mac(false, concat({kChaining, pad(header), body}));
    const Bytes data = concat({body, {0x8E, 0x08}, Bytes(cmac.begin(), cmac.begin() + 8)});
    // One length byte is enough: the body is 19 + 3 = 22 bytes and the MAC object 10, so data is
    // 32 bytes and the whole command 38.
    return concat({header, {static_cast<uint8_t>(data.size())}, data, {0x00}});
  }

  Bytes responseIv() {
    Bytes input = counter();
    // Overwriting the first byte gives the answer a different IV from the command, although both
    // start from the same counter.
    input[0] = 0x80;
    return cipher(false, true, {}, input);
  }

  // The plain data of a protected answer, empty when its MAC does not match.
  Bytes unwrap(const Bytes& answer) {
    // The last 14 bytes are the status object (4), the 8E 08 header (2) and the MAC (8). A shorter
    // answer would make this subtraction wrap around. For the prepared answer of 2083 bytes the
    // trailer starts at 2069, and the MAC input ends after the status object, at 2073.
    const std::size_t trailer = answer.size() - 14;
    const Bytes macInput =
        concat({kResponseChaining, Bytes(answer.begin(), answer.begin() + static_cast<long>(trailer) + 4)});
    const Bytes expected = mac(true, macInput);
    if (std::memcmp(expected.data(), answer.data() + trailer + 6, 8) != 0) return {};
    // Size of tag and length field. For 87 82 08 11 it is 4; one more byte skips the 01 before the
    // cryptogram, which leaves 2069 - 5 = 2064 bytes.
    const std::size_t header = answer[1] == 0x82 ? 4 : answer[1] == 0x81 ? 3 : 2;
    const Bytes cryptogram(answer.begin() + static_cast<long>(header) + 1, answer.begin() + static_cast<long>(trailer));
    Bytes plain = cipher(true, false, responseIv(), cryptogram);
    while (!plain.empty() && plain.back() == 0) plain.pop_back();
    // Drops the 0x80 marker. The loop above stops at it, so zeros that belong to the data survive.
    if (!plain.empty()) plain.pop_back();
    return plain;
  }

  // The card's protected answer of kAnswer to the wrapped GET DATA.
  Bytes prepareAnswer() {
    // Uses the same IV and response chain as unwrap, which is why unwrap accepts the result.
    const Bytes object = tlv(0x87, concat({{0x01}, cipher(true, true, responseIv(), pad(kAnswer))}));
    const Bytes status = {0x99, 0x02, 0x90, 0x00};
    const Bytes m = mac(true, concat({kResponseChaining, object, status}));
    return concat({object, status, {0x8E, 0x08}, Bytes(m.begin(), m.begin() + 8)});
  }

 private:
  // Sets cipher and key once for a context that mac() then reuses. The name is a local array
  // because the parameter constructor takes a non-const pointer; length 0 makes it use strlen.
  std::shared_ptr<EVP_MAC_CTX> keyed(const Bytes& key) {
    auto ctx = std::shared_ptr<EVP_MAC_CTX>(EVP_MAC_CTX_new(m_macAlgorithm.get()), EVP_MAC_CTX_free);
    char name[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, name, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx.get(), key.data(), key.size(), params);
    return ctx;
  }

  std::shared_ptr<EVP_CIPHER> m_ecb, m_cbc;
  std::shared_ptr<EVP_CIPHER_CTX> m_cipherCtx;
  // Must stay declared before the two MAC contexts: keyed() reads it while they are being
  // initialised.
  std::shared_ptr<EVP_MAC> m_macAlgorithm;
  std::shared_ptr<EVP_MAC_CTX> m_commandMac, m_responseMac;
};

// The two lambdas share out through a shared_ptr, so output() sees what the last run() wrote even
// after the Side is copied.
Side rawSide(Bytes answer) {
  auto raw = std::make_shared<Raw>();
  auto out = std::make_shared<Bytes>();
  auto prepared = std::make_shared<Bytes>(std::move(answer));
  return {[=] {
            const Bytes command = raw->wrap();
            *out = concat({command, raw->unwrap(*prepared)});
          },
          [=] { return *out; }};
}

Side oursSide(Bytes answer) {
  auto layer = std::make_shared<scframework::opacity::SmPivEncapsulationLayer>(nullptr);
  layer->activate();
  layer->setSessionKeys(crypto::createSymmetricCipher(
                            crypto::createCipherKey(crypto::CIPHER_KEY_AES128, crypto::CIPHER_MODE_CBC, SmBytes(kEnc)), 0),
                        crypto::createMac(crypto::MAC_AES128_CMAC, SmBytes(kMac)));
  layer->setResponseMac(crypto::createMac(crypto::MAC_AES128_CMAC, SmBytes(kRmac)));
  const auto counter = std::make_shared<SmBytes>(kCounter);
  // Both chains travel in one 32-byte value, the command chain first.
  const auto chaining = std::make_shared<SmBytes>(concat({kChaining, kResponseChaining}));
  auto command = std::make_shared<scframework::iso7816::CommandApduBuffer>();
  command->setIns(0xCB);
  command->setP1(0x3F);
  command->setP2(0xFF);
  command->setData(SmBytes(kGetData));
  // 256 matches the raw side's 97 01 00, where a single length byte of 00 stands for 256.
  command->setNe(256);
  auto out = std::make_shared<Bytes>();
  auto prepared = std::make_shared<Bytes>(std::move(answer));
  return {[=] {
            layer->takeState(*counter, *chaining);
            const auto wrapped = layer->wrapCommand(*command);
            auto response = layer->unwrapResponse(
                std::make_unique<scframework::iso7816::ResponseApduBuffer>(Bytes(*prepared), 0x9000, false));
            *out = concat({scframework::iso7816::encodeCommand(*wrapped).toVector(), response->getData().toVector()});
          },
          [=] { return *out; }};
}

// The answer is made once, before any timing, and copied into both factories. runPair calls these,
// so the layer and the OpenSSL objects are set up outside the timed batches.
std::vector<Pair> pairs() {
  const Bytes answer = Raw().prepareAnswer();
  return {{"PIV SM wrap GET DATA + unwrap 2 KB, AES-128", [=] { return oursSide(answer); },
           [=] { return rawSide(answer); }}};
}

}  // namespace

int main(int argc, char** argv) { return pairbench::runAll(pairs(), argc, argv); }
