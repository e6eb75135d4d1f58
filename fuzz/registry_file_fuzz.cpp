// The .reg text file that holds HKEY_LOCAL_MACHINE: parsed, written and parsed again.
#include "platform/registry.h"

#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::RegistryKey root;
  std::string reason;
  if (!platform::parseRegText(fuzz::text(data, size), root, &reason)) {
    // The parser gets root itself, so a refusal halfway through must not leave the keys read up to
    // then.
    fuzz::check(root.values.empty() && root.subKeys.empty(), "a refused file leaves keys");
    return 0;
  }
  const std::string written = platform::formatRegText(root);
  platform::RegistryKey again;
  fuzz::check(platform::parseRegText(written, again, &reason), "a written file does not parse");
  fuzz::check(again == root, "a written file reads back differently");
  // The second text is compared with the first written one, not with the input, whose layout the
  // writer need not keep.
  fuzz::check(platform::formatRegText(again) == written, "a file writes differently the second time");
  return 0;
}
