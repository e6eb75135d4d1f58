/*
 * Hands each command to the next layer and, when a logger is present at level 4 or above, writes
 * one line before the call and one after it. The second line holds the error code, the response
 * with its status word, or a note that no response came. Result code and response go back to the
 * caller unchanged.
 */
#include "scframework/iso7816/apdulogginglayer.h"

#include "minidriver/settings/filelogger.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {

namespace {

using scframework::core::formatString;

// These instructions carry PINs or reset codes in ISO 7816-4, so their data is masked even when
// the command does not ask for it. The header and the length are still logged.
bool masksData(const scframework::iso7816::CommandApdu& command) {
  const std::uint8_t ins = command.getIns();
  return ins == 0x20 || ins == 0x21 || ins == 0x24 || ins == 0x2C || command.hidesData();
}

}  // namespace

DWORD ApduLoggingLayer::transmit(const scframework::iso7816::CommandApdu& command,
                                 std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool inTransaction) {
  // Counted before the call and regardless of logging, so failed commands are included.
  ++m_transmitted;
  const bool logging = m_logger != nullptr && m_logger->level() >= 4;
  if (logging) {
    std::u16string text = formatString(u"\tCAPDU - %02x %02x %02x %02x", command.getCla(), command.getIns(),
                                       command.getP1(), command.getP2());
    const std::size_t nc = static_cast<std::size_t>(command.getNc());
    if (nc != 0) {
      text += formatString(u" NC=%zd", nc);
      if (masksData(command)) {
        text += formatString(u" %s", u"*");
      } else {
        scframework::core::IntBuffer<unsigned char> data(nc);
        command.writeData(data.data());
        for (unsigned char b : data) text += formatString(u" %02x", b);
      }
    }
    if (command.getNe() != 0) text += formatString(u" NE=%zd", static_cast<std::size_t>(command.getNe()));
    logInfo(m_logger, u"%s", text.c_str());
  }
  const DWORD r = m_next->transmit(command, response, inTransaction);
  if (!logging) return r;
  if (r != 0) {
    logInfo(m_logger, u"Stack status 0x%08x", r);
  } else if (response) {
    // Two data bytes give "RAPDU NA=2 - 6f 00 SW=9000", and a bare status word gives "RAPDU -
    // SW=9000".
    std::u16string text = formatString(u"\tRAPDU%s", u" ");
    const std::size_t na = static_cast<std::size_t>(response->getDataLength());
    if (na != 0) {
      text += formatString(u"NA=%zd - ", na);
      if (response->isHidden()) {
        text += u"*";
      } else {
        const scframework::core::IntBuffer<unsigned char> data = response->getData();
        for (unsigned char b : data) text += formatString(u"%02x ", b);
      }
    } else {
      text += formatString(u"-%s", u" ");
    }
    text += formatString(u"SW=%04x", response->getSw());
    logInfo(m_logger, u"%s", text.c_str());
  } else {
    logInfo(m_logger, u"RAPDU - <empty>");
  }
  return r;
}

}  // namespace kelvane::minidriver
