// SELECT, READ BINARY of a whole file, UPDATE BINARY in chunks, CREATE FILE and DELETE FILE.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/pcsc/winscard.h"
#include "scframework/card/iso7816card.h"
#include "scframework/iso7816/commandbuilders.h"
#include "scframework/iso7816/filecontrol.h"
#include "scframework/iso7816/securitybuilders.h"

namespace scframework::card {

namespace {

constexpr int kNoResponseData = 0x0C;
constexpr std::uint16_t kMasterFile = 0x3F00;
// Secure messaging needs room in a short command for its wrapping.
constexpr std::size_t kSecureMessagingChunk = 220;

// A name takes precedence over a path, and a path over the file identifier. The method is not used
// when selecting by name, so callers may leave it unset there.
std::unique_ptr<iso7816::CommandApdu> buildSelect(int method, std::uint16_t fileId, const iso7816::OctetString* name,
                                                  const iso7816::OctetString* path, int responseType) {
  iso7816::SelectCApduBuilder builder;
  builder.setResponseType(responseType);
  if (name != nullptr) builder.selectByName(*name);
  else if (path != nullptr) builder.setSelectionMethod(method).selectByPath(*path);
  else builder.setSelectionMethod(method).selectByFid(fileId);
  return builder.build();
}

// Nothing for an offset that P1-P2 cannot carry.
std::unique_ptr<iso7816::CommandApdu> buildReadBinary(std::size_t offset, std::size_t ne) {
  if (offset > 0xFFFF) return nullptr;
  iso7816::ReadBinaryCApduBuilder builder;
  builder.setOffset(static_cast<int>(offset));
  // A larger request is cut to kMaxNe, so the answer may be shorter than the caller's chunk.
  builder.setNe(std::min<std::size_t>(ne, iso7816::kMaxNe));
  return builder.build();
}

// The old size is noted before the buffer grows, since it is where the new bytes go: 256 bytes
// read plus 100 new ones are copied to offset 256 and give 356.
void append(core::ByteBuffer& content, const core::ByteBuffer& data) {
  if (data.empty()) return;
  const std::size_t at = content.size();
  content.resize(at + data.size(), true);
  std::memcpy(content.data() + at, data.data(), data.size());
}

// An expected size of -1 is larger than any length.
bool reached(std::size_t length, int expectedSize) {
  return expectedSize >= 0 && length >= static_cast<std::size_t>(expectedSize);
}

}  // namespace

// Accepts null so that callers can pass the result of a builder unchecked. Transport failures of
// every kind become GeneralError here; callers that must tell secure messaging failures apart use
// send themselves.
CardResult Iso7816Card::sendMapped(const iso7816::CommandApdu* command, bool inTransaction) {
  if (command == nullptr) return CardResult::GeneralError;
  const Exchange exchange = send(*command, inTransaction);
  if (!exchange.answered()) return CardResult::GeneralError;
  return mapStatusWord(exchange.sw());
}

// Asks for no response data. The flag decides whether a secure messaging failure in the transport
// keeps its own result or is folded into GeneralError.
CardResult Iso7816Card::select(const SelectTarget& target, bool secureMessagingFailures) {
  const auto command = buildSelect(target.method, target.fileId, target.name, target.path, kNoResponseData);
  if (!command) return CardResult::GeneralError;
  const Exchange exchange = send(*command);
  if (exchange.transport != 0)
    return secureMessagingFailures ? secureMessagingOrGeneral(exchange.transport) : CardResult::GeneralError;
  if (!exchange.response) return CardResult::GeneralError;
  return mapStatusWord(exchange.sw());
}

// Success does not promise an FCP: the card may answer 9000 without data, or the fallback may have
// made a plain selection. In both cases fcp is empty, and callers have to check it.
CardResult Iso7816Card::selectWithFcp(const SelectTarget& target, core::ByteBuffer& fcp) {
  fcp.resize(0, false);
  const int option = selectResponseOption();
  const auto command = buildSelect(target.method, target.fileId, target.name, target.path, option);
  if (!command) return CardResult::GeneralError;
  const Exchange exchange = send(*command);
  if (!exchange.answered()) return CardResult::GeneralError;
  const std::uint16_t sw = exchange.sw();
  if (sw == 0x9000) {
    if (exchange.response->hasData()) fcp = exchange.response->getData();
    return CardResult::Success;
  }
  // A card that cannot return the FCP is asked for the plain selection once.
  if (sw == 0x6A86 && option != kNoResponseData) return select(target, false);
  // Status 6A86 also ends here when the option already was the one without response data, as
  // repeating the same command would gain nothing.
  return mapStatusWord(sw);
}

CardResult Iso7816Card::selectApplication(const iso7816::Aid& aid) { return select({.name = &aid}, true); }

CardResult Iso7816Card::selectMasterFile() { return select({.fileId = kMasterFile}, false); }

CardResult Iso7816Card::selectPathWithFcp(const iso7816::Path& path, core::ByteBuffer& fcp) {
  return selectWithFcp({.method = 0x08, .path = &path}, fcp);
}

CardResult Iso7816Card::selectPath(const iso7816::Path& path) { return select({.method = 0x08, .path = &path}, true); }

// Methods 01 and 02 search below the current DF, so the result depends on what was selected
// before; a path selection with method 08 starts at the master file instead.
CardResult Iso7816Card::selectDedicatedFile(std::uint16_t fileId) {
  return select({.method = 0x01, .fileId = fileId}, true);
}

CardResult Iso7816Card::selectFileWithFcp(std::uint16_t fileId, core::ByteBuffer& fcp) {
  return selectWithFcp({.method = 0x02, .fileId = fileId}, fcp);
}

CardResult Iso7816Card::selectFile(std::uint16_t fileId) { return select({.method = 0x02, .fileId = fileId}, true); }

// The value 04 requests the FCP. readFile compares against it and takes the size from the FCP only
// while this option is in use.
std::uint8_t Iso7816Card::selectResponseOption() { return 0x04; }

// An expectedSize of -1 means unknown. The FCP is then asked for the size; if it is absent or does
// not parse, the size stays -1 and readBinary finds the end from the card's answers.
CardResult Iso7816Card::readFile(std::uint16_t fileId, core::ByteBuffer& content, int expectedSize) {
  content.resize(0, false);
  CardResult selection;
  if (expectedSize == -1 && selectResponseOption() == 0x04) {
    core::ByteBuffer fcp;
    selection = selectFileWithFcp(fileId, fcp);
    if (selection == CardResult::Success && !fcp.empty()) {
      if (const auto parsed = iso7816::parseFcp(fcp)) expectedSize = parsed->getFileSize();
    }
  } else {
    selection = selectFile(fileId);
  }
  if (selection == CardResult::Success) return readBinary(content, expectedSize);
  // Refusals during selection are reported the same way as refusals during reading, so the caller
  // sees one result for a protected file.
  if (selection == CardResult::ConditionsNotSatisfied || selection == CardResult::SecurityIssue)
    return CardResult::AccessDenied;
  return selection;
}

// The bytes are gathered in a local buffer and handed over only at the end, so output is empty
// after any failure, even when part of the file was read.
CardResult Iso7816Card::readBinary(core::ByteBuffer& output, int expectedSize) {
  output.resize(0, false);
  const std::size_t shortLength = maxShortResponseLength(), extendedLength = maxExtendedResponseLength();
  std::size_t chunk = shortLength;
  // The longer chunk is used only over T=1 and only when the file may not fit a short answer. A
  // known size of 100 stays with short reads; an unknown size tries the extended one.
  if (extendedLengthSupported() && m_connection != nullptr && m_connection->getProtocol(true) == SCARD_PROTOCOL_T1 &&
      (expectedSize == -1 || expectedSize > 256 || static_cast<std::size_t>(expectedSize) > shortLength))
    chunk = extendedLength;

  const auto command = buildReadBinary(0, chunk);
  if (!command) return CardResult::GeneralError;
  const Exchange exchange = send(*command);
  if (exchange.transport != 0) return secureMessagingOrGeneral(exchange.transport);
  if (!exchange.response) return CardResult::GeneralError;
  core::ByteBuffer content;
  switch (exchange.sw()) {
    case 0x9000:
      content = exchange.response->getData();
      break;
    case 0x6282:  // end of file reached
      content = exchange.response->getData();
      // The bytes received become the expected size, which makes the completeness test below true
      // even for an empty file and avoids another read.
      expectedSize = static_cast<int>(content.size());
      break;
    case 0x6700:
      // If the length was already the short one, there is nothing smaller to fall back to.
      if (chunk <= shortLength) return CardResult::GeneralError;
      chunk = shortLength;  // the card takes no extended Le: read on with short ones
      break;
    case 0x6A82:
      return CardResult::NotFound;
    case 0x6982:
    case 0x6985:
      return CardResult::AccessDenied;
    default:
      return CardResult::GeneralError;
  }

  // With an unknown size, an answer of 180 bytes against a short length of 256 is taken as the
  // whole file. Empty content never counts as complete in that case, so after 6700 the reading
  // starts again at offset 0.
  const bool complete = (expectedSize == -1 && !content.empty() && content.size() < shortLength) ||
                        reached(content.size(), expectedSize);
  if (!complete) {
    const CardResult rest = readRemainingBinary(content, expectedSize, chunk, shortLength);
    if (rest != CardResult::Success) return rest;
  }
  output.moveAssign(std::move(content));
  return CardResult::Success;
}

// Continues at the offset given by the bytes already in content. For an expected 600 with 256
// present and chunks of 256, it reads at 256 and at 512, where 88 bytes complete the file. Success
// can also come with fewer bytes than expected, when the card signals the end earlier.
CardResult Iso7816Card::readRemainingBinary(core::ByteBuffer& content, int expectedSize, std::size_t chunkLength,
                                            std::size_t shortLength) {
  // After a rejected extended read this is 0, so the first chunk that follows cannot look shorter
  // than its predecessor.
  std::size_t previous = content.size();
  std::uint16_t lastSw = 0x9000;
  for (;;) {
    // A status that no branch below handles comes round to this test and ends the read as a
    // failure.
    if (lastSw != 0x9000) return CardResult::GeneralError;
    if (reached(content.size(), expectedSize)) return CardResult::Success;
    // A card that keeps answering full chunks ends here: the offset outgrows READ BINARY.
    const auto command = buildReadBinary(content.size(), chunkLength);
    if (!command) return CardResult::GeneralError;
    Exchange exchange = send(*command);
    if (!exchange.answered()) return CardResult::GeneralError;
    // With 6Cxx the card names the exact length, and 6C00 stands for 256. The same offset is asked
    // for once more; a second 6Cxx is not followed and fails at the top of the loop.
    if (exchange.response->getSw1() == 0x6C) {
      const std::uint8_t sw2 = exchange.response->getSw2();
      const auto resend = buildReadBinary(content.size(), sw2 == 0 ? 256 : sw2);
      if (!resend) return CardResult::GeneralError;
      exchange = send(*resend);
      if (!exchange.answered()) return CardResult::GeneralError;
    }
    lastSw = exchange.sw();
    const core::ByteBuffer data = exchange.response->getData();
    if (lastSw == 0x9000) {
      if (data.empty()) return CardResult::Success;
      append(content, data);
      // This applies when content was empty at the start: a first answer below the short length is
      // then the whole file.
      if (expectedSize == -1 && content.size() < shortLength) return CardResult::Success;
      if (data.size() < previous) return CardResult::Success;  // a shorter chunk ends the file
      previous = data.size();
      continue;
    }
    if (lastSw == 0x6282) {
      append(content, data);
      return CardResult::Success;
    }
    // A file of exactly 512 bytes and unknown size can end this way: two full chunks leave the end
    // open, and the next offset lies behind the file.
    if (lastSw == 0x6B00) return CardResult::Success;  // offset beyond the end
  }
}

CardResult Iso7816Card::updateBinary(const core::ByteBuffer& content) {
  if (content.empty()) return CardResult::Success;
  std::size_t chunk = maxCommandDataLength();
  // Plain short commands carry up to 255 bytes; with secure messaging active the chunk shrinks, so
  // 500 bytes go out as 220, 220 and 60.
  if (!extendedLengthSupported() && chunk == 255 && m_connection != nullptr && m_connection->isSecureMessagingActive())
    chunk = kSecureMessagingChunk;
  // A chunk of zero would never advance the offset in the loop below.
  if (chunk == 0) return CardResult::GeneralError;

  // Every chunk is built before the first is sent: a file is not written in part because a
  // later chunk cannot be addressed.
  std::vector<std::unique_ptr<iso7816::CommandApdu>> commands;
  for (std::size_t offset = 0; offset < content.size(); offset += chunk) {
    if (offset > 0xFFFF) return CardResult::GeneralError;
    iso7816::UpdateBinaryCApduBuilder builder;
    builder.setOffset(static_cast<int>(offset));
    builder.setData(content.data() + offset, std::min(chunk, content.size() - offset));
    auto command = builder.build();
    if (!command) return CardResult::GeneralError;
    commands.push_back(std::move(command));
  }
  // Chunks go out in ascending order, and the first failure stops the loop. Chunks sent before it
  // stay written, as nothing here restores the old content.
  for (const auto& command : commands) {
    const Exchange exchange = send(*command);
    if (!exchange.answered()) return CardResult::GeneralError;
    if (exchange.sw() != 0x9000) return mapStatusWord(exchange.sw());
  }
  return CardResult::Success;
}

// The path and identifier take no part in the command: only fcp describes the new file, and the
// right directory must already be selected.
CardResult Iso7816Card::createFile(const iso7816::Path&, std::uint16_t, const core::ByteBuffer& fcp) {
  const auto command = iso7816::CreateFileCApduBuilder(fcp).build();
  const Exchange exchange = send(*command);
  if (!exchange.answered()) return CardResult::GeneralError;
  return mapOperationStatus(exchange.sw());
}

CardResult Iso7816Card::createDirectory(const iso7816::Path&, const core::ByteBuffer& fcp) {
  return sendMapped(iso7816::CreateFileCApduBuilder(fcp).build().get());
}

// The identifier is ignored and the command is built without it, so the file to delete must be the
// one currently selected.
CardResult Iso7816Card::deleteFile(std::uint16_t) {
  const iso7816::DeleteFileCApdu command;
  return sendMapped(&command);
}

// Differs from deleteFile only in telling send not to run the command in a transaction.
CardResult Iso7816Card::deleteFileOutsideTransaction(std::uint16_t) {
  const iso7816::DeleteFileCApdu command;
  return sendMapped(&command, false);
}

}  // namespace scframework::card
