// GET DATA and PUT DATA of data objects, the version objects and the card production
// life-cycle data.
#include <cstring>

#include "platform/winerror.h"
#include "scframework/card/iso7816card.h"
#include "scframework/iso7816/commandbuilders.h"

namespace scframework::card {

namespace {

constexpr std::uint16_t kTagVersion = 0xDF66;
constexpr std::uint16_t kTagInternalVersion = 0xDF67;
constexpr std::uint16_t kTagCplc = 0x9F7F;
constexpr std::uint8_t kClaProprietary = 0x80;
// This is the whole expected answer, so 45 bytes less the 3 of the header leave 42 for the caller.
constexpr std::uint64_t kCplcLength = 45;
// The tag and length in front of the life-cycle data.
constexpr std::size_t kCplcHeader = 3;
// P1-P2 of the odd GET DATA / PUT DATA: the current DF.
constexpr std::uint16_t kCurrentDf = 0x3FFF;

std::unique_ptr<iso7816::CommandApdu> buildGetData(std::uint8_t cla, std::uint32_t tag, std::uint64_t ne) {
  iso7816::GetDataCApduBuilder builder;
  builder.setBerTag(iso7816::BerTag(tag));
  builder.setCla(cla).setNe(ne);
  return builder.build();
}

// Each part is copied only when it has bytes, because memcpy needs valid pointers even for a
// length of zero. The second part starts right behind the first.
core::ByteBuffer concat(const core::ByteBuffer& a, const core::ByteBuffer& b) {
  core::ByteBuffer out(a.size() + b.size());
  if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
  return out;
}

iso7816::TagList tagList(std::uint32_t tag) { return iso7816::TagList(iso7816::dataElementToBytes(iso7816::BerTag(tag))); }

}  // namespace

// The flag delivered is needed beside the result, because Success alone does not prove that there
// is data: status 6200 also maps to Success, yet data is filled only on 9000. Callers must test
// the flag before they use data.
CardResult Iso7816Card::readVersionObject(std::uint16_t tag, core::ByteBuffer& data, bool& delivered) {
  delivered = false;
  const Exchange exchange = send(*buildGetData(0x00, tag, 256));
  if (exchange.transport != 0) {
    // A security violation reported by the transport is singled out as a secure messaging failure;
    // other transport codes go through the general translation.
    return exchange.transport == static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION) ? CardResult::SecureMessagingError
                                                                                 : fromCode(exchange.transport);
  }
  if (!exchange.response) return CardResult::GeneralError;
  if (exchange.sw() != 0x9000) return mapStatusWord(exchange.sw());
  data = exchange.response->getData();
  delivered = true;
  return CardResult::Success;
}

CardResult Iso7816Card::getAppletVersion(std::uint32_t& version) {
  version = 0;
  core::ByteBuffer data;
  bool delivered = false;
  const CardResult result = readVersionObject(kTagVersion, data, delivered);
  // Without delivered data the mapped result is passed on and version keeps the 0 set above.
  if (!delivered) return result;
  return parseAppletVersion(std::move(data), version);
}

CardResult Iso7816Card::parseAppletVersion(core::ByteBuffer response, std::uint32_t& version) {
  const std::size_t n = response.size();
  if (n < 11 || !(n == 13 || response[0] == 0xDF || response[1] == 0x66)) return CardResult::GeneralError;
  // The length check above makes index 10 valid. Bytes 7 to 10 are read most significant first, so
  // 01 02 03 04 gives 0x01020304. The casts come before the shifts so that a byte of 0x80 or more
  // is not shifted into the sign bit of an int.
  version = (static_cast<std::uint32_t>(response[7]) << 24) | (static_cast<std::uint32_t>(response[8]) << 16) |
            (static_cast<std::uint32_t>(response[9]) << 8) | response[10];
  return CardResult::Success;
}

CardResult Iso7816Card::getCommercialVersion(core::ByteBuffer& version) {
  bool delivered = false;
  core::ByteBuffer data;
  const CardResult result = readVersionObject(kTagVersion, data, delivered);
  // The caller's buffer is replaced only by delivered data; after a failure it still holds what it
  // held before.
  if (delivered) version.moveAssign(std::move(data));
  return result;
}

CardResult Iso7816Card::getInternalVersion(core::ByteBuffer& version) {
  bool delivered = false;
  core::ByteBuffer data;
  const CardResult result = readVersionObject(kTagInternalVersion, data, delivered);
  if (delivered) version.moveAssign(std::move(data));
  return result;
}

CardResult Iso7816Card::getCardIdentificationData(core::ByteBuffer& output) {
  if (m_connection == nullptr) return CardResult::SecureMessagingError;
  const Exchange exchange = send(*buildGetData(kClaProprietary, kTagCplc, kCplcLength));
  if (!exchange.answered()) return CardResult::SecureMessagingError;
  const std::uint16_t sw = exchange.sw();
  // The answer must be longer than its three header bytes, so that the subtraction below leaves at
  // least one byte to copy.
  if (sw == 0x9000 && exchange.response->getDataLength() > kCplcHeader) {
    const core::ByteBuffer data = exchange.response->getData();
    output.assign(data.data() + kCplcHeader, data.size() - kCplcHeader);
    return CardResult::Success;
  }
  // Success only with 9000 and the data: no other answer leaves earlier bytes looking fresh.
  const CardResult result = sw == 0x9000 ? CardResult::GeneralError : mapStatusWord(sw);
  // An error status returns here with output untouched. What passes on is 9000 with three bytes or
  // fewer, and 6200, which maps to Success without being 9000; both empty output and count as a
  // failure.
  if (result != CardResult::Success && sw != 0x9000) return result;
  output.resize(0, false);
  return CardResult::GeneralError;
}

// The value is emptied before anything can fail, so bytes from an earlier call never outlive a
// failed read.
CardResult Iso7816Card::getData(std::uint32_t tag, core::ByteBuffer& value, bool evenInstruction) {
  value.resize(0, false);
  if (m_connection == nullptr) return CardResult::GeneralError;
  std::unique_ptr<iso7816::CommandApdu> command;
  if (evenInstruction) {
    command = buildGetData(0x00, tag, 256);
  } else {
    // The odd form addresses the current DF and names the wanted object in a tag list instead of
    // passing the tag to the builder directly.
    iso7816::GetDataCApduBuilder builder;
    builder.setFileIdentifier(kCurrentDf);
    builder.setTagList(tagList(tag));
    command = builder.build();
  }
  const Exchange exchange = send(*command);
  if (!exchange.answered()) return CardResult::GeneralError;
  // Data count only with 9000 or a warning: an error answer is a failed read, whatever it carries.
  const std::uint16_t sw = exchange.sw();
  // A 62xx warning counts only when data came with it. Without data it goes to mapStatusWord,
  // where 6283 becomes FileDeactivated and 6200 becomes Success with an empty value.
  if (sw == 0x9000 || ((sw >> 8) == 0x62 && exchange.response->hasData())) {
    value = exchange.response->getData();
    return CardResult::Success;
  }
  return mapStatusWord(sw);
}

CardResult Iso7816Card::putData(std::uint32_t tag, const core::ByteBuffer& value, bool evenInstruction,
                                bool wholeObject) {
  if (m_connection == nullptr) return CardResult::GeneralError;
  // A command that could not be built arrives as null, which sendMapped turns into GeneralError.
  // The temporary owner lives until the end of the full expression, so the raw pointer stays valid
  // during the call.
  return sendMapped(buildPutData(tag, value, evenInstruction, wholeObject).get());
}

// The parameter wholeObject matters only for the odd instruction; the even one always sends the
// tag and the bare value.
std::unique_ptr<iso7816::CommandApdu> Iso7816Card::buildPutData(std::uint32_t tag, const core::ByteBuffer& value,
                                                                bool evenInstruction, bool wholeObject) {
  iso7816::PutDataCApduBuilder builder;
  if (evenInstruction) {
    builder.setBerTag(iso7816::BerTag(tag));
    builder.setDataBytes(value.data(), value.size());
  } else {
    builder.setFileIdentifier(kCurrentDf);
    if (wholeObject) {
      // The value is wrapped in its own tag here, so the data field is one complete data object.
      builder.setData(iso7816::dataElementToBytes(iso7816::ImplicitOctetString(iso7816::BerTag(tag), value.data(), value.size())));
    } else {
      // Here the tag travels in a tag list and the value follows in a separate discretionary data
      // object. The order matters, as the list names the object that the value belongs to.
      builder.setData(concat(iso7816::dataElementToBytes(tagList(tag)),
                             iso7816::dataElementToBytes(iso7816::DiscretionaryDo(value.data(), value.size()))));
    }
  }
  return builder.build();
}

}  // namespace scframework::card
