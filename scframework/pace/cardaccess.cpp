/*
 * Turns the bytes of a card's security-info set into one CardAccessInfo record. parseCardAccess
 * decodes the outer set, then sorts its elements by their dotted protocol identifier with the
 * is...Protocol predicates and decodes each recognised one a second time as its specific type.
 * Helpers in the unnamed namespace turn the decoded ASN.1 objects into plain strings, integers and
 * byte vectors. An element that fails its second decode is skipped, while errors raised later,
 * when integers are converted, pass through to the caller. The predicates keep no state beyond
 * constant sets built on first use.
 */
#include "scframework/pace/cardaccess.h"

#include <set>
#include <utility>

#include "asn-incl.h"
#include "authenticationframework.h"
#include "tr03111.h"

namespace scframework::pace {

namespace tr = scframework::tr031xx;

namespace {

// Ends with a dot because numbered() appends the last arc directly; the three identifiers below
// are compared whole and so have none.
const std::string kPaceArc = "0.4.0.127.0.7.2.2.4.";
const std::string kStandardizedDomainParameters = "0.4.0.127.0.7.1.2";
const std::string kEcPublicKey = "1.2.840.10045.2.1";
const std::string kDhKeyAgreement = "1.2.840.113549.1.3.1";

// prefix + "1" .. prefix + "n".
std::set<std::string> numbered(const std::string& prefix, int count) {
  std::set<std::string> out;
  for (int i = 1; i <= count; ++i) out.insert(prefix + std::to_string(i));
  return out;
}

// Builds 16 identifiers, four mappings times four final arcs, from kPaceArc + "1.1" to kPaceArc +
// "4.4".
std::set<std::string> paceProtocols() {
  std::set<std::string> out;
  for (int mapping = 1; mapping <= 4; ++mapping) out.merge(numbered(kPaceArc + std::to_string(mapping) + ".", 4));
  return out;
}

std::set<std::string> chipAuthenticationProtocols() {
  std::set<std::string> out = numbered("0.4.0.127.0.7.2.2.3.1.", 4);
  out.merge(numbered("0.4.0.127.0.7.2.2.3.2.", 4));
  return out;
}

bool contains(const std::set<std::string>& set, const std::string& protocol) { return set.count(protocol) != 0; }

// A null text from the conversion becomes an empty string, which matches none of the protocol
// predicates.
std::string dotted(const SNACC::AsnOid& oid) {
  const char* text = oid;
  return text != nullptr ? std::string(text) : std::string();
}

// Gives the BER encoding of a decoded value, so that it can be decoded again as a more specific
// type.
std::string encoded(const SNACC::AsnType& value) {
  SNACC::AsnBuf buffer;
  const SNACC::AsnLen length = value.BEnc(buffer);
  // The buffer was just written by BEnc and has to be switched to reading before GetSeg can take
  // the bytes out.
  buffer.ResetMode();
  std::string out;
  if (length != 0) buffer.GetSeg(out, static_cast<long>(length));
  return out;
}

// Decodes the whole of bytes as T; false (nothing kept) on the ASN.1 library's error.
template <typename T>
bool decodeAs(T& value, const std::string& bytes) {
  // Only the library's own exceptions become false; anything else propagates. After false, value
  // must not be used, since the decoder may have stopped partway.
  try {
    SNACC::AsnBuf buffer(bytes.data(), bytes.size());
    SNACC::AsnLen used = 0;
    value.BDec(buffer, used);
    return true;
  } catch (const SNACC::SnaccException&) {
    return false;
  }
}

// Substitutes absent for a missing OPTIONAL field. The conversion throws for an INTEGER longer
// than 4 octets, and nothing here catches it.
int32_t optionalInt(const SNACC::AsnInt* integer, int32_t absent) {
  return integer != nullptr ? crypto::int32FromAsnInt(*integer) : absent;
}

// Drops leading zero octets: 00 00 8F 01 becomes 8F 01. Input that is empty or all zeros gives an
// empty vector.
std::vector<uint8_t> withoutLeadingZeros(const unsigned char* data, std::size_t length) {
  std::size_t skip = 0;
  while (skip < length && data[skip] == 0) ++skip;
  return std::vector<uint8_t>(data + skip, data + length);
}

// The standardized id of a domain-parameter info, or nothing for any other kind of parameters.
std::optional<StandardDomainParameterRef> standardizedDomain(const asn1::AlgorithmIdentifier& domain) {
  if (dotted(domain.algorithm) != kStandardizedDomainParameters || domain.parameters == nullptr) return std::nullopt;
  // The parameters are an open type, so they are encoded again and then read as an INTEGER. An
  // error from that read is not turned into nullopt; it reaches the caller.
  const std::string parameters = encoded(*domain.parameters);
  const core::IntBuffer<unsigned char> octets(reinterpret_cast<const unsigned char*>(parameters.data()),
                                              parameters.size());
  return StandardDomainParameterRef{kStandardizedDomainParameters, {readParameterInteger(octets)}};
}

PasswordEntry passwordEntry(const tr::PasswordInfo& info) {
  PasswordEntry entry;
  entry.protocol = dotted(info.protocol);
  entry.passwordId = crypto::int32FromAsnInt(info.requiredPwdData.pwdIdPwdId);
  const tr::OptionalPwdData* data = info.optionalPwdData;
  // Without optional data the entry keeps its member defaults: lengths 4, 8 and 8, type 1. With
  // it, a missing length becomes -1 and a missing type 2, so the two cases stay distinguishable.
  if (data == nullptr) return entry;
  entry.flags = 0;
  const std::size_t bits = data->pwdFlags.BitLen();
  // Stops at the shorter of 12 and the encoded length, so flags the card left out stay 0. With
  // bits 0 and 4 set, flags is 1 + 16 = 17.
  for (std::size_t i = 0; i < 12 && i < bits; ++i)
    if (data->pwdFlags.GetBit(i)) entry.flags |= 1 << i;
  entry.minLength = optionalInt(data->minLength, -1);
  entry.maxLength = optionalInt(data->maxLength, -1);
  entry.storedLength = optionalInt(data->storedLength, -1);
  entry.passwordType = optionalInt(data->pwdType, 2);
  // Only the first octet counts; a missing or empty pad character falls back to 0xFF.
  entry.padChar = data->padChar != nullptr && data->padChar->Len() != 0
                      ? static_cast<uint8_t>(data->padChar->c_str()[0])
                      : 0xFF;
  return entry;
}

// A chip-authentication key by its algorithm; nothing for another algorithm or a DH key whose
// public value is not an INTEGER, or EC parameters that do not decode or are no valid curve.
std::optional<ChipAuthenticationKeyEntry> chipAuthenticationKey(const tr::ChipAuthenticationPublicKeyInfo& info) {
  const asn1::SubjectPublicKeyInfo& key = info.chipAuthenticationPublicKey;
  ChipAuthenticationKeyEntry entry;
  entry.protocol = dotted(info.protocol);
  entry.keyAlgorithm = dotted(key.algorithm.algorithm);
  entry.keyId = optionalInt(info.keyId, -1);
  // Rounds the bit count up to whole octets: 520 bits give 65, 521 give 66.
  const std::size_t keyLength = (key.subjectPublicKey.BitLen() + 7) / 8;
  const unsigned char* keyBytes = key.subjectPublicKey.data();
  const std::string parameters = key.algorithm.parameters != nullptr ? encoded(*key.algorithm.parameters) : "";
  if (entry.keyAlgorithm == kEcPublicKey) {
    // An EC key without parameters is still accepted, with ecParameters left at its default.
    // Parameters that are present but rejected drop the whole key.
    if (!parameters.empty()) {
      try {
        SNACC::AsnBuf buffer(parameters.data(), parameters.size());
        entry.ecParameters = crypto::parseEcParameters(buffer);
      } catch (const SNACC::SnaccException&) {
        return std::nullopt;
      }
    }
    // An encoded point begins with a nonzero format octet such as 04, so stripping does not
    // shorten it.
    entry.publicKey = withoutLeadingZeros(keyBytes, keyLength);
    return entry;
  }
  if (entry.keyAlgorithm == kDhKeyAgreement) {
    asn1::DHParameter dh;
    // Unlike the EC branch, missing or unusable DH parameters do not drop the key; it is returned
    // with default dhParameters.
    if (!parameters.empty() && decodeAs(dh, parameters)) {
      try {
        entry.dhParameters = crypto::DHParameter(dh);
      } catch (const SNACC::SnaccException&) {
        entry.dhParameters = crypto::DHParameter();
      }
    }
    scframework::AsnInt value;
    // For DH the BIT STRING wraps an encoded INTEGER, so it needs a decode of its own before the
    // value can be taken.
    if (!decodeAs(value, std::string(reinterpret_cast<const char*>(keyBytes), keyLength))) return std::nullopt;
    // Removes the 00 sign octet that an INTEGER carries when its top bit is set: 00 8F becomes 8F.
    entry.publicKey = withoutLeadingZeros(value.c_str(), static_cast<std::size_t>(value.length()));
    return entry;
  }
  return std::nullopt;
}

struct DomainByProtocol {
  StandardDomainParameterRef domain;
  int32_t parameterId = 0;
};

}  // namespace

bool isPaceInfoProtocol(const std::string& protocol) {
  static const std::set<std::string> accepted = paceProtocols();
  return contains(accepted, protocol);
}

// These identifiers are one arc shorter than those of isPaceInfoProtocol, so exact matching keeps
// the two kinds apart: "...4.2" is a domain, "...4.2.2" a PACEInfo.
bool isPaceDomainParameterInfoProtocol(const std::string& protocol) {
  static const std::set<std::string> accepted = numbered(kPaceArc, 4);
  return contains(accepted, protocol);
}

bool isPasswordInfoProtocol(const std::string& protocol) { return passwordTypeFromProtocol(protocol) != 0; }

bool isChipAuthenticationInfoProtocol(const std::string& protocol) {
  static const std::set<std::string> accepted = chipAuthenticationProtocols();
  return contains(accepted, protocol);
}

// Accepts the two parents of the identifiers in isChipAuthenticationInfoProtocol; the full string
// is compared, so neither predicate accepts the other's.
bool isChipAuthenticationDomainParameterInfoProtocol(const std::string& protocol) {
  static const std::set<std::string> accepted = numbered("0.4.0.127.0.7.2.2.3.", 2);
  return contains(accepted, protocol);
}

bool isChipAuthenticationPublicKeyInfoProtocol(const std::string& protocol) {
  static const std::set<std::string> accepted = numbered("0.4.0.127.0.7.2.2.1.", 2);
  return contains(accepted, protocol);
}

bool isTerminalAuthenticationInfoProtocol(const std::string& protocol) { return protocol == "0.4.0.127.0.7.2.2.2"; }

bool isCardInfoProtocol(const std::string& protocol) { return protocol == "0.4.0.127.0.7.2.2.6"; }

bool isPrivilegedTerminalInfoProtocol(const std::string& protocol) { return protocol == "0.4.0.127.0.7.2.2.8"; }

// The result doubles as the key of CardAccessInfo::passwords, and 0 is what isPasswordInfoProtocol
// tests for, so no table entry may map to 0.
int32_t passwordTypeFromProtocol(const std::string& protocol) {
  static const std::map<std::string, int32_t> types = {{"0.4.0.127.0.7.2.2.12.1", 1},
                                                       {"0.4.0.127.0.7.2.2.12.2", 2},
                                                       {"0.4.0.127.0.7.2.2.12.3", 3},
                                                       {"0.4.0.127.0.7.2.2.12.4", 4}};
  const auto found = types.find(protocol);
  return found != types.end() ? found->second : 0;
}

int32_t readParameterInteger(const core::IntBuffer<unsigned char>& parameters) {
  SNACC::AsnBuf buffer(reinterpret_cast<const char*>(parameters.data()), parameters.size());
  scframework::AsnInt value;
  SNACC::AsnLen used = 0;
  // Not wrapped like decodeAs, so a decoding error goes straight to the caller.
  value.BDec(buffer, used);
  return crypto::int32FromAsnInt(value);
}

CardAccessInfo parseCardAccess(core::IntBuffer<unsigned char> content) {
  CardAccessInfo info;
  std::vector<PaceProtocolInfo> pace;
  // Collected as the file gives them; a PACEInfo names its cipher and a PACEDomainParameterInfo
  // does not, so PACE takes its group from the PACEInfo's parameterId instead.
  std::map<std::string, DomainByProtocol> paceDomains;

  tr::SecurityInfos infos;
  if (!decodeAs(infos, std::string(reinterpret_cast<const char*>(content.data()), content.size()))) {
    // Each return wipes the content buffer first; a new early return has to do the same.
    content.wipe();
    return info;
  }

  for (const tr::SecurityInfo& element : infos) {
    // The first decode exposes only the generic shape of an element. Its protocol selects the
    // concrete type, and the encoded bytes feed that second decode. The predicates accept disjoint
    // identifiers, so the order of the branches does not matter, and an unknown protocol falls
    // through without effect.
    const std::string bytes = encoded(element);
    const std::string protocol = dotted(element.protocol);
    if (isPaceInfoProtocol(protocol)) {
      tr::PACEInfo decoded;
      if (!decodeAs(decoded, bytes)) continue;
      pace.push_back({protocol, crypto::int32FromAsnInt(decoded.version), optionalInt(decoded.parameterId, 0)});
    } else if (isPaceDomainParameterInfoProtocol(protocol)) {
      tr::PACEDomainParameterInfo decoded;
      if (!decodeAs(decoded, bytes)) continue;
      std::optional<StandardDomainParameterRef> domain = standardizedDomain(decoded.domainParameter);
      if (!domain) continue;
      const int32_t parameterId = optionalInt(decoded.parameterId, 0);
      paceDomains.emplace(protocol, DomainByProtocol{std::move(*domain), parameterId});
    } else if (isPasswordInfoProtocol(protocol)) {
      tr::PasswordInfo decoded;
      if (!decodeAs(decoded, bytes)) continue;
      PasswordEntry entry = passwordEntry(decoded);
      // emplace leaves an existing key alone, so a repeated PasswordInfo of the same type is
      // ignored.
      info.passwords.emplace(passwordTypeFromProtocol(protocol), std::move(entry));
    } else if (isChipAuthenticationInfoProtocol(protocol)) {
      tr::ChipAuthenticationInfo decoded;
      if (!decodeAs(decoded, bytes)) continue;
      info.chipAuthentications.push_back(
          {protocol, crypto::int32FromAsnInt(decoded.version), optionalInt(decoded.keyId, -1)});
    } else if (isChipAuthenticationDomainParameterInfoProtocol(protocol)) {
      tr::ChipAuthenticationDomainParameterInfo decoded;
      if (!decodeAs(decoded, bytes)) continue;
      std::optional<StandardDomainParameterRef> domain = standardizedDomain(decoded.domainParameter);
      if (!domain) continue;
      info.chipAuthenticationDomains.push_back({protocol, std::move(*domain), optionalInt(decoded.keyId, -1)});
    } else if (isChipAuthenticationPublicKeyInfoProtocol(protocol)) {
      tr::ChipAuthenticationPublicKeyInfo decoded;
      if (!decodeAs(decoded, bytes)) continue;
      std::optional<ChipAuthenticationKeyEntry> key = chipAuthenticationKey(decoded);
      if (key) info.chipAuthenticationKeys.push_back(std::move(*key));
    } else if (isTerminalAuthenticationInfoProtocol(protocol)) {
      tr::TerminalAuthenticationInfo decoded;
      if (decodeAs(decoded, bytes)) info.hasTerminalAuthentication = true;
    } else if (isCardInfoProtocol(protocol)) {
      tr::CardInfo decoded;
      if (decodeAs(decoded, bytes)) info.cardInfoUrl = static_cast<const std::string&>(decoded.urlCardInfo);
    } else if (isPrivilegedTerminalInfoProtocol(protocol)) {
      tr::PrivilegedTerminalInfo decoded;
      (void)decodeAs(decoded, bytes);
    }
  }

  info.paceProtocols = std::move(pace);
  // Runs after the loop because the infos may come in any order. If no ChipAuthenticationInfo was
  // kept, each key yields an entry with version 0, whose protocol is the public-key identifier and
  // not one that isChipAuthenticationInfoProtocol accepts.
  if (info.chipAuthentications.empty()) {
    for (const ChipAuthenticationKeyEntry& key : info.chipAuthenticationKeys)
      info.chipAuthentications.push_back({key.protocol, 0, key.keyId});
  }
  content.wipe();
  return info;
}

}  // namespace scframework::pace
