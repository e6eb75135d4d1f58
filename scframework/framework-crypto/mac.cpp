#include "scframework/framework-crypto/mac.h"

#include <stdexcept>

#include "scframework/framework-crypto/crypto.h"

namespace scframework::crypto {

EVP_PKEY* createCmacKey(int keyType, const EVP_CIPHER* cipher, const uint8_t* key, std::size_t keyLength) {
  loadProviders();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(keyType, nullptr);
  if (ctx == nullptr) return nullptr;
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_keygen_init(ctx) > 0 &&
      EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_CIPHER, 0, const_cast<EVP_CIPHER*>(cipher)) > 0 &&
      EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_SET_MAC_KEY, static_cast<int>(keyLength),
                        const_cast<uint8_t*>(key)) > 0) {
    if (EVP_PKEY_keygen(ctx, &pkey) <= 0) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

CmacBase::CmacBase(const EVP_CIPHER* cipher, const uint8_t* key, std::size_t keyLength, const char* initError,
                   const char* updateError, const char* finalError, int32_t macBytes)
    : m_initError(initError), m_updateError(updateError), m_finalError(finalError), m_macBytes(macBytes) {
  loadProviders();
  m_signCtx = EVP_MD_CTX_new();
  if (cipher != nullptr) m_cmacKey = createCmacKey(EVP_PKEY_CMAC, cipher, key, keyLength);
  if (m_signCtx == nullptr || m_cmacKey == nullptr ||
      EVP_DigestSignInit(m_signCtx, nullptr, nullptr, nullptr, m_cmacKey) != 1) {
    EVP_MD_CTX_free(m_signCtx);
    EVP_PKEY_free(m_cmacKey);
    throw std::runtime_error(initError);
  }
}

CmacBase::~CmacBase() {
  EVP_MD_CTX_free(m_signCtx);
  EVP_PKEY_free(m_cmacKey);
}

void CmacBase::doUpdate(const uint8_t* input, std::size_t length) {
  if (EVP_DigestSignUpdate(m_signCtx, input, length) != 1) throw std::runtime_error(m_updateError);
}

void CmacBase::doFinal(uint8_t* output) {
  std::size_t length = static_cast<std::size_t>(m_macBytes);
  if (EVP_DigestSignFinal(m_signCtx, output, &length) != 1) throw std::runtime_error(m_finalError);
}

void CmacBase::doReset() {
  if (m_signCtx != nullptr)
    EVP_MD_CTX_reset(m_signCtx);
  else
    m_signCtx = EVP_MD_CTX_new();
  if (m_signCtx == nullptr || EVP_DigestSignInit(m_signCtx, nullptr, nullptr, nullptr, m_cmacKey) != 1)
    throw std::runtime_error(m_initError);
}

Aes128Cmac::Aes128Cmac(const uint8_t* key, std::size_t keyLength)
    : AesCmac(EVP_aes_128_cbc(), key, keyLength, "Aes128Cmac EVP_DigestSignInit error") {}
Aes192Cmac::Aes192Cmac(const uint8_t* key, std::size_t keyLength)
    : AesCmac(EVP_aes_192_cbc(), key, keyLength, "Aes192Cmac EVP_DigestSignInit error") {}
Aes256Cmac::Aes256Cmac(const uint8_t* key, std::size_t keyLength)
    : AesCmac(EVP_aes_256_cbc(), key, keyLength, "Aes256Cmac EVP_DigestSignInit error") {}

namespace {

const EVP_CIPHER* desCmacCipher(std::size_t keyLength) {
  if (keyLength == 16) return EVP_des_ede_cbc();
  if (keyLength == 24) return EVP_des_ede3_cbc();
  return nullptr;
}

std::unique_ptr<SymmetricCipher> desCipher(const uint8_t* key, int32_t mode) {
  return createSymmetricCipher(createCipherKey(CIPHER_KEY_DES, mode, 0, core::IntBuffer<unsigned char>(key, 8)), 0);
}

void requireTwoKeys(std::size_t keyLength) {
  if (keyLength < 16) throw std::invalid_argument("ISO9797Alg3 needs a 16-byte key");
}

}  // namespace

DesCmac::DesCmac(const uint8_t* key, std::size_t keyLength)
    : CmacBase(desCmacCipher(keyLength), key, keyLength, "DesCmac EVP_DigestSignInit error",
               "DesCmac EVP_DigestSignUpdate error", "DesCmac EVP_DigestSignFinal error", 8) {}

DesIso9797Alg3M1Mac::DesIso9797Alg3M1Mac(const uint8_t* key, std::size_t keyLength) {
  requireTwoKeys(keyLength);
  m_cbc = desCipher(key, CIPHER_MODE_CBC);
  m_ecb1 = desCipher(key, CIPHER_MODE_ECB);
  m_ecb2 = desCipher(key + 8, CIPHER_MODE_ECB);
  m_blockLength = static_cast<uint64_t>(m_cbc->getBlockSize());
  m_macLength = static_cast<uint64_t>(m_cbc->key().getKeySize());
}

void DesIso9797Alg3M1Mac::doUpdate(const uint8_t* input, std::size_t length) {
  if (length == 0) return;
  const std::size_t old = m_message.size();
  m_message.resize(old + length, true);
  std::memcpy(m_message.data() + old, input, length);
}

void DesIso9797Alg3M1Mac::doFinal(uint8_t* output) {
  if (output == nullptr) return;
  std::size_t length = m_message.size();
  if (length == 0 || length % m_blockLength != 0) length += m_blockLength - length % m_blockLength;
  m_message.resize(length, true);
  core::IntBuffer<unsigned char> chained;
  chained.assign(m_cbc->encrypt(m_message.data(), m_message.size()));
  core::IntBuffer<unsigned char> step;
  step.assign(m_ecb2->decrypt(chained.data() + chained.size() - m_blockLength, m_blockLength));
  core::IntBuffer<unsigned char> mac;
  mac.assign(m_ecb1->encrypt(step.data(), step.size()));
  std::memcpy(output, mac.data(), m_blockLength);
  doReset();
}

void DesIso9797Alg3M1Mac::doReset() { m_message.resize(0, false); }

DesIso9797Alg3Mac::DesIso9797Alg3Mac(const uint8_t* key, std::size_t keyLength)
    : m_chain(8), m_block(8) {
  requireTwoKeys(keyLength);
  m_ecb1 = desCipher(key, CIPHER_MODE_ECB);
  m_ecb2 = desCipher(key + 8, CIPHER_MODE_ECB);
}

void DesIso9797Alg3Mac::encryptChain() {
  core::IntBuffer<unsigned char> next;
  next.assign(m_ecb1->encrypt(m_chain.data(), m_chain.size()));
  m_chain = next;
}

void DesIso9797Alg3Mac::doUpdate(const uint8_t* input, std::size_t length) {
  while (length > 0) {
    const std::size_t room = m_blockLength - m_fill;
    const std::size_t take = length < room ? length : room;
    std::memcpy(m_block.data() + m_fill, input, take);
    m_fill += take;
    input += take;
    length -= take;
    if (m_fill == m_blockLength) {
      for (std::size_t i = 0; i < m_blockLength; ++i) m_chain[i] ^= m_block[i];
      encryptChain();
      m_fill = 0;
    }
  }
}

void DesIso9797Alg3Mac::doFinal(uint8_t* output) {
  if (output == nullptr) return;
  m_block[m_fill] = 0x80;
  for (std::size_t i = m_fill + 1; i < m_blockLength; ++i) m_block[i] = 0;
  for (std::size_t i = 0; i < m_blockLength; ++i) m_chain[i] ^= m_block[i];
  encryptChain();
  core::IntBuffer<unsigned char> step;
  step.assign(m_ecb2->decrypt(m_chain.data(), m_chain.size()));
  m_chain = step;
  encryptChain();
  std::memcpy(output, m_chain.data(), m_blockLength);
  doReset();
}

void DesIso9797Alg3Mac::doReset() {
  m_chain.wipe();
  m_block.wipe();
  m_fill = 0;
}

}  // namespace scframework::crypto
