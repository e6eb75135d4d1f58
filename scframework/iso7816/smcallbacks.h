// Where a secure-messaging stack stores and finds the keys and parameters of its channel for the
// reader, so that another process using the same reader can take the channel over.
#pragma once

#include <functional>

#include "scframework/core/intbuffer.h"

namespace scframework::iso7816 {

// Key bytes, counters and chaining values of a channel: wiped when released.
using SmBytes = core::IntBuffer<unsigned char>;

// The kinds are the key type of createCipherKey and the MAC identifier of createMac; -1 means
// "this key is not part of the call". The response-MAC key is used by OPACITY channels only and is
// empty otherwise. Either callable may be empty.
//
// setKeys with the cipher kind kNoSessionKeys and empty keys takes the stored keys out: the store
// keeps nothing of them, and getKeys then gives no keys.
constexpr int kNoSessionKeys = 8;  // the key type of a cipher without a key

struct SmKeyCallbacks {
  std::function<void(int& cipherKind, SmBytes& cipherKey, int& macKind, SmBytes& macKey, SmBytes& responseMacKey)>
      getKeys;
  std::function<void(int cipherKind, const SmBytes& cipherKey, int macKind, const SmBytes& macKey,
                     const SmBytes& responseMacKey)>
      setKeys;
};

// The channel flag tells whether a secure channel is open for the reader. getParameters replaces
// the counter and the chaining value only by stored values that are not empty; setParameters
// stores all three, an empty value as empty. Each answers whether the store was read or took the
// values: false when it could not be reached or refused them (what getParameters then hands back
// is not the store's). Either callable may be empty.
struct SmParameterCallbacks {
  std::function<bool(bool& channelOpen, SmBytes& counter, SmBytes& macChaining)> getParameters;
  std::function<bool(bool channelOpen, const SmBytes& counter, const SmBytes& macChaining)> setParameters;
};

}  // namespace scframework::iso7816
