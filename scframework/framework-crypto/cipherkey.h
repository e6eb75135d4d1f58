// Symmetric keys bound to one OpenSSL cipher (algorithm and mode), with IV, padding choice,
// GCM additional data and tag, and the cipher context the work runs in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/key.h"

namespace scframework::crypto {

class CipherKey : public Key {
 public:
  CipherKey(const core::IntBuffer<unsigned char>& key, int32_t cipherKeyType, int32_t padding);
  CipherKey(const CipherKey&) = delete;
  CipherKey& operator=(const CipherKey&) = delete;
  ~CipherKey() override;

  int32_t getKeySize() const override;

  virtual void setPadding(int32_t padding);
  virtual int32_t getBlockSize() const;
  // The mode number (0 ECB .. 5 key wrap); "EVP_CIPHER_mode error" for any other cipher mode.
  virtual int32_t getMode() const;
  virtual void setAad(const std::vector<uint8_t>& aad);
  // The 16-byte GCM tag of the last encryption; empty outside GCM.
  virtual std::vector<uint8_t> getTag();
  virtual void setTag(const std::vector<uint8_t>& tag);
  virtual void encryptInit();
  virtual void encryptUpdate(const uint8_t* input, int32_t inputLength, uint8_t* output, int32_t& produced);
  virtual void encryptFinal(uint8_t* output, int32_t& produced);
  virtual void decryptInit();
  virtual void decryptUpdate(const uint8_t* input, int32_t inputLength, uint8_t* output, int32_t& produced);
  virtual void decryptFinal(uint8_t* output, int32_t& produced);
  virtual EVP_CIPHER_CTX* resetContext();

  // Stores a copy of the whole buffer.
  void setIv(const core::IntBuffer<unsigned char>& iv);
  // Stores at most getIvLength bytes.
  void setIv(const uint8_t* iv, std::size_t length);
  int32_t getIvLength() const;

  int32_t getCipherKeyType() const { return m_cipherKeyType; }

 protected:
  // Starts a message with the cipher, key and IV. GCM takes the IV length from the IV.
  // A refused start (key or IV too short, library failure) shows at the next update or final.
  // A direction whose key schedule is set restarts with its IV only.
  void startCipher(bool encrypt);
  bool keyMaterialFits() const;
  bool restartable() const;

  int32_t m_cipherKeyType;
  core::IntBuffer<unsigned char> m_key;
  core::IntBuffer<unsigned char> m_iv;
  int32_t m_padding;
  const EVP_CIPHER* m_cipher = nullptr;
  // Encryption and decryption each keep a context keyed once; m_active is the one of the
  // current message. The GCM tag of the last encryption is read from m_ctx.
  EVP_CIPHER_CTX* m_ctx = nullptr;
  EVP_CIPHER_CTX* m_decryptCtx = nullptr;
  EVP_CIPHER_CTX* m_active = nullptr;
  std::vector<uint8_t> m_aad;
  std::vector<uint8_t> m_tag;
  bool m_started = false;
  bool m_encryptKeyed = false;
  bool m_decryptKeyed = false;
};

#define SC_CRYPTO_DECLARE_CIPHER_KEY(Class)                                                  \
  class Class : public CipherKey {                                                           \
   public:                                                                                   \
    Class(const core::IntBuffer<unsigned char>& key, int32_t cipherKeyType, int32_t mode,    \
          int32_t padding);                                                                  \
    std::string getName() const override;                                                    \
    int32_t getKeyType() const override;                                                     \
    int32_t getKeySize() const override;                                                     \
  };

SC_CRYPTO_DECLARE_CIPHER_KEY(DesCipherKey)
SC_CRYPTO_DECLARE_CIPHER_KEY(TDesCipherKey)
SC_CRYPTO_DECLARE_CIPHER_KEY(TDes112CipherKey)
SC_CRYPTO_DECLARE_CIPHER_KEY(Aes128CipherKey)
SC_CRYPTO_DECLARE_CIPHER_KEY(Aes192CipherKey)
SC_CRYPTO_DECLARE_CIPHER_KEY(Aes256CipherKey)
SC_CRYPTO_DECLARE_CIPHER_KEY(Rc4CipherKey)

#undef SC_CRYPTO_DECLARE_CIPHER_KEY

class Rc2CipherKey : public CipherKey {
 public:
  Rc2CipherKey(const core::IntBuffer<unsigned char>& key, int32_t cipherKeyType, int32_t mode,
               int32_t padding);
  std::string getName() const override;
  int32_t getKeyType() const override;
  int32_t getKeySize() const override;
  void encryptInit() override;
};

}  // namespace scframework::crypto
