// Answers to reset as a reader reports them.
#include "scframework/iso7816/atr.h"

#include "fuzz/fuzzsupport.h"

using scframework::iso7816::Atr;

// Parsing must succeed whatever the input, so a null result counts as a failure; that check comes
// first because the later ones dereference the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<Atr> atr = Atr::parse(data, size);
  fuzz::check(atr != nullptr, "parse failed");
  fuzz::check(atr->getBytes().size() == size, "the ATR's bytes are not the input");
  const auto historical = atr->getHistoricalBytes();
  fuzz::check(historical.size() == atr->getHistoricalCount(), "historical bytes and count differ");
  if (atr->getHistoricalCount() != 0) {
    fuzz::check(static_cast<size_t>(atr->getHistoricalOffset()) + atr->getHistoricalCount() <= size,
                "historical bytes beyond the ATR");
  }
  const auto capabilities = atr->getCardCapabilities();
  // Capabilities are either empty or at least two bytes shorter than the historical bytes: five
  // historical bytes allow at most three. Adding 2 on the left avoids an unsigned wrap when there
  // are fewer than two.
  fuzz::check(capabilities.size() + 2 <= historical.size() || capabilities.empty(),
              "card capabilities larger than the historical bytes allow");
  if (capabilities.size() < 3) fuzz::check(atr->announcesExtendedLength(), "no third byte, yet no extended length");
  // The leading bytes are checked before data[1] is used as a count. With a low nibble of 8 the
  // size must be 4 + 8 + 1 = 13.
  if (atr->hasContactlessForm()) {
    fuzz::check(atr->hasContactlessHead(), "contactless form without its leading bytes");
    // 3B 8n 80 01, n historical bytes, TCK: the parser finds them after the four.
    fuzz::check(size == 5u + (data[1] & 0x0F), "contactless form of another length");
    fuzz::check(atr->getHistoricalCount() == (data[1] & 0x0Fu), "contactless form, other historical bytes");
    fuzz::check(atr->getHistoricalCount() == 0 || atr->getHistoricalOffset() == 4, "contactless form, other offset");
  }
  return 0;
}
