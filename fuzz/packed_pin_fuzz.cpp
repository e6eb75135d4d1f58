// Packed PINs as the companion program hands them in place of a typed PIN: the raw text, the
// input framed with a valid checksum, and the input enciphered under the provisioned key.
#include "minidriver/settings/packedpin.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

#include "fuzz/keyfile.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace mdr = kelvane::minidriver;
using scframework::core::IntBuffer;

namespace {

// NIST SP 800-38A F.2.5 (CBC-AES256) key and IV, provisioned once for the whole run.
const std::vector<uint8_t> kKey = scframework::core::hexToBytes(
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::vector<uint8_t> kIv = scframework::core::hexToBytes("000102030405060708090a0b0c0d0e0f");

void provision() { fuzz::provisionKeyFile(u"PackedPinKeyFile", kKey, kIv); }

std::string frame(const std::string& body) {
  char crc[8];
  std::snprintf(crc, sizeof(crc), "%04X", mdr::packedPinChecksum(body.data(), body.size()));
  return "II" + body + crc;
}

std::string encipherBase64(const std::string& pin) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(pin.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey.data(), kIv.data());
  EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<int>(pin.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n1 + n2));
  std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), out.data(), static_cast<int>(out.size()));
  b64.resize(static_cast<std::size_t>(length));
  return b64;
}

bool decode(const std::string& text, IntBuffer<unsigned char>& pin, int& id, bool& biometric) {
  int alternative = -1;
  try {
    const bool ok = mdr::decodePackedPin(text, id, alternative, pin, biometric);
    fuzz::check(ok == mdr::isPackedPin(text) || biometric, "decode and the frame check disagree");
    return ok;
  } catch (const std::runtime_error&) {
    return false;  // a payload enciphered under another key
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  provision();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IntBuffer<unsigned char> pin;
  int id = -1;
  bool biometric = false;
  const std::string text = fuzz::text(data, size);
  decode(text, pin, id, biometric);
  if (size < 6) return 0;

  // The input's bytes as ids, the four reserved characters and the payload, with a valid checksum.
  const std::string payload = text.substr(6);
  const std::string framed = frame("{" + text.substr(0, 2) + "|" + text.substr(2, 4) + "|" + payload + "}");
  if (decode(framed, pin, id, biometric) && !biometric)
    fuzz::check(std::string(pin.begin(), pin.end()) == payload, "a plain PIN differs from its payload");

  // The payload enciphered under the provisioned key comes back as it was.
  if (payload.empty()) return 0;
  const std::string enciphered = frame("{B1|abcd|" + encipherBase64(payload) + "}");
  fuzz::check(decode(enciphered, pin, id, biometric) && biometric, "an enciphered PIN does not decode");
  fuzz::check(std::string(pin.begin(), pin.end()) == payload, "an enciphered PIN differs from its payload");
  return 0;
}
