/*
 * Prepares what PACE needs before its first protocol command: which announced variant to run,
 * which password types to try, and the password octets to feed the key derivation. The stack first
 * picks a variant and a type order from the parsed card data, then encodes the password it found
 * according to its type. The functions keep no state between calls. A password that does not fit
 * its encoding rule is mostly handed back unchanged rather than reported, so callers cannot tell
 * from the result that encoding was skipped.
 */
#include "scframework/pace/pacepasswords.h"

#include <cstring>
#include <string>

#include "scframework/pace/mrzrecord.h"

namespace scframework::pace {

namespace {

using Bytes = core::IntBuffer<unsigned char>;

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Empty text counts as all digits, so an empty password passes this test and the length bounds
// decide about it.
bool allDigits(const Bytes& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!isDigit(text[i])) return false;
  return true;
}

// Rounds up to the next multiple: with a multiple of 8, 6 bytes become 8 and 8 stay 8. Empty input
// stays empty, since zero is already a multiple.
void padTo(Bytes& bytes, std::size_t multiple, unsigned char pad) {
  if (multiple == 0) return;
  const std::size_t used = bytes.size();
  const std::size_t wanted = (used + multiple - 1) / multiple * multiple;
  if (wanted == used) return;
  bytes.resize(wanted, true);
  for (std::size_t i = used; i < wanted; ++i) bytes[i] = pad;
}

void wipe(std::string& text) {
  // The characters are overwritten before clear, which only drops the length and would leave them
  // in memory.
  core::secureZero(text.data(), text.size());
  text.clear();
}

}  // namespace

std::optional<PaceProtocolInfo> findPaceInfoById(const CardAccessInfo& info, int32_t parameterId) {
  for (const PaceProtocolInfo& entry : info.paceProtocols)
    if (entry.parameterId == parameterId) return entry;
  return std::nullopt;
}

std::optional<PaceInfoRecord> choosePaceInfo(const CardAccessInfo& info, int32_t domainParameterId) {
  if (info.paceProtocols.empty()) return std::nullopt;
  std::optional<PaceProtocolInfo> chosen;
  if (domainParameterId != kAnyDomainParameter) chosen = findPaceInfoById(info, domainParameterId);
  if (!chosen) chosen = info.paceProtocols.front();
  PaceInfoRecord record;
  record.protocol = chosen->protocol;
  record.version = chosen->version;
  record.parameterId = chosen->parameterId;
  return record;
}

// With several entries, types outside the list are dropped: a card listing 3 and 4 gives just 3,
// and one listing only unknown types gives an empty order.
std::vector<int32_t> passwordOrder(const CardAccessInfo& info) {
  if (info.passwords.size() == 1) return {info.passwords.begin()->first};
  std::vector<int32_t> order;
  for (int32_t type : {2, 1, 3})
    if (info.passwords.count(type) != 0) order.push_back(type);
  return order;
}

Bytes packDigits(const Bytes& text, bool onePerByte) {
  if (!allDigits(text)) return text;
  Bytes out(onePerByte ? text.size() : (text.size() + 1) / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char digit = static_cast<unsigned char>(text[i] - '0');
    if (onePerByte) {
      out[i] = digit;
    } else if (i % 2 == 0) {
      // The low nibble starts as F and is replaced if another digit follows, so "12345" becomes 12
      // 34 5F.
      out[i / 2] = static_cast<unsigned char>(digit << 4 | 0x0F);
    } else {
      out[i / 2] = static_cast<unsigned char>((out[i / 2] & 0xF0) | digit);
    }
  }
  return out;
}

Bytes encodePasswordByType(const Bytes& password, int pwdType, uint8_t minLength, uint8_t maxLength,
                           uint8_t storedLength, uint8_t padChar) {
  // The bounds apply to the password as entered, before packing or padding changes its size.
  if (password.size() < minLength || password.size() > maxLength) return password;
  Bytes out;
  switch (pwdType) {
    // A non-digit makes packDigits return the text itself, which is still padded below, whereas
    // types 1 and 4 return it unpadded.
    case 0: out = packDigits(password, false); break;
    case 1:
      if (!allDigits(password)) return password;
      out = password;
      break;
    case 2: out = password; break;
    case 3: out = packDigits(password, true); break;
    case 4: {
      if (!allDigits(password)) return password;
      const Bytes digits = packDigits(password, true);
      out.resize(1 + digits.size(), false);
      // The count fits in one byte because maxLength, itself a byte, has already limited the
      // password.
      out[0] = static_cast<unsigned char>(digits.size());
      if (!digits.empty()) std::memcpy(out.data() + 1, digits.data(), digits.size());
      // The length byte counts towards the multiple: "1234" with storedLength 8 becomes 04 01 02
      // 03 04 FF FF FF.
      padTo(out, storedLength, 0xFF);
      return out;
    }
    default: return password;
  }
  padTo(out, storedLength, padChar);
  return out;
}

Bytes encodePacePassword(int passwordType, const Bytes& password, const CardAccessInfo& info) {
  const auto entry = info.passwords.find(passwordType);
  if (entry == info.passwords.end()) return password;
  const PasswordEntry& rule = entry->second;
  // An absent bound (-1) sets no limit: no minimum, a maximum of 255, no padding.
  const auto bound = [](int32_t value, uint8_t absent) {
    return value < 0 ? absent : static_cast<uint8_t>(value);
  };
  return encodePasswordByType(password, rule.passwordType, bound(rule.minLength, 0), bound(rule.maxLength, 255),
                              bound(rule.storedLength, 0), rule.padChar);
}

// On failure password is left untouched. The text copy and the parsed fields hold personal data
// that forms the key, so they are wiped on both outcomes.
bool mrzPassword(const Bytes& zone, Bytes& password) {
  std::string text(reinterpret_cast<const char*>(zone.data()), zone.size());
  icao::MrzRecord record;
  const bool parsed = icao::parseMrz(record, text.c_str());
  wipe(text);
  if (parsed) {
    std::string key = icao::mrzKey(record);
    password = Bytes(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    wipe(key);
  }
  for (std::string* field : {&record.documentNumber, &record.dateOfBirth, &record.dateOfExpiry, &record.optionalData,
                             &record.primaryIdentifier, &record.secondaryIdentifier})
    wipe(*field);
  return parsed;
}

}  // namespace scframework::pace
