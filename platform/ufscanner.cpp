#include "platform/ufscanner.h"

#include <stdexcept>
#include <string>

#include "platform/kitsymbols.h"

namespace platform {

namespace {
template <typename Fn>
Fn ordinal(HMODULE kit, unsigned n) {
  void* symbol = symbolByOrdinal(kit, n);
  if (symbol == nullptr) throw std::runtime_error("UFScanner.dll lacks ordinal " + std::to_string(n));
  return reinterpret_cast<Fn>(symbol);
}
}  // namespace

UfScanner::UfScanner(HMODULE kit)
    : init(ordinal<UfsStatusFn>(kit, 1)),
      update(ordinal<UfsStatusFn>(kit, 2)),
      uninit(ordinal<UfsStatusFn>(kit, 3)),
      scannerCount(ordinal<UfsCountFn>(kit, 6)),
      scannerByIndex(ordinal<UfsScannerByIndexFn>(kit, 7)),
      setTemplateType(ordinal<UfsSetTemplateTypeFn>(kit, 38)),
      setParameter(ordinal<UfsSetParameterFn>(kit, 13)),
      capture(ordinal<UfsScannerFn>(kit, 68)),
      captureSecond(ordinal<UfsScannerFn>(kit, 16)),
      extract(ordinal<UfsExtractFn>(kit, 78)),
      extractSecond(ordinal<UfsExtractFn>(kit, 20)),
      isCapturing(ordinal<UfsIsCapturingFn>(kit, 18)),
      abortCapture(ordinal<UfsScannerFn>(kit, 19)) {}

}  // namespace platform
