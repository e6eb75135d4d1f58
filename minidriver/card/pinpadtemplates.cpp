#include "minidriver/card/pinpadtemplates.h"

#include "scframework/iso7816/smallelements.h"

namespace kelvane::minidriver {

namespace {

using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;

// The header, then Lc and room for that many PINs of a padded password credential.
std::vector<std::uint8_t> pinPadTemplate(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                                         const Credential& credential, unsigned blocks) {
  std::vector<std::uint8_t> command = {0x00, ins, p1, p2};
  const auto* password = dynamic_cast<const PasswordCredential*>(&credential);
  if (password == nullptr || !password->isPadded()) return command;
  // Lc is one byte: a length over 255 wraps as the card's short form would.
  const auto length = static_cast<std::uint8_t>(blocks * password->getReservedSize());
  command.push_back(length);
  command.insert(command.end(), length, 0xFF);
  return command;
}

}  // namespace

std::vector<std::uint8_t> buildVerifyTemplate(const Credential& credential) {
  const scframework::iso7816::ReferenceDataQualifier qualifier(credential.getCardCredentialId());
  return pinPadTemplate(0x20, 0x00, qualifier.getValue(), credential, 1);
}

std::vector<std::uint8_t> buildChangeReferenceDataTemplate(const Credential& credential) {
  return pinPadTemplate(0x24, 0x00, credential.getCardCredentialId(), credential, 2);
}

std::vector<std::uint8_t> buildResetRetryCounterTemplate(const Credential& credential) {
  return pinPadTemplate(0x2C, 0x02, credential.getCardCredentialId(), credential, 1);
}

}  // namespace kelvane::minidriver
