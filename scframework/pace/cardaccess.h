// EF.CardAccess: the security infos (BSI TR-03110, ICAO Doc 9303-11) a card publishes before PACE.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/domainparameter.h"

namespace scframework::pace {

struct PaceProtocolInfo {
  std::string protocol;
  int32_t version = 0;
  int32_t parameterId = 0;  // 0 when the PACEInfo has none
};

// Always the standardized domain parameters "0.4.0.127.0.7.1.2" with one id.
struct StandardDomainParameterRef {
  std::string algorithm;
  std::vector<int32_t> parameterIds;
};

struct ChipAuthenticationEntry {
  std::string protocol;
  int32_t version = 0;
  int32_t keyId = -1;
};

struct ChipAuthenticationDomainEntry {
  std::string protocol;
  StandardDomainParameterRef domain;
  int32_t keyId = -1;
};

struct ChipAuthenticationKeyEntry {
  std::string protocol;
  std::string keyAlgorithm;
  std::vector<uint8_t> publicKey;
  int32_t keyId = -1;
  crypto::ECParameter ecParameters;
  crypto::DHParameter dhParameters;
};

struct PasswordEntry {
  std::string protocol;
  int32_t passwordId = 0;
  int32_t minLength = 4;
  int32_t maxLength = 8;
  int32_t storedLength = 8;
  uint8_t padChar = 0xFF;
  // Bit i (from the least significant) is pwdFlags bit i (ASN.1 numbering), for i = 0 to 11.
  int32_t flags = 0;
  int32_t passwordType = 1;
};

struct CardAccessInfo {
  std::vector<PaceProtocolInfo> paceProtocols;
  std::vector<ChipAuthenticationEntry> chipAuthentications;
  std::vector<ChipAuthenticationDomainEntry> chipAuthenticationDomains;
  std::vector<ChipAuthenticationKeyEntry> chipAuthenticationKeys;
  // Keyed by password type (1 MRZ, 2 CAN, 3 PIN, 4 PUK); the first PasswordInfo of a type.
  std::map<int32_t, PasswordEntry> passwords;
  bool hasTerminalAuthentication = false;
  std::optional<std::string> cardInfoUrl;  // of the last CardInfo
};

// The content of EF.CardAccess. Content that is not a SecurityInfos gives an empty record and an
// info that does not decode as its kind is skipped. Only the ASN.1 library's errors for an INTEGER
// longer than 4 octets and for malformed standardized-id parameters leave it.
CardAccessInfo parseCardAccess(core::IntBuffer<unsigned char> content);

bool isPaceInfoProtocol(const std::string& protocol);
bool isPaceDomainParameterInfoProtocol(const std::string& protocol);
bool isPasswordInfoProtocol(const std::string& protocol);
bool isChipAuthenticationInfoProtocol(const std::string& protocol);
bool isChipAuthenticationDomainParameterInfoProtocol(const std::string& protocol);
bool isChipAuthenticationPublicKeyInfoProtocol(const std::string& protocol);
bool isTerminalAuthenticationInfoProtocol(const std::string& protocol);
bool isCardInfoProtocol(const std::string& protocol);
bool isPrivilegedTerminalInfoProtocol(const std::string& protocol);

// 1 to 4 for the PasswordInfo identifiers of MRZ, CAN, PIN and PUK; 0 otherwise.
int32_t passwordTypeFromProtocol(const std::string& protocol);

// The encoded parameters of an AlgorithmIdentifier read as one INTEGER of at most 4 octets; the
// ASN.1 library's error otherwise.
int32_t readParameterInteger(const core::IntBuffer<unsigned char>& parameters);

}  // namespace scframework::pace
