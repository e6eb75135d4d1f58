// The command set of an ISO/IEC 7816-4 card as the card service calls it: one operation per
// command family, each returning a card result code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/card/cardresult.h"
#include "scframework/core/intbuffer.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/iso7816/smallelements.h"

namespace scframework::card {

// Reference data handed over to an operation, which releases it on every path.
using OwnedSecret = std::unique_ptr<core::ProtectedBuffer>;

// Lets the card service drive an ISO/IEC 7816-4 card without knowing the concrete class;
// Iso7816Card is one implementation. The interface has no data members, but the card itself keeps
// state between calls: the current file, the security status and the security environment. Order
// therefore matters, with selection first, then verification where access demands it, then reading
// or key use. Outcomes come back as a CardResult and data through reference parameters, so the
// result has to be checked before an output is used.
class Iso7816CardInterface {
 public:
  virtual ~Iso7816CardInterface() = default;

  // Returns the bytes directly, with no CardResult, so a failure has no code of its own here.
  virtual std::vector<std::uint8_t> getAtr() = 0;
  virtual bool isContactless() = 0;

  // Selection.
  virtual CardResult selectApplication(const iso7816::Aid& aid) = 0;
  // Moves the card's current position to the root, so file identifiers given afterwards are
  // resolved from there and no longer from the earlier directory.
  virtual CardResult selectMasterFile() = 0;
  virtual CardResult selectPathWithFcp(const iso7816::Path& path, core::ByteBuffer& fcp) = 0;
  virtual CardResult selectPath(const iso7816::Path& path) = 0;
  virtual CardResult selectDedicatedFile(std::uint16_t fileId) = 0;
  virtual CardResult selectFileWithFcp(std::uint16_t fileId, core::ByteBuffer& fcp) = 0;
  virtual CardResult selectFile(std::uint16_t fileId) = 0;

  // kind 0: VERIFY, kind 1: VERIFY with INS 21; no data.
  virtual CardResult getVerificationStatus(std::uint8_t reference, int kind, std::uint8_t& triesRemaining) = 0;
  // Iso7816Card reads four answer bytes as one big-endian number: 01 02 00 05 gives 0x01020005, so
  // versions compare correctly as plain integers.
  virtual CardResult getAppletVersion(std::uint32_t& version) = 0;
  virtual CardResult getCommercialVersion(core::ByteBuffer& version) = 0;
  virtual CardResult getInternalVersion(core::ByteBuffer& version) = 0;

  // Authentication and reference data.
  virtual CardResult getChallenge(core::ByteBuffer& challenge, std::size_t length) = 0;
  // There is no length parameter: Iso7816Card takes the size from the buffer, so the caller must
  // size it before the call.
  virtual CardResult getKeyChallenge(std::uint8_t keyReference, std::uint8_t algorithm,
                                     core::ByteBuffer& challenge) = 0;
  virtual CardResult externalAuthenticate(std::uint8_t keyReference, std::uint8_t algorithm,
                                          const core::ProtectedBuffer* data, std::uint8_t& triesRemaining) = 0;
  // The secret is passed by value, so the caller moves it in and is left with a null pointer
  // whatever the result; another attempt needs a new buffer. Initialise triesRemaining beforehand,
  // since Iso7816Card's status mapping leaves it untouched for many answers. An answer of 63C2
  // means two tries are left.
  virtual CardResult verify(std::uint8_t reference, OwnedSecret data, std::uint8_t& triesRemaining) = 0;
  virtual CardResult verifyTemplate(std::uint8_t reference, OwnedSecret data, std::uint8_t& triesRemaining) = 0;
  virtual CardResult resetSecurityStatus(std::uint8_t reference) = 0;
  virtual CardResult resetSecurityStatusTemplate(std::uint8_t reference) = 0;
  virtual CardResult reservedOperationA() = 0;
  // Both secrets are consumed. No retry counter comes back, so after a refusal the tries left have
  // to be asked for with getVerificationStatus.
  virtual CardResult changeReferenceData(std::uint8_t reference, OwnedSecret currentData, OwnedSecret newData) = 0;
  virtual CardResult setReferenceData(std::uint8_t reference, OwnedSecret newData) = 0;
  virtual CardResult resetRetryCounter(std::uint8_t reference, const core::ProtectedBuffer* resettingCode,
                                       OwnedSecret newData) = 0;
  // With no resetting code to present, the card decides by the security status already reached, so
  // any authentication it demands must come first.
  virtual CardResult resetRetryCounterWithoutCode(std::uint8_t reference, OwnedSecret newData) = 0;
  virtual CardResult resetRetryCounterWithoutCodeTemplate(std::uint8_t reference, OwnedSecret newData) = 0;

  // Private- and secret-key operations (MANAGE SECURITY ENVIRONMENT, then the computation).
  virtual CardResult rsaInternalAuthenticate(std::uint32_t keyReference, std::uint32_t mechanism,
                                             const core::ByteBuffer& data, core::ByteBuffer& output) = 0;
  // Iso7816Card sends MSE SET and goes on to the operation only after 9000. Both commands belong
  // in one card transaction, because another application could change the security environment
  // between them.
  virtual CardResult rsaComputeSignature(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                         const core::ByteBuffer& data, core::ByteBuffer& output) = 0;
  virtual CardResult ecInternalAuthenticate(std::uint32_t keyReference, std::uint32_t mechanism,
                                            const core::ByteBuffer& data, core::ByteBuffer& output) = 0;
  virtual CardResult ecComputeSignature(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                        const core::ByteBuffer& data, core::ByteBuffer& output) = 0;
  virtual CardResult rsaDecipher(std::uint32_t keyReference, std::uint32_t mechanism,
                                 const core::ByteBuffer& cryptogram, core::ByteBuffer& output) = 0;
  virtual CardResult encipher(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                              const core::ByteBuffer& data, core::ByteBuffer& output) = 0;
  virtual CardResult decipher(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                              const core::ByteBuffer& cryptogram, core::ByteBuffer& output) = 0;
  virtual CardResult ecKeyAgreement(std::uint32_t keyReference, std::uint32_t mechanism,
                                    const core::ByteBuffer& publicPoint, core::ByteBuffer& output) = 0;

  // Transparent files; an expected size of -1 means unknown.
  virtual CardResult readFile(std::uint16_t fileId, core::ByteBuffer& content, int expectedSize) = 0;
  // Takes no file identifier and so reads the currently selected file; a selection must come
  // first.
  virtual CardResult readBinary(core::ByteBuffer& content, int expectedSize) = 0;
  virtual CardResult updateBinary(const core::ByteBuffer& content) = 0;
  virtual CardResult createFile(const iso7816::Path& path, std::uint16_t fileId, const core::ByteBuffer& fcp) = 0;
  virtual CardResult deleteFile(std::uint16_t fileId) = 0;
  virtual CardResult createDirectory(const iso7816::Path& path, const core::ByteBuffer& fcp) = 0;
  virtual CardResult deleteFileOutsideTransaction(std::uint16_t fileReference) = 0;
  virtual CardResult resizeFile(std::uint16_t fileId, std::uint32_t newSize) = 0;

  // Public keys and object states (card applications supply them).
  virtual CardResult generateKeyPair(std::uint8_t keyReference, core::ByteBuffer& publicKey) = 0;
  // A class without key generation must still define this. Iso7816Card empties the output and
  // answers NotImplemented.
  virtual CardResult generateKeyPairRaw(std::uint8_t keyReference, core::ByteBuffer& output) = 0;
  virtual CardResult readPublicKey(std::uint8_t keyReference, std::uint32_t keyType, core::ByteBuffer& output) = 0;
  virtual CardResult readPublicKeyData(std::uint8_t keyReference, std::uint32_t keyType,
                                       core::ByteBuffer& output) = 0;
  virtual CardResult setObjectState(std::uint16_t objectId, std::uint32_t state, bool flag, bool output) = 0;
  virtual CardResult setObjectStateData(std::uint16_t objectId, std::uint32_t state,
                                        const core::ByteBuffer& data) = 0;

  // Data objects.
  virtual CardResult getCardIdentificationData(core::ByteBuffer& data) = 0;
  // In ISO/IEC 7816-4 the even GET DATA instruction, CA, has only P1 and P2 for the tag, which is
  // two bytes. A three-byte tag such as 5FC102 needs the odd one, CB, which carries it in the data
  // field.
  virtual CardResult getData(std::uint32_t tag, core::ByteBuffer& value, bool evenInstruction) = 0;
  virtual CardResult putData(std::uint32_t tag, const core::ByteBuffer& value, bool evenInstruction,
                             bool wholeObject) = 0;
  virtual CardResult reservedOperationB() = 0;
  virtual CardResult reservedOperationC() = 0;

  // Limits and capabilities.
  virtual std::size_t maxResponseLength() = 0;
  // A short Le is one byte with 00 standing for 256, so the standard allows at most 256 bytes.
  // Reading 1000 bytes that way takes four commands: three of 256 and one of 232.
  virtual std::size_t maxShortResponseLength() = 0;
  virtual std::size_t maxExtendedResponseLength() = 0;
  virtual std::size_t maxCommandDataLength() = 0;
  // A short Lc is one byte from 1 to 255, one less than the response limit, because 00 there
  // introduces an extended length.
  virtual std::size_t maxShortCommandDataLength() = 0;
  virtual std::size_t maxExtendedCommandDataLength() = 0;
  // Bounds getChallenge. In Iso7816Card, if this is 8, a request for 4 bytes still yields 8 and a
  // request for 9 is refused, so callers should go by the size of the buffer they get.
  virtual std::size_t maxChallengeLength() = 0;
  virtual bool extendedLengthSupported() = 0;
  virtual bool fileResizeSupported() = 0;
  virtual bool pathSelectionSupported() = 0;
};

}  // namespace scframework::card
