// Private-key operations of the PIV service: RSA and EC signatures, RSA decryption and ECDH.
// The host pads signature inputs and unpads decrypted blocks; the card does the key arithmetic
// with GENERAL AUTHENTICATE. A first answer "not found" (another application selected) is
// followed by a SELECT of the PIV application and one more attempt.
#include <utility>
#include <vector>

#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/padding.h"
#include "scframework/piv/pivservice.h"

namespace scframework::piv {

namespace {

constexpr std::int32_t kNoHash = -1;
// RSA on the block as it is: the card pads and unpads nothing.
constexpr std::uint32_t kRawRsaMechanism = 1;

// The hash index of an RSASSA-PSS signature mechanism; kNoHash for the PKCS #1 v1.5 ones.
std::int32_t pssHashOf(std::uint32_t mechanism) {
  switch (mechanism) {
    case 13: return crypto::HASH_SHA1;
    case 22: return crypto::HASH_SHA224;
    case 23: return crypto::HASH_SHA256;
    case 24: return crypto::HASH_SHA384;
    case 25: return crypto::HASH_SHA512;
    case 26: return crypto::HASH_SHA3_224;
    case 27: return crypto::HASH_SHA3_256;
    case 28: return crypto::HASH_SHA3_384;
    case 29: return crypto::HASH_SHA3_512;
    default: return kNoHash;
  }
}

// The OAEP hash index of a decryption mechanism; kNoHash for PKCS #1 v1.5 type 2.
std::int32_t oaepHashOf(std::uint32_t mechanism) {
  switch (mechanism) {
    case 7: return crypto::HASH_SHA256;
    case 8: return crypto::HASH_SHA1;
    case 9: return crypto::HASH_SHA256;
    case 10: return crypto::HASH_SHA384;
    case 11: return crypto::HASH_SHA512;
    default: return kNoHash;
  }
}

// The block the card signs: the input padded for the key when it is shorter than the key,
// else the input unchanged. Empty when the input cannot be padded (a PSS input that is not a
// digest of the mechanism's hash, a PKCS #1 input too long for the block).
core::ByteBuffer signatureBlock(std::uint32_t mechanism, std::uint32_t keyBits, const core::ByteBuffer& input) {
  const std::size_t keyBytes = keyBits / 8;
  if (input.size() >= keyBytes) return input;
  const std::int32_t pssHash = pssHashOf(mechanism);
  const auto padding = pssHash == kNoHash
                           ? crypto::createRsaPadding(crypto::RSA_PADDING_PKCS1_TYPE1, keyBytes, 0)
                           : crypto::createRsaPadding(crypto::RSA_PADDING_PSS, keyBytes, pssHash);
  core::ByteBuffer block;
  block.assign(padding->pad(input.toVector()));
  return block;
}

}  // namespace

ServiceResult PivService::runPrivateKeyOperation(std::uint32_t keyReference, const PrivateKeyOperation& operation,
                                                 core::ByteBuffer& output) {
  const std::uint8_t reference = static_cast<std::uint8_t>(keyReference);
  PivCard* piv = pivCard();
  const std::uint32_t keyBits = getPrivateKeySize(reference);
  if (piv == nullptr || keyBits == 0) return ServiceResult::GeneralError;
  core::ByteBuffer result;
  CardResult cardResult = operation(*piv, reference, keyBits, result);
  if (cardResult == CardResult::NotFound) {
    selectPivApplicationWithoutSm();
    result.resize(0, false);
    cardResult = operation(*piv, reference, keyBits, result);
  }
  if (cardResult == CardResult::Success) output.copyAssign(result);
  return checkCardResult(cardResult);
}

ServiceResult PivService::agreeKey(std::uint32_t keyReference, std::uint32_t mechanism,
                                   const core::ByteBuffer& publicPoint, core::ByteBuffer& sharedSecret) {
  return runPrivateKeyOperation(
      keyReference,
      [&](PivCard& piv, std::uint8_t reference, std::uint32_t keyBits, core::ByteBuffer& out) {
        return piv.agreeKey(reference, mechanism, keyBits, publicPoint, out);
      },
      sharedSecret);
}

ServiceResult PivService::signRsa(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                  core::ByteBuffer& output) {
  return signRsaWithFlag(keyReference, mechanism, 0, input, output);
}

ServiceResult PivService::signRsaWithFlag(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                          const core::ByteBuffer& input, core::ByteBuffer& output) {
  return runPrivateKeyOperation(
      keyReference,
      [&](PivCard& piv, std::uint8_t reference, std::uint32_t keyBits, core::ByteBuffer& out) {
        // Already padded by the caller: sent as it is.
        const core::ByteBuffer block = option != 0 ? input : signatureBlock(mechanism, keyBits, input);
        if (block.empty()) return CardResult::GeneralError;
        return piv.privateKeyOperation(reference, mechanism, keyBits, block, out);
      },
      output);
}

ServiceResult PivService::signEc(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                 core::ByteBuffer& output) {
  // The card's signature value (DER or r || s) is passed on as the card gives it.
  return runPrivateKeyOperation(
      keyReference,
      [&](PivCard& piv, std::uint8_t reference, std::uint32_t keyBits, core::ByteBuffer& out) {
        return piv.privateKeyOperation(reference, mechanism, keyBits, input, out);
      },
      output);
}

ServiceResult PivService::signEcWithFlag(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t /*option*/,
                                         const core::ByteBuffer& input, core::ByteBuffer& output) {
  return signEc(keyReference, mechanism, input, output);
}

ServiceResult PivService::decryptRsaBlock(std::uint32_t keyReference, std::uint32_t mechanism,
                                          const core::ByteBuffer& input, core::ByteBuffer& block) {
  return runPrivateKeyOperation(
      keyReference,
      [&](PivCard& piv, std::uint8_t reference, std::uint32_t keyBits, core::ByteBuffer& out) {
        return piv.privateKeyOperation(reference, mechanism, keyBits, input, out);
      },
      block);
}

ServiceResult PivService::decryptRsaRaw(std::uint32_t keyReference, const core::ByteBuffer& input,
                                        core::ByteBuffer& output) {
  return decryptRsaBlock(keyReference, kRawRsaMechanism, input, output);
}

ServiceResult PivService::decryptRsa(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                     core::ByteBuffer& output) {
  core::ByteBuffer block;
  const ServiceResult result = decryptRsaBlock(keyReference, mechanism, input, block);
  if (result != ServiceResult::Success) return result;

  const std::uint32_t keyBytes = getPrivateKeySize(static_cast<std::uint8_t>(keyReference)) / 8;
  const std::int32_t oaepHash = oaepHashOf(mechanism);
  const auto padding = oaepHash == kNoHash ? crypto::createRsaPadding(crypto::RSA_PADDING_PKCS1_TYPE2, keyBytes, 0)
                                           : crypto::createRsaPadding(crypto::RSA_PADDING_OAEP, keyBytes, oaepHash);
  std::vector<std::uint8_t> raw = block.toVector();
  std::vector<std::uint8_t> unpadded;
  const bool padded = padding->unpadMessage(raw, unpadded);
  core::secureZero(raw.data(), raw.size());
  if (!padded) {
    // A block without OAEP padding is no plaintext of an OAEP request; without PKCS #1 padding
    // it is the answer to a request for the raw block. An empty block is neither.
    if (oaepHash != kNoHash || block.empty()) return ServiceResult::GeneralError;
    output.copyAssign(block);
    return ServiceResult::Success;
  }
  // A valid padding around an empty message gives an empty output.
  output.assign(std::move(unpadded));
  return ServiceResult::Success;
}

}  // namespace scframework::piv
