/*
 * Drives one owned CipherKey in three ways: a whole message in memory, a pair of streams, or
 * incremental calls made by the user. Each way runs init, update and final on the key, while the
 * class supplies the buffers and trims them to the byte counts the key reports. The three share
 * the key's running state, so a whole message or a stream started in the middle of an incremental
 * message disturbs it. The incremental calls also keep m_pending, which sizes the buffer of their
 * final step.
 */
#include "scframework/framework-crypto/symmetriccipher.h"

#include <limits>
#include <stdexcept>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"

namespace scframework::crypto {

namespace {

int32_t checkedLength(std::size_t length) {
  // The key takes lengths as int32_t. Stopping 64 below the maximum, at 2147483583, leaves room
  // for the bytes that the final step may add.
  if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) - 64)
    throw std::length_error("cipher input too long");
  return static_cast<int32_t>(length);
}

}  // namespace

SymmetricCipher::SymmetricCipher(std::unique_ptr<CipherKey> key, int32_t tag)
    : Cipher(tag), m_key(std::move(key)) {
  // The other methods dereference m_key without a check, so a null key has to stop here.
  if (!m_key) throw std::invalid_argument("SymmetricCipher needs a key");
  m_algorithm = m_key->getCipherKeyType();
}

std::vector<uint8_t> SymmetricCipher::wholeMessage(bool encrypt, const uint8_t* input, std::size_t length) {
  const int32_t inputLength = checkedLength(length);
  // Room for the update step's worst case and one final block, in the vector returned.
  std::vector<uint8_t> result(length + static_cast<std::size_t>(getBlockSize()));
  int32_t produced = 0;
  int32_t last = 0;
  try {
    if (encrypt) {
      m_key->encryptInit();
      m_key->encryptUpdate(input, inputLength, result.data(), produced);
      // Continues where the update stopped writing; last counts the final bytes alone.
      m_key->encryptFinal(result.data() + produced, last);
    } else {
      m_key->decryptInit();
      m_key->decryptUpdate(input, inputLength, result.data(), produced);
      m_key->decryptFinal(result.data() + produced, last);
    }
  } catch (...) {
    core::secureZero(result.data(), result.size());  // plaintext of a refused message
    throw;
  }
  const std::size_t used = static_cast<std::size_t>(produced) + static_cast<std::size_t>(last);
  // Decrypting 32 bytes with 16-byte blocks takes a 48-byte buffer; if the message is 20 bytes
  // long, the other 28 may still hold remains of the last block and are zeroed before resize hides
  // them.
  core::secureZero(result.data() + used, result.size() - used);
  result.resize(used);
  return result;
}

std::vector<uint8_t> SymmetricCipher::encrypt(const uint8_t* input, std::size_t length) {
  return wholeMessage(true, input, length);
}

std::vector<uint8_t> SymmetricCipher::encrypt(const std::vector<uint8_t>& input) {
  return wholeMessage(true, input.data(), input.size());
}

std::vector<uint8_t> SymmetricCipher::decrypt(const uint8_t* input, std::size_t length) {
  return wholeMessage(false, input, length);
}

std::vector<uint8_t> SymmetricCipher::decrypt(const std::vector<uint8_t>& input) {
  return wholeMessage(false, input.data(), input.size());
}

// The hex is decoded first, so the key sees binary plaintext; the ciphertext comes back as
// upper-case hex.
std::string SymmetricCipher::encryptHex(const std::string& hex) {
  core::IntBuffer<unsigned char> plain(hex);
  return core::toUpper(core::bytesToHex(wholeMessage(true, plain.data(), plain.size())));
}

std::string SymmetricCipher::decryptHex(const std::string& hex) {
  const std::vector<uint8_t> cipherText = core::hexToBytes(hex);
  core::IntBuffer<unsigned char> plain;
  plain.assign(wholeMessage(false, cipherText.data(), cipherText.size()));
  return core::toUpper(core::bytesToHex(plain.data(), plain.size(), char(0)));
}

void SymmetricCipher::stream(bool encrypt, std::istream& input, std::ostream& output) {
  // 256 blocks per read, which is 4096 bytes for a block size of 16.
  const std::size_t chunk = static_cast<std::size_t>(getBlockSize()) * 256;
  core::IntBuffer<unsigned char> in(chunk);
  // One block more than a chunk, because an update can also release a block held back from the
  // previous chunk.
  core::IntBuffer<unsigned char> out(chunk + static_cast<std::size_t>(getBlockSize()));
  int32_t produced = 0;
  if (encrypt) m_key->encryptInit(); else m_key->decryptInit();
  while (input.good()) {
    input.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(chunk));
    // A last read that ends short sets the stream's fail state, but gcount still tells how many
    // bytes arrived, and they must be processed before the loop ends.
    const std::streamsize got = input.gcount();
    if (got <= 0) break;
    if (encrypt)
      m_key->encryptUpdate(in.data(), static_cast<int32_t>(got), out.data(), produced);
    else
      m_key->decryptUpdate(in.data(), static_cast<int32_t>(got), out.data(), produced);
    output.write(reinterpret_cast<const char*>(out.data()), produced);
  }
  // Runs even if no byte was read, so an empty stream is still treated as a complete message.
  if (encrypt) m_key->encryptFinal(out.data(), produced); else m_key->decryptFinal(out.data(), produced);
  output.write(reinterpret_cast<const char*>(out.data()), produced);
}

void SymmetricCipher::encrypt(std::istream& input, std::ostream& output) { stream(true, input, output); }

void SymmetricCipher::decrypt(std::istream& input, std::ostream& output) { stream(false, input, output); }

// Just ECB and CBC count as block modes; for other modes the answer is false even though
// getBlockSize still reports the key's value.
bool SymmetricCipher::isBlockMode() const {
  const int32_t mode = m_key->getMode();
  return mode == CIPHER_MODE_ECB || mode == CIPHER_MODE_CBC;
}

int32_t SymmetricCipher::getBlockSize() const { return m_key->getBlockSize(); }

void SymmetricCipher::setAad(const std::vector<uint8_t>& aad) { m_key->setAad(aad); }

std::vector<uint8_t> SymmetricCipher::getTag() { return m_key->getTag(); }

void SymmetricCipher::setTag(const std::vector<uint8_t>& tag) { m_key->setTag(tag); }

void SymmetricCipher::encryptInit() {
  // A message abandoned before its final step would otherwise leave its count behind and enlarge
  // later buffers.
  m_pending = 0;
  m_key->encryptInit();
}

void SymmetricCipher::decryptInit() {
  m_pending = 0;
  m_key->decryptInit();
}

// m_pending grows by the input and shrinks by the output: with 16-byte blocks, 20 bytes in and 16
// out leave 4. The count is unsigned, so it relies on the key not giving out more than it has
// taken in.
void SymmetricCipher::step(bool encrypt, const std::vector<uint8_t>& input, std::vector<uint8_t>& output) {
  const int32_t inputLength = checkedLength(input.size());
  m_pending += input.size();
  output.resize(input.size() + static_cast<std::size_t>(getBlockSize()));
  int32_t produced = 0;
  if (encrypt)
    m_key->encryptUpdate(input.data(), inputLength, output.data(), produced);
  else
    m_key->decryptUpdate(input.data(), inputLength, output.data(), produced);
  m_pending -= static_cast<uint64_t>(produced);
  output.resize(static_cast<std::size_t>(produced));
}

void SymmetricCipher::finish(bool encrypt, std::vector<uint8_t>& output) {
  // Room for what is held back plus one block, which also suits a key that releases its output at
  // the very end. With 4 bytes pending and 16-byte blocks that is 20, then cut to what the key
  // reports.
  output.resize(static_cast<std::size_t>(getBlockSize()) + m_pending);
  int32_t produced = 0;
  if (encrypt) m_key->encryptFinal(output.data(), produced); else m_key->decryptFinal(output.data(), produced);
  output.resize(static_cast<std::size_t>(produced));
}

void SymmetricCipher::encryptUpdate(const std::vector<uint8_t>& input, std::vector<uint8_t>& output) {
  step(true, input, output);
}

void SymmetricCipher::encryptFinal(std::vector<uint8_t>& output) { finish(true, output); }

void SymmetricCipher::decryptUpdate(const std::vector<uint8_t>& input, std::vector<uint8_t>& output) {
  step(false, input, output);
}

void SymmetricCipher::decryptFinal(std::vector<uint8_t>& output) { finish(false, output); }

int32_t SymmetricCipher::getIvLength() const { return m_key->getIvLength(); }

void SymmetricCipher::setIv(const core::IntBuffer<unsigned char>& iv) { m_key->setIv(iv); }

void SymmetricCipher::setIv(const uint8_t* iv, std::size_t length) { m_key->setIv(iv, length); }

}  // namespace scframework::crypto
