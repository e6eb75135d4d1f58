#include "minidriver/sm/credentialrequest.h"

namespace kelvane::minidriver {

std::string paceCredentialName(std::int32_t passwordType) {
  switch (passwordType) {
    case 1: return "MRZ";
    case 2: return "CAN";
    case 3: return "PIN";
    case 4: return "PUK";
    case 5: return "MRZ_INFO";
    default: return std::string();
  }
}

// Nothing is asked yet: the request paths come with the companion program's transports.
bool readGenericCredential(const std::string&, std::vector<std::uint8_t>& out) {
  out.clear();
  return false;
}

bool deleteGenericCredential(const std::string&) { return false; }

CredentialRequest::CredentialRequest(CredentialRequestState state) : m_state(std::move(state)) {}

bool CredentialRequest::promptPairingCode(std::vector<std::uint8_t>& out, scframework::iso7816::ApduStack*) {
  out.clear();
  return false;
}

bool CredentialRequest::promptPaceCredential(std::int32_t, std::vector<std::uint8_t>& out,
                                             scframework::iso7816::ApduStack*) {
  out.clear();
  return false;
}

}  // namespace kelvane::minidriver
