// The PC/SC reader's handling of a card's answers: 6Cxx repeats, 61xx GET RESPONSE collection,
// ENVELOPE chains on T=0, retries on short buffers, over the scripted PC/SC backend.
//
// Input: a flags byte (bit 0: T=0; bit 1: Ne 65536), CLA INS P1 P2, Nc (2 bytes, at most 700),
// Ne (2 bytes), then the card's answers, each a control byte (low 3 bits: how the call ends;
// bit 3: the reader reports a length of its own, 2 bytes), a length (2 bytes, at most 1100) and
// that many bytes.
#include "scframework/iso7816/scardreader.h"

#include "fuzz/fuzzsupport.h"
#include "platform/pcsc/scriptedbackend.h"
#include "platform/winerror.h"

using platform::pcsc::ScardAnswer;
using platform::pcsc::ScardFunction;
using platform::pcsc::ScopedScardBackend;
using platform::pcsc::ScriptedReader;
using platform::pcsc::ScriptedScardBackend;
namespace iso = scframework::iso7816;

namespace {

LONG resultOf(uint8_t control) {
  switch (control & 7) {
    case 5: return ERROR_INSUFFICIENT_BUFFER;
    case 6: return ERROR_IO_DEVICE;
    case 7: return static_cast<LONG>(SCARD_W_RESET_CARD);
    default: return SCARD_S_SUCCESS;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t flags = in.byte();
  iso::CommandApduBuffer command;
  command.setCla(in.byte());
  command.setIns(in.byte());
  command.setP1(in.byte());
  command.setP2(in.byte());
  command.resizeData(in.word() % 701);
  command.setNe((flags & 2) ? 65536 : in.word());

  // Everything starts afresh: a backend of this input only, installed for its lifetime.
  ScriptedScardBackend pcsc;
  ScopedScardBackend installed(pcsc);
  ScriptedReader card(u"Fuzz Reader 0");
  card.protocol = (flags & 1) ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
  card.atr = {0x3B, 0x02, 0x14, 0x50};
  const SCARDHANDLE handle = pcsc.connectHandle(pcsc.addReader(card));
  std::size_t answers = 0;
  while (!in.empty()) {
    const uint8_t control = in.byte();
    ScardAnswer answer;
    answer.result = resultOf(control);
    if (control & 8) answer.length = in.word();
    answer.data = in.take(in.word() % 1101);
    pcsc.script(ScardFunction::Transmit, std::move(answer));
    ++answers;
  }

  iso::SCardReader reader(pcsc.openContext(), handle, nullptr, 1, true);
  const int depth = pcsc.transactionDepth(handle);
  std::unique_ptr<iso::ResponseApdu> response;
  const DWORD result = reader.transmit(command, response, false);
  if (result == 0 && response) response->getData();
  fuzz::check(pcsc.transactionDepth(handle) == depth, "a transaction was left open");
  // Once the script is used up the card answers 6D00, which ends every loop of the reader.
  fuzz::check(pcsc.callCount(ScardFunction::Transmit) <= answers + 2, "the card kept the reader exchanging");
  return 0;
}
