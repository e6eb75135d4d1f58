// Where a secure-messaging stack stores and finds the state of its channel for the reader, so
// that another process using the same reader can take the channel over.
#pragma once

#include <functional>

#include "scframework/core/intbuffer.h"

namespace scframework::iso7816 {

// Key bytes, counters and chaining values of a channel: wiped when released.
using SmBytes = core::IntBuffer<unsigned char>;

// The kinds are the key type of createCipherKey and the MAC identifier of createMac. The
// response-MAC key is used by OPACITY channels only and is empty otherwise.
constexpr int kNoSessionKeys = 8;  // the key type of a cipher without a key

// Handed each key a protocol derives; -1 means "this key is not part of the call".
using SmKeyHandler = std::function<void(int cipherKind, const SmBytes& cipherKey, int macKind, const SmBytes& macKey)>;

// All the store holds of a reader's session, read and replaced as one: which session (its keys),
// whether it is open, the counter and the chaining values. The default record holds no session.
struct SmSessionRecord {
  int cipherKind = 0;
  SmBytes cipherKey;
  int macKind = 0;
  SmBytes macKey;
  SmBytes responseMacKey;
  bool open = false;
  SmBytes counter;
  SmBytes chaining;
};

enum class SmReplace {
  kReplaced,  // the store holds the new record
  kDiffers,   // the store holds another record than the one expected, and keeps it
  kFailed,    // the store could not be read or did not take the new record
};

// The reader's record. load answers whether the store was read (what it hands back otherwise is
// not the store's). replace is a compare-and-swap under one hold of the store's lock: the stored
// record becomes next only when it is *expected in every field (any record for a null expected),
// and kReplaced comes back only when the save took.
struct SmSessionStore {
  std::function<bool(SmSessionRecord& record)> load;
  std::function<SmReplace(const SmSessionRecord* expected, const SmSessionRecord& next)> replace;

  explicit operator bool() const { return load && replace; }
};

}  // namespace scframework::iso7816
