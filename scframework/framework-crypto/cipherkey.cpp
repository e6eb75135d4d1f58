/*
 * Encrypts and decrypts messages through OpenSSL's EVP interface with a key bound to one cipher. A
 * subclass constructor picks the cipher from a mode number; after that a message runs as init,
 * update calls and final. Both init calls go through startCipher, which selects the context of
 * that direction and either keys it in full or only gives it a new IV. IV and additional data must
 * be set before init, the expected GCM tag before decryptFinal, and the produced tag is read after
 * encryptFinal. A refused start does not throw by itself: it leaves m_started false, and the next
 * update or final throws.
 */
#include "scframework/framework-crypto/cipherkey.h"

#include <stdexcept>

#include "scframework/framework-crypto/crypto.h"

namespace scframework::crypto {

namespace {

// EVP init functions take a null pointer as "not supplied", so an empty buffer must reach them as
// null and not as a pointer to nothing.
const uint8_t* bytesOrNull(const core::IntBuffer<unsigned char>& buffer) {
  return buffer.empty() ? nullptr : buffer.data();
}

}  // namespace

// m_cipher is still null while this runs, since the subclass sets it in its own constructor body.
// Nothing here may ask for block size, mode or IV length.
CipherKey::CipherKey(const core::IntBuffer<unsigned char>& key, int32_t cipherKeyType, int32_t padding)
    : m_cipherKeyType(cipherKeyType), m_key(key), m_padding(padding) {
  // OpenSSL 3 serves single DES, RC2 and RC4 from its legacy provider, so providers have to be in
  // place before such a cipher is started.
  loadProviders();
  // A null result is not reported here; startCipher tries once more when it finds no context.
  m_ctx = EVP_CIPHER_CTX_new();
}

// Freeing a context cleanses its key schedule.
CipherKey::~CipherKey() {
  // m_active only points to one of these two and must not be freed itself. m_decryptCtx is null if
  // nothing was decrypted, which the free function accepts.
  EVP_CIPHER_CTX_free(m_ctx);
  EVP_CIPHER_CTX_free(m_decryptCtx);
}

int32_t CipherKey::getKeySize() const { return EVP_CIPHER_get_key_length(m_cipher); }

void CipherKey::setPadding(int32_t padding) {
  // Applies to the current message only: m_padding is not changed, and the next init sets the
  // constructor's choice again.
  if (EVP_CIPHER_CTX_set_padding(m_active != nullptr ? m_active : m_ctx, padding) != 1)
    throw std::runtime_error("EVP_CIPHER_CTX_set_padding error");
}

int32_t CipherKey::getBlockSize() const { return EVP_CIPHER_get_block_size(m_cipher); }

int32_t CipherKey::getMode() const {
  // Translates OpenSSL's mode constants into this library's numbers.
  switch (EVP_CIPHER_get_mode(m_cipher)) {
    case EVP_CIPH_ECB_MODE: return CIPHER_MODE_ECB;
    case EVP_CIPH_CBC_MODE: return CIPHER_MODE_CBC;
    case EVP_CIPH_CFB_MODE: return CIPHER_MODE_CFB;
    case EVP_CIPH_OFB_MODE: return CIPHER_MODE_OFB;
    case EVP_CIPH_GCM_MODE: return CIPHER_MODE_GCM;
    case EVP_CIPH_WRAP_MODE: return CIPHER_MODE_WRAP;
    default: throw std::runtime_error("EVP_CIPHER_mode error");
  }
}

// Takes effect at the next init, which is where the data is fed to the cipher.
void CipherKey::setAad(const std::vector<uint8_t>& aad) { m_aad = aad; }

std::vector<uint8_t> CipherKey::getTag() {
  if (getMode() != CIPHER_MODE_GCM) return {};
  // Read from m_ctx, the encryption context, so a decryption in between does not disturb it. The
  // tag exists once encryptFinal has run.
  std::vector<uint8_t> tag(16, 0);
  EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
  return tag;
}

// Used in decryptFinal, so it may still be set after the ciphertext has gone through
// decryptUpdate.
void CipherKey::setTag(const std::vector<uint8_t>& tag) { m_tag = tag; }

bool CipherKey::keyMaterialFits() const {
  // OpenSSL reads the cipher's key and IV lengths from the pointers it is given: shorter input
  // would be read past its end, so such a start is refused.
  if (m_key.size() < static_cast<std::size_t>(EVP_CIPHER_get_key_length(m_cipher))) return false;
  // An empty IV passes, as it means "none given". GCM is exempt because startCipher sets its IV
  // length from the IV itself. For AES-128 in CBC mode a 16-byte key with an 8-byte IV is refused,
  // since the cipher reads 16.
  if (!m_iv.empty() && EVP_CIPHER_get_mode(m_cipher) != EVP_CIPH_GCM_MODE &&
      m_iv.size() < static_cast<std::size_t>(EVP_CIPHER_get_iv_length(m_cipher)))
    return false;
  return true;
}

// Tells whether a keyed context can take a new message with an IV alone. A mode not listed gets a
// full start with its key each time.
bool CipherKey::restartable() const {
  switch (EVP_CIPHER_get_mode(m_cipher)) {
    case EVP_CIPH_ECB_MODE:
    case EVP_CIPH_CBC_MODE:
    case EVP_CIPH_CFB_MODE:
    case EVP_CIPH_OFB_MODE:
      return true;
    case EVP_CIPH_GCM_MODE:
    case EVP_CIPH_WRAP_MODE:
      // Without an IV these take the library's defaults at a full start.
      return !m_iv.empty();
    default:
      return false;
  }
}

void CipherKey::startCipher(bool encrypt) {
  // Cleared first so that each early return below leaves the start refused, even if the previous
  // message ran well.
  m_started = false;
  if (!keyMaterialFits()) return;
  // References to the members, so that a context created here and the changes to the flag are kept
  // for the next message.
  EVP_CIPHER_CTX*& ctx = encrypt ? m_ctx : m_decryptCtx;
  bool& keyed = encrypt ? m_encryptKeyed : m_decryptKeyed;
  if (ctx == nullptr) ctx = EVP_CIPHER_CTX_new();
  m_active = ctx;
  if (ctx == nullptr) return;
  const int enc = encrypt ? 1 : 0;
  const bool gcm = EVP_CIPHER_get_mode(m_cipher) == EVP_CIPH_GCM_MODE;
  if (keyed && restartable()) {
    // The key schedule of this direction is in place: the message only sets its IV (an empty
    // IV chains from zero, as at a full start).
    static const uint8_t zeroIv[EVP_MAX_IV_LENGTH] = {};
    // A null IV on a context that has already run would bring back the IV of the previous message,
    // hence the explicit zeros. Ciphers without an IV, such as ECB, get null.
    const uint8_t* iv = !m_iv.empty() ? m_iv.data() : (EVP_CIPHER_get_iv_length(m_cipher) > 0 ? zeroIv : nullptr);
    if (gcm) {
      // The length must be in place before the IV is passed below, because GCM reads that many
      // bytes from the pointer.
      if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nullptr, enc, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(m_iv.size()), nullptr) != 1) {
        // After a failure the state of the context is unknown, so the next message starts in full
        // with the key.
        keyed = false;
        return;
      }
    }
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, enc, nullptr) != 1) {
      keyed = false;
      return;
    }
    m_started = true;
    return;
  }
  // Dropped before the full start and set again only after the last init call has succeeded; a
  // start that fails half way is then not taken for a keyed context.
  keyed = false;
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (gcm) {
    // The IV length set before the cipher is known would be lost: cipher first, then the
    // IV length, then key and IV.
    if (init(ctx, m_cipher, nullptr, nullptr, nullptr) != 1) return;
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(m_iv.size()), nullptr);
    if (init(ctx, nullptr, nullptr, bytesOrNull(m_key), bytesOrNull(m_iv)) != 1) return;
  } else if (init(ctx, m_cipher, nullptr, bytesOrNull(m_key), bytesOrNull(m_iv)) != 1) {
    return;
  }
  keyed = true;
  m_started = true;
}

void CipherKey::encryptInit() {
  // Asked before the start, so an unsupported mode throws while the state of the previous message
  // is still untouched.
  const bool gcm = getMode() == CIPHER_MODE_GCM;
  startCipher(true);
  if (!m_started) return;
  setPadding(m_padding);
  if (gcm) {
    int produced = 0;
    // A null output pointer marks the input as additional data: it is authenticated but not
    // encrypted. GCM requires it before the first byte of the message.
    if (EVP_EncryptUpdate(m_active, nullptr, &produced, m_aad.data(), static_cast<int>(m_aad.size())) != 1)
      throw std::runtime_error("EVP_EncryptUpdate error");
  }
}

void CipherKey::decryptInit() {
  const bool gcm = getMode() == CIPHER_MODE_GCM;
  // The expected tag is not needed yet; decryptFinal hands it over.
  startCipher(false);
  if (!m_started) return;
  setPadding(m_padding);
  if (gcm) {
    int produced = 0;
    if (EVP_DecryptUpdate(m_active, nullptr, &produced, m_aad.data(), static_cast<int>(m_aad.size())) != 1)
      throw std::runtime_error("EVP_DecryptUpdate error");
  }
}

// Output may lag behind input, so the buffer needs room for the input plus one block. With
// AES-CBC, 20 bytes in give 16 out now, and the other 4 wait for the next call. The count in
// produced is for this call alone and is not written on failure.
void CipherKey::encryptUpdate(const uint8_t* input, int32_t inputLength, uint8_t* output, int32_t& produced) {
  int length = 0;
  if (!m_started || EVP_EncryptUpdate(m_active, output, &length, input, inputLength) != 1)
    throw std::runtime_error("EVP_EncryptUpdate error");
  produced = length;
}

// With padding on, a block cipher in ECB or CBC mode writes one more block here: 16 bytes of AES
// input end as 32 in total. With padding off, a leftover partial block makes this throw. For GCM
// this step completes the tag.
void CipherKey::encryptFinal(uint8_t* output, int32_t& produced) {
  int length = 0;
  if (!m_started || EVP_EncryptFinal_ex(m_active, output, &length) != 1)
    throw std::runtime_error("EVP_EncryptFinal_ex error");
  produced = length;
}

// With padding on, the last full block is held back because it may be padding: 32 bytes of AES-CBC
// give 16 here and the rest in decryptFinal. GCM plaintext comes out before the tag is checked and
// counts only once decryptFinal has returned.
void CipherKey::decryptUpdate(const uint8_t* input, int32_t inputLength, uint8_t* output, int32_t& produced) {
  int length = 0;
  if (!m_started || EVP_DecryptUpdate(m_active, output, &length, input, inputLength) != 1)
    throw std::runtime_error("EVP_DecryptUpdate error");
  produced = length;
}

void CipherKey::decryptFinal(uint8_t* output, int32_t& produced) {
  if (!m_started) throw std::runtime_error("EVP_DecryptFinal_ex error");
  // The tag has to be set before the final call, which does the comparison and fails on a
  // mismatch.
  if (getMode() == CIPHER_MODE_GCM)
    EVP_CIPHER_CTX_ctrl(m_active, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(m_tag.size()),
                        m_tag.empty() ? nullptr : m_tag.data());
  int length = 0;
  if (EVP_DecryptFinal_ex(m_active, output, &length) != 1) throw std::runtime_error("EVP_DecryptFinal_ex error");
  produced = length;
}

// Drops both key schedules, so the next message in either direction starts in full. Key, IV,
// additional data and tag stay. The returned context still belongs to this object.
EVP_CIPHER_CTX* CipherKey::resetContext() {
  EVP_CIPHER_CTX_free(m_ctx);
  EVP_CIPHER_CTX_free(m_decryptCtx);
  m_decryptCtx = nullptr;
  m_active = nullptr;
  m_encryptKeyed = m_decryptKeyed = false;
  m_ctx = EVP_CIPHER_CTX_new();
  m_started = false;
  return m_ctx;
}

void CipherKey::setIv(const core::IntBuffer<unsigned char>& iv) { m_iv = iv; }

// Cuts to the cipher's default IV length: 16 bytes given to AES-GCM keep 12, and ECB keeps none. A
// longer GCM IV has to go through the buffer overload.
void CipherKey::setIv(const uint8_t* iv, std::size_t length) {
  const std::size_t limit = static_cast<std::size_t>(getIvLength());
  m_iv.assign(iv, length < limit ? length : limit);
}

int32_t CipherKey::getIvLength() const { return EVP_CIPHER_get_iv_length(m_cipher); }

// Subclasses: cipher by mode number, name, key kind and key length.

#define SC_CRYPTO_DEFINE_CIPHER_KEY(Class, name, kind, bytes, chooser)                       \
  Class::Class(const core::IntBuffer<unsigned char>& key, int32_t cipherKeyType, int32_t mode, \
               int32_t padding)                                                              \
      : CipherKey(key, cipherKeyType, padding) {                                             \
    m_cipher = chooser(mode);                                                                \
  }                                                                                          \
  std::string Class::getName() const { return name; }                                        \
  int32_t Class::getKeyType() const { return kind; }                                         \
  int32_t Class::getKeySize() const { return bytes; }

namespace {

// A mode number without a case selects ECB, and getMode then reports ECB, as it reads the chosen
// cipher and not the number passed in. The choosers below, except RC4's, follow the same pattern.
const EVP_CIPHER* desCipher(int32_t mode) {
  switch (mode) {
    case CIPHER_MODE_CBC: return EVP_des_cbc();
    case CIPHER_MODE_CFB: return EVP_des_cfb64();
    case CIPHER_MODE_OFB: return EVP_des_ofb();
    default: return EVP_des_ecb();
  }
}

const EVP_CIPHER* tdesCipher(int32_t mode) {
  switch (mode) {
    case CIPHER_MODE_CBC: return EVP_des_ede3_cbc();
    case CIPHER_MODE_CFB: return EVP_des_ede3_cfb64();
    case CIPHER_MODE_OFB: return EVP_des_ede3_ofb();
    default: return EVP_des_ede3_ecb();
  }
}

// Two-key variant: OpenSSL's ede ciphers take 16 bytes and use the first 8 again as the third key.
const EVP_CIPHER* tdes112Cipher(int32_t mode) {
  switch (mode) {
    case CIPHER_MODE_CBC: return EVP_des_ede_cbc();
    case CIPHER_MODE_CFB: return EVP_des_ede_cfb64();
    case CIPHER_MODE_OFB: return EVP_des_ede_ofb();
    default: return EVP_des_ede_ecb();
  }
}

// Token pasting builds the names: 128 yields aes128Cipher, which returns EVP_aes_128_cbc and its
// siblings.
#define SC_CRYPTO_AES_CHOOSER(bits)                                    \
  const EVP_CIPHER* aes##bits##Cipher(int32_t mode) {                  \
    switch (mode) {                                                    \
      case CIPHER_MODE_CBC: return EVP_aes_##bits##_cbc();             \
      case CIPHER_MODE_CFB: return EVP_aes_##bits##_cfb128();          \
      case CIPHER_MODE_OFB: return EVP_aes_##bits##_ofb();             \
      case CIPHER_MODE_GCM: return EVP_aes_##bits##_gcm();             \
      case CIPHER_MODE_WRAP: return EVP_aes_##bits##_wrap();           \
      default: return EVP_aes_##bits##_ecb();                          \
    }                                                                  \
  }

SC_CRYPTO_AES_CHOOSER(128)
SC_CRYPTO_AES_CHOOSER(192)
SC_CRYPTO_AES_CHOOSER(256)

#undef SC_CRYPTO_AES_CHOOSER

const EVP_CIPHER* rc2Cipher(int32_t mode) {
  switch (mode) {
    case CIPHER_MODE_CBC: return EVP_rc2_cbc();
    case CIPHER_MODE_CFB: return EVP_rc2_cfb64();
    case CIPHER_MODE_OFB: return EVP_rc2_ofb();
    default: return EVP_rc2_ecb();
  }
}

// RC4 is a stream cipher without block modes, so the mode number is ignored.
const EVP_CIPHER* rc4Cipher(int32_t) { return EVP_rc4(); }

}  // namespace

// The numbers are stored key bytes, with DES parity bits included: 3DES-112 takes 16 bytes, of
// which 16 * 7 = 112 bits are effective.
SC_CRYPTO_DEFINE_CIPHER_KEY(DesCipherKey, "DES", KEY_KIND_DES, 8, desCipher)
SC_CRYPTO_DEFINE_CIPHER_KEY(TDesCipherKey, "3DES", KEY_KIND_DES, 24, tdesCipher)
SC_CRYPTO_DEFINE_CIPHER_KEY(TDes112CipherKey, "3DES-112", KEY_KIND_DES, 16, tdes112Cipher)
SC_CRYPTO_DEFINE_CIPHER_KEY(Aes128CipherKey, "AES-128", KEY_KIND_AES, 16, aes128Cipher)
SC_CRYPTO_DEFINE_CIPHER_KEY(Aes192CipherKey, "AES-192", KEY_KIND_AES, 24, aes192Cipher)
SC_CRYPTO_DEFINE_CIPHER_KEY(Aes256CipherKey, "AES-256", KEY_KIND_AES, 32, aes256Cipher)
SC_CRYPTO_DEFINE_CIPHER_KEY(Rc2CipherKey, "RC2", KEY_KIND_RC2, 16, rc2Cipher)
SC_CRYPTO_DEFINE_CIPHER_KEY(Rc4CipherKey, "RC4", KEY_KIND_RC4, 16, rc4Cipher)

#undef SC_CRYPTO_DEFINE_CIPHER_KEY

void Rc2CipherKey::encryptInit() {
  // There is no step for additional data, as rc2Cipher offers no GCM. Decryption uses the base
  // class's decryptInit.
  startCipher(true);
  if (!m_started) return;
  // Effective key bits of 64: OpenSSL 3 accepts the control after the key is set but keeps the
  // key schedule made at init (128 effective bits), so encryption and decryption, which sets
  // no bits, agree.
  if (EVP_CIPHER_CTX_ctrl(m_active, EVP_CTRL_SET_RC2_KEY_BITS, 64, nullptr) != 1)
    throw std::runtime_error("EVP_CIPHER_CTX_ctrl error");
  EVP_CIPHER_CTX_set_key_length(m_active, static_cast<int>(m_key.size()));
  setPadding(m_padding);
}

}  // namespace scframework::crypto
