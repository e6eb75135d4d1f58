// The reader's session record kept in memory for tests of the secure-messaging layers, replaced
// whole as the shared cache does it.
#pragma once

#include <utility>
#include <vector>

#include "scframework/iso7816/smisoencapsulationlayer.h"

namespace scframework::iso7816::testing {

struct MemorySessionStore {
  SmSessionStore store() {
    return {[this](SmSessionRecord& out) {
              out = record;
              return true;
            },
            [this](const SmSessionRecord* expected, const SmSessionRecord& next) {
              if (expected != nullptr && !SmSharedSession::sameRecord(*expected, record)) return SmReplace::kDiffers;
              record = next;
              written.push_back(next);
              return SmReplace::kReplaced;
            }};
  }
  // The layer runs the stored record's session from the record's state on.
  void share(SmIsoEncapsulationLayer& layer) {
    layer.setSessionStore(store());
    layer.sharedSession().adopt(record);
  }
  // A record of some keys, open at the counter.
  static SmSessionRecord named(SmBytes counter) {
    SmSessionRecord out;
    out.cipherKind = 2;
    out.cipherKey = SmBytes(std::vector<unsigned char>(16, 0x11));
    out.macKind = 15;
    out.macKey = SmBytes(std::vector<unsigned char>(16, 0x22));
    out.open = true;
    out.counter = std::move(counter);
    return out;
  }

  SmSessionRecord record;
  std::vector<SmSessionRecord> written;
};

}  // namespace scframework::iso7816::testing
