/*
 * Computes block-cipher MACs: CMAC over AES or 3DES, and a two-key DES MAC with either of two
 * paddings. Updates go to a CbcChain, which encrypts whole blocks but holds back the last 1 to B
 * bytes, because the last block needs its own treatment in doFinal. That step masks or pads the
 * held bytes and encrypts them on top of the chaining value; the ISO MACs then add two
 * single-block DES steps. After a final, the ISO MACs restart the chain themselves, while a CMAC
 * object keeps its message until doReset.
 */
#include "scframework/framework-crypto/mac.h"

#include <stdexcept>

#include "scframework/framework-crypto/crypto.h"

namespace scframework::crypto {

namespace {

// Bytes of intermediate ciphertext per call into the cipher.
constexpr std::size_t kScratchBytes = 1024;

// The caller owns the context returned. Refused input and OpenSSL failures alike come back as
// null, which the CbcChain and EcbBlock constructors turn into an exception with their own text.
EVP_CIPHER_CTX* keyedContext(const EVP_CIPHER* cipher, const uint8_t* key, std::size_t keyLength, bool encrypt) {
  loadProviders();
  // OpenSSL reads the cipher's key length from the pointer: a key of another length is refused.
  if (cipher == nullptr || key == nullptr || keyLength != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)))
    return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  static const uint8_t zeroIv[EVP_MAX_IV_LENGTH] = {};
  // CBC starts from a zero IV, and ECB has no IV to pass. Padding is turned off so that each whole
  // block comes out of the call that feeds it: with padding on, decryption would hold the last
  // block back and EcbBlock::apply would see 0 bytes produced instead of 8.
  if (EVP_CipherInit_ex2(ctx, cipher, key, EVP_CIPHER_get_iv_length(cipher) > 0 ? zeroIv : nullptr,
                         encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

CbcChain::CbcChain(const EVP_CIPHER* cipher, const uint8_t* key, std::size_t keyLength, const char* initError,
                   const char* updateError)
    : m_initError(initError), m_updateError(updateError) {
  // The cipher can be null here, since desCmacCipher returns null for an unfit key length. The
  // check must therefore come before the block size is read.
  m_ctx = keyedContext(cipher, key, keyLength, true);
  if (m_ctx == nullptr) throw std::runtime_error(initError);
  m_blockBytes = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
  m_chain = core::IntBuffer<unsigned char>(m_blockBytes);
  m_waiting = core::IntBuffer<unsigned char>(m_blockBytes);
}

CbcChain::~CbcChain() { EVP_CIPHER_CTX_free(m_ctx); }

// Back to the state before a first message. The context still holds the IV of the old message, so
// it is marked stale and reloaded from the cleared chaining value at the next encryption.
void CbcChain::restart() {
  m_chain.wipe();
  m_waiting.wipe();
  m_fill = 0;
  m_ivStale = true;
}

// Loads the chaining value into the context if the two have drifted apart. Both paths into the
// cipher call this first; without it a new message would chain on from the previous one.
void CbcChain::syncIv() {
  if (!m_ivStale) return;
  // The IV alone: the key schedule made at construction stays.
  if (EVP_EncryptInit_ex2(m_ctx, nullptr, nullptr, m_chain.data(), nullptr) != 1)
    throw std::runtime_error(m_initError);
  m_ivStale = false;
}

// The length must be a multiple of the block size, as absorb ensures. The ciphertext is discarded
// except for its last block, which becomes the chaining value. The context advances by the same
// blocks, so its IV stays in step and is not marked stale.
void CbcChain::encryptBlocks(const uint8_t* input, std::size_t length) {
  syncIv();
  if (m_scratch.empty()) m_scratch = core::IntBuffer<unsigned char>(kScratchBytes);
  while (length != 0) {
    // 1024 is a multiple of both 8 and 16, so cutting a long input here never splits a block.
    const std::size_t chunk = length < kScratchBytes ? length : kScratchBytes;
    int produced = 0;
    if (EVP_EncryptUpdate(m_ctx, m_scratch.data(), &produced, input, static_cast<int>(chunk)) != 1 ||
        static_cast<std::size_t>(produced) != chunk)
      throw std::runtime_error(m_updateError);
    input += chunk;
    length -= chunk;
    std::memcpy(m_chain.data(), m_scratch.data() + chunk - m_blockBytes, m_blockBytes);
  }
}

// Keeps the rule that after any non-empty input 1 to B bytes are waiting, so doFinal can still
// treat the last block specially. A full waiting block is encrypted only once more input proves
// that it was not the last.
void CbcChain::absorb(const uint8_t* input, std::size_t length) {
  while (length != 0) {
    if (m_fill == m_blockBytes) {
      encryptBlocks(m_waiting.data(), m_blockBytes);
      m_fill = 0;
    }
    if (m_fill == 0 && length > m_blockBytes) {
      // With B = 16, 32 bytes give 31 / 16 * 16 = 16 encrypted and 16 waiting; 33 bytes give 32
      // encrypted and 1 waiting. Whole blocks go straight from the input without a copy.
      const std::size_t whole = (length - 1) / m_blockBytes * m_blockBytes;  // 1 to B bytes wait
      encryptBlocks(input, whole);
      input += whole;
      length -= whole;
    }
    const std::size_t take = length < m_blockBytes - m_fill ? length : m_blockBytes - m_fill;
    std::memcpy(m_waiting.data() + m_fill, input, take);
    m_fill += take;
    input += take;
    length -= take;
  }
}

// Leaves m_chain, m_waiting and m_fill untouched, so the absorbed message can still be continued
// or finished again. Only the context moves on, hence the stale mark at the end. Input and output
// may be the same block, as the callers in doFinal rely on.
void CbcChain::encryptAfterChain(const uint8_t* block, uint8_t* output) {
  syncIv();
  int produced = 0;
  if (EVP_EncryptUpdate(m_ctx, output, &produced, block, static_cast<int>(m_blockBytes)) != 1 ||
      static_cast<std::size_t>(produced) != m_blockBytes)
    throw std::runtime_error(m_updateError);
  m_ivStale = true;  // the context chained on past the message
}

EcbBlock::EcbBlock(const uint8_t* key, bool encrypt)
    : m_error(encrypt ? "EVP_EncryptUpdate error" : "EVP_DecryptUpdate error") {
  m_ctx = keyedContext(EVP_des_ecb(), key, 8, encrypt);
  if (m_ctx == nullptr) throw std::runtime_error(m_error);
}

EcbBlock::~EcbBlock() { EVP_CIPHER_CTX_free(m_ctx); }

void EcbBlock::apply(const uint8_t* input, uint8_t* output) {
  int produced = 0;
  if (EVP_CipherUpdate(m_ctx, output, &produced, input, 8) != 1 || produced != 8) throw std::runtime_error(m_error);
}

namespace {

// Doubling in GF(2^n) for the CMAC subkeys (SP 800-38B 6.1): R is 0x87 for 128-bit blocks and
// 0x1B for 64-bit blocks.
void doubleBlock(const uint8_t* in, uint8_t* out, std::size_t n) {
  // The top bit is lost by the shift, so it is saved first and folded back as R. For n = 8, a
  // block of 0x80 and seven zero bytes doubles to seven zero bytes and 0x1B.
  const uint8_t carry = in[0] >> 7;
  for (std::size_t i = 0; i + 1 < n; ++i) out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
  out[n - 1] = static_cast<uint8_t>(in[n - 1] << 1);
  if (carry != 0) out[n - 1] ^= n == 16 ? 0x87 : 0x1B;
}

}  // namespace

CmacBase::CmacBase(const EVP_CIPHER* cipher, const uint8_t* key, std::size_t keyLength, const char* initError,
                   const char* updateError, const char* finalError, int32_t macBytes)
    : m_initError(initError), m_updateError(updateError), m_finalError(finalError), m_macBytes(macBytes) {
  m_chain = std::make_unique<CbcChain>(cipher, key, keyLength, initError, updateError);
  const std::size_t n = m_chain->blockBytes();
  m_subkeys = core::IntBuffer<unsigned char>(2 * n);
  core::IntBuffer<unsigned char> l(n);
  // Nothing has been absorbed yet, so the chaining value is zero and the CBC step amounts to a
  // plain encryption of the zero block. This must run before any update.
  m_chain->encryptAfterChain(l.data(), l.data());  // L = E(0)
  doubleBlock(l.data(), m_subkeys.data(), n);
  doubleBlock(m_subkeys.data(), m_subkeys.data() + n, n);
  m_chain->restart();
}

CmacBase::~CmacBase() = default;  // the chain's context and the subkeys are cleansed

void CmacBase::doUpdate(const uint8_t* input, std::size_t length) { m_chain->absorb(input, length); }

// Works on a copy of the waiting bytes and does not restart the chain.
void CmacBase::doFinal(uint8_t* output) {
  const std::size_t n = m_chain->blockBytes();
  const std::size_t fill = m_chain->waitingBytes();
  // A complete last block takes K1; a short one is padded with 0x80 0x00 .. and takes K2.
  core::IntBuffer<unsigned char> last(n);
  std::memcpy(last.data(), m_chain->waiting(), fill);
  const uint8_t* subkey = m_subkeys.data();
  // With n = 16 and 5 bytes waiting, byte 5 becomes 0x80 and bytes 6 to 15 stay zero. An empty
  // message has no bytes waiting and takes this path too.
  if (fill != n) {
    last[fill] = 0x80;
    subkey += n;
  }
  for (std::size_t i = 0; i < n; ++i) last[i] ^= subkey[i];
  // A failure in the last step, reloading the IV included, is reported with the text for final
  // instead of the chain's own texts.
  try {
    m_chain->encryptAfterChain(last.data(), last.data());
  } catch (const std::runtime_error&) {
    throw std::runtime_error(m_finalError);
  }
  std::memcpy(output, last.data(), static_cast<std::size_t>(m_macBytes));
}

void CmacBase::doReset() { m_chain->restart(); }

Aes128Cmac::Aes128Cmac(const uint8_t* key, std::size_t keyLength)
    : AesCmac(EVP_aes_128_cbc(), key, keyLength, "Aes128Cmac EVP_DigestSignInit error") {}
Aes192Cmac::Aes192Cmac(const uint8_t* key, std::size_t keyLength)
    : AesCmac(EVP_aes_192_cbc(), key, keyLength, "Aes192Cmac EVP_DigestSignInit error") {}
Aes256Cmac::Aes256Cmac(const uint8_t* key, std::size_t keyLength)
    : AesCmac(EVP_aes_256_cbc(), key, keyLength, "Aes256Cmac EVP_DigestSignInit error") {}

namespace {

// The key length alone selects two-key or three-key 3DES. Null makes the CbcChain constructor
// throw the init error.
const EVP_CIPHER* desCmacCipher(std::size_t keyLength) {
  if (keyLength == 16) return EVP_des_ede_cbc();
  if (keyLength == 24) return EVP_des_ede3_cbc();
  return nullptr;
}

void requireTwoKeys(std::size_t keyLength) {
  if (keyLength < 16) throw std::invalid_argument("ISO9797Alg3 needs a 16-byte key");
}

// The last two steps of MAC algorithm 3 on the chained block: decrypt under K2, encrypt under K1.
void finishAlg3(EcbBlock& decrypt2, EcbBlock& encrypt1, uint8_t* block, uint8_t* output) {
  decrypt2.apply(block, block);
  encrypt1.apply(block, block);
  std::memcpy(output, block, 8);
}

}  // namespace

DesCmac::DesCmac(const uint8_t* key, std::size_t keyLength)
    : CmacBase(desCmacCipher(keyLength), key, keyLength, "DesCmac EVP_DigestSignInit error",
               "DesCmac EVP_DigestSignUpdate error", "DesCmac EVP_DigestSignFinal error", 8) {}

DesIso9797Alg3M1Mac::DesIso9797Alg3M1Mac(const uint8_t* key, std::size_t keyLength) {
  requireTwoKeys(keyLength);
  // Only the first 8 key bytes go to the chain: single DES runs over the whole message, and K2
  // enters in the final step alone. Any bytes past the sixteenth are ignored.
  m_cbc = std::make_unique<CbcChain>(EVP_des_cbc(), key, 8, "EVP_EncryptUpdate error", "EVP_EncryptUpdate error");
  m_decrypt2 = std::make_unique<EcbBlock>(key + 8, false);
  m_encrypt1 = std::make_unique<EcbBlock>(key, true);
  m_blockLength = m_cbc->blockBytes();
  m_macLength = 8;
}

void DesIso9797Alg3M1Mac::doUpdate(const uint8_t* input, std::size_t length) { m_cbc->absorb(input, length); }

void DesIso9797Alg3M1Mac::doFinal(uint8_t* output) {
  // A null output returns before the reset, so the absorbed message stays in place.
  if (output == nullptr) return;
  // Zero bytes up to the block length; the empty message is one zero block.
  core::IntBuffer<unsigned char> last(8);
  // An 11-byte message has 3 bytes waiting here and gets 5 zero bytes; an 8-byte message has a
  // full block waiting and gets none.
  std::memcpy(last.data(), m_cbc->waiting(), m_cbc->waitingBytes());
  m_cbc->encryptAfterChain(last.data(), last.data());
  finishAlg3(*m_decrypt2, *m_encrypt1, last.data(), output);
  doReset();
}

void DesIso9797Alg3M1Mac::doReset() { m_cbc->restart(); }

DesIso9797Alg3Mac::DesIso9797Alg3Mac(const uint8_t* key, std::size_t keyLength) {
  requireTwoKeys(keyLength);
  m_cbc = std::make_unique<CbcChain>(EVP_des_cbc(), key, 8, "EVP_EncryptUpdate error", "EVP_EncryptUpdate error");
  m_decrypt2 = std::make_unique<EcbBlock>(key + 8, false);
  m_encrypt1 = std::make_unique<EcbBlock>(key, true);
}

void DesIso9797Alg3Mac::doUpdate(const uint8_t* input, std::size_t length) { m_cbc->absorb(input, length); }

void DesIso9797Alg3Mac::doFinal(uint8_t* output) {
  if (output == nullptr) return;
  // Padding method 2: 0x80, then zero bytes to the block length (a whole block after full ones).
  static const uint8_t padding[8] = {0x80};
  // A full waiting block counts as 0, so 8 padding bytes follow it; 3 waiting bytes take 5. Either
  // way absorb leaves exactly one complete block waiting, ending in the padding, and that block is
  // the one encrypted below.
  const std::size_t fill = m_cbc->waitingBytes() % 8;
  m_cbc->absorb(padding, 8 - fill);
  core::IntBuffer<unsigned char> last(8);
  m_cbc->encryptAfterChain(m_cbc->waiting(), last.data());
  finishAlg3(*m_decrypt2, *m_encrypt1, last.data(), output);
  doReset();
}

void DesIso9797Alg3Mac::doReset() { m_cbc->restart(); }

}  // namespace scframework::crypto
