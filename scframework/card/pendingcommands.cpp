// Selection, file, data-object and security-environment commands: not built yet.
#include "scframework/card/iso7816card.h"

namespace scframework::card {

// The parameter is unnamed because the body never reads it. The answer is the same for every AID,
// so it tells a caller nothing about whether the application exists on the card.
CardResult Iso7816Card::selectApplication(const iso7816::Aid&) { return CardResult::NotImplemented; }
CardResult Iso7816Card::selectMasterFile() { return CardResult::NotImplemented; }
CardResult Iso7816Card::selectPathWithFcp(const iso7816::Path&, core::ByteBuffer& fcp) {
  // The buffer is emptied even though the call fails, so bytes left from an earlier selection
  // cannot be taken for the control parameters of this file.
  fcp.resize(0, false);
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::selectPath(const iso7816::Path&) { return CardResult::NotImplemented; }
CardResult Iso7816Card::selectDedicatedFile(std::uint16_t) { return CardResult::NotImplemented; }
CardResult Iso7816Card::selectFileWithFcp(std::uint16_t, core::ByteBuffer& fcp) {
  // Follows the same rule as selectPathWithFcp: the output is empty whenever the result is not a
  // success.
  fcp.resize(0, false);
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::selectFile(std::uint16_t) { return CardResult::NotImplemented; }
CardResult Iso7816Card::getAppletVersion(std::uint32_t& version) {
  // Written on the failing path too, so a caller that passes an uninitialised variable and ignores
  // the result reads 0 instead of an indeterminate value.
  version = 0;
  return CardResult::NotImplemented;
}
// Leaves the output as it was, in contrast to getAppletVersion. A reused buffer keeps its old
// content, so the result has to be checked before the buffer is read.
CardResult Iso7816Card::getCommercialVersion(core::ByteBuffer&) { return CardResult::NotImplemented; }
CardResult Iso7816Card::getInternalVersion(core::ByteBuffer&) { return CardResult::NotImplemented; }
CardResult Iso7816Card::rsaInternalAuthenticate(std::uint32_t, std::uint32_t, const core::ByteBuffer&,
                                                core::ByteBuffer&) {
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::rsaComputeSignature(std::uint32_t, std::uint32_t, std::uint8_t, const core::ByteBuffer&,
                                            core::ByteBuffer&) {
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::ecInternalAuthenticate(std::uint32_t, std::uint32_t, const core::ByteBuffer&,
                                               core::ByteBuffer&) {
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::ecComputeSignature(std::uint32_t, std::uint32_t, std::uint8_t, const core::ByteBuffer&,
                                           core::ByteBuffer&) {
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::rsaDecipher(std::uint32_t, std::uint32_t, const core::ByteBuffer&, core::ByteBuffer&) {
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::encipher(std::uint32_t, std::uint32_t, std::uint8_t, const core::ByteBuffer&,
                                 core::ByteBuffer&) {
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::decipher(std::uint32_t, std::uint32_t, std::uint8_t, const core::ByteBuffer&,
                                 core::ByteBuffer&) {
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::ecKeyAgreement(std::uint32_t, std::uint32_t, const core::ByteBuffer&, core::ByteBuffer&) {
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::readFile(std::uint16_t, core::ByteBuffer& content, int) {
  // Cleared whatever length was asked for, so a buffer reused from one file to the next does not
  // keep the previous content.
  content.resize(0, false);
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::readBinary(core::ByteBuffer& content, int) {
  // Keeps the promise of readFile: no old bytes remain in content after a failure.
  content.resize(0, false);
  return CardResult::NotImplemented;
}
// Returns before looking at the data, so nothing is written and the caller still holds the only
// copy.
CardResult Iso7816Card::updateBinary(const core::ByteBuffer&) { return CardResult::NotImplemented; }
CardResult Iso7816Card::createFile(const iso7816::Path&, std::uint16_t, const core::ByteBuffer&) {
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::deleteFile(std::uint16_t) { return CardResult::NotImplemented; }
CardResult Iso7816Card::createDirectory(const iso7816::Path&, const core::ByteBuffer&) {
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::deleteFileOutsideTransaction(std::uint16_t) { return CardResult::NotImplemented; }
CardResult Iso7816Card::getCardIdentificationData(core::ByteBuffer&) { return CardResult::NotImplemented; }
CardResult Iso7816Card::getData(std::uint32_t, core::ByteBuffer& value, bool) {
  // Clears the value for every tag, so an empty buffer here does not mean that the card holds an
  // empty object. Only the result tells the two apart.
  value.resize(0, false);
  return CardResult::NotImplemented;
}
CardResult Iso7816Card::putData(std::uint32_t, const core::ByteBuffer&, bool, bool) {
  return CardResult::NotImplemented;
}

}  // namespace scframework::card
