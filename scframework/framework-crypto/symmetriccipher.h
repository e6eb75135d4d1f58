// Whole-message, stream and incremental encryption and decryption with one owned cipher key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/cipherkey.h"

namespace scframework::crypto {

// Common interface of the ciphers. The optional parts have defaults, so a cipher without
// associated data or a tag need not override them.
class Cipher {
 public:
  explicit Cipher(int32_t tag) : m_tag(tag) {}
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  virtual ~Cipher() = default;

  virtual void encrypt(std::istream& input, std::ostream& output) = 0;
  virtual std::vector<uint8_t> encrypt(const uint8_t* input, std::size_t length) = 0;
  virtual std::vector<uint8_t> encrypt(const std::vector<uint8_t>& input) = 0;
  // Hex on both sides: the plaintext comes in as hex digits and the ciphertext goes out the same
  // way.
  virtual std::string encryptHex(const std::string& hex) = 0;
  virtual void decrypt(std::istream& input, std::ostream& output) = 0;
  virtual std::vector<uint8_t> decrypt(const uint8_t* input, std::size_t length) = 0;
  virtual std::vector<uint8_t> decrypt(const std::vector<uint8_t>& input) = 0;
  virtual std::string decryptHex(const std::string& hex) = 0;
  virtual int32_t getAlgorithm() const { return m_algorithm; }
  virtual bool isBlockMode() const { return false; }
  virtual int32_t getBlockSize() const = 0;
  virtual bool isValid() const { return true; }
  // By default associated data and tags are ignored and getTag returns an empty vector; no error
  // tells the caller that the cipher lacks them.
  virtual void setAad(const std::vector<uint8_t>&) {}
  virtual std::vector<uint8_t> getTag() { return {}; }
  virtual void setTag(const std::vector<uint8_t>&) {}

 protected:
  int32_t m_tag;
  int32_t m_algorithm = 8;  // no key type
};

// One key with one running state serves the whole-message, stream and incremental calls, so an
// instance handles one message at a time. IV, associated data and tag go straight to that key.
class SymmetricCipher : public Cipher {
 public:
  // Takes the key over; a key must be given (std::invalid_argument otherwise).
  SymmetricCipher(std::unique_ptr<CipherKey> key, int32_t tag);

  // The stream forms handle the whole stream as one message: one start, the chunks fed in
  // turn (the IV runs on across chunks), one final step.
  void encrypt(std::istream& input, std::ostream& output) override;
  std::vector<uint8_t> encrypt(const uint8_t* input, std::size_t length) override;
  std::vector<uint8_t> encrypt(const std::vector<uint8_t>& input) override;
  std::string encryptHex(const std::string& hex) override;
  void decrypt(std::istream& input, std::ostream& output) override;
  std::vector<uint8_t> decrypt(const uint8_t* input, std::size_t length) override;
  std::vector<uint8_t> decrypt(const std::vector<uint8_t>& input) override;
  std::string decryptHex(const std::string& hex) override;
  bool isBlockMode() const override;
  int32_t getBlockSize() const override;
  bool isValid() const override { return true; }
  void setAad(const std::vector<uint8_t>& aad) override;
  std::vector<uint8_t> getTag() override;
  void setTag(const std::vector<uint8_t>& tag) override;

  // Incremental use is init once, update as often as needed, then final, with the outputs joined
  // in call order. Each call replaces the content of output rather than appending to it.
  virtual void encryptInit();
  virtual void encryptUpdate(const std::vector<uint8_t>& input, std::vector<uint8_t>& output);
  virtual void encryptFinal(std::vector<uint8_t>& output);
  virtual void decryptInit();
  virtual void decryptUpdate(const std::vector<uint8_t>& input, std::vector<uint8_t>& output);
  virtual void decryptFinal(std::vector<uint8_t>& output);
  virtual int32_t getIvLength() const;
  virtual void setIv(const core::IntBuffer<unsigned char>& iv);
  virtual void setIv(const uint8_t* iv, std::size_t length);

  // The reference is valid as long as this cipher lives, and changes made through it affect a
  // message in progress.
  CipherKey& key() { return *m_key; }

 private:
  // In these four helpers encrypt selects the direction, so both directions share one buffer
  // logic.
  std::vector<uint8_t> wholeMessage(bool encrypt, const uint8_t* input, std::size_t length);
  void stream(bool encrypt, std::istream& input, std::ostream& output);
  void step(bool encrypt, const std::vector<uint8_t>& input, std::vector<uint8_t>& output);
  void finish(bool encrypt, std::vector<uint8_t>& output);

  // Not null after construction, as the constructor refuses a null key.
  std::unique_ptr<CipherKey> m_key;
  // Bytes given to the incremental updates and not yet returned. Init sets it to 0; final sizes
  // its buffer from it but leaves it unchanged.
  uint64_t m_pending = 0;
};

}  // namespace scframework::crypto
