// A secure-messaging session as the reader's store holds it for every process: one record of
// keys, open flag, counter and chaining values, claimed whole by compare-and-swap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "scframework/iso7816/smcallbacks.h"

namespace scframework::iso7816 {

// What a complete stored record of a channel holds beside its keys.
struct SmRecordForm {
  std::size_t counterBytes = 0;   // 0: any length (the channel's keys tell it)
  std::size_t chainingBytes = 0;  // 0: no chaining value
  bool responseMacKey = false;    // a response-MAC key of its own, else none
};

// The key sets a stack ran and runs no more, as salted digests of 16 bytes: a key set it never
// held reads as held only when its digest is one of theirs (one in 2^128 for each), so another
// process's session is never taken for one of this stack's. Once kRenewAt sets are held the
// session may start the memory anew, only when the store holds none of them
// (SmSharedSession::renewUsedKeys).
class SmUsedKeys {
 public:
  void add(const SmSessionRecord& keys);
  bool holds(const SmSessionRecord& keys) const;
  bool full() const { return m_digests.size() >= kRenewAt; }
  // Forgets every key set.
  void renew();

  static constexpr std::size_t kRenewAt = 4096;
  static constexpr std::size_t kDigestBytes = 16;

 private:
  using Digest = std::array<std::uint8_t, kDigestBytes>;
  Digest digestOf(const SmSessionRecord& keys) const;

  std::vector<std::uint8_t> m_salt;  // drawn at the first add after a renewal
  std::vector<Digest> m_digests;
};

class SmSharedSession {
 public:
  explicit SmSharedSession(SmRecordForm form) : m_form(form) {}

  void setStore(SmSessionStore store) { m_store = std::move(store); }
  bool hasStore() const { return static_cast<bool>(m_store); }
  // Whether the running session lives in the store.
  bool isShared() const { return m_shared; }
  // The session goes on in this process only; the store is left as it is.
  void keepPrivate() { m_shared = false; }

  // A session of the keys starts in this process, not in the store; keys and state as the record.
  // A session of other keys that ran before is remembered as used.
  void begin(SmSessionRecord record);
  // Takes over a record read from the store (shared from now on); a session of other keys that
  // ran before is remembered as used.
  void adopt(SmSessionRecord record);
  // The running session's state as this process last had it.
  const SmSessionRecord& record() const { return m_record; }

  // Builds the channel of a stored record's keys in the layer (inactive state, no counter yet);
  // false, or an exception, when the keys build none.
  using Install = std::function<bool(const SmSessionRecord& stored)>;
  enum class TakeOver {
    kNothing,  // the store could not be read, or holds no open session
    kRunning,  // the store names the running session (shared: its claim judges the stored state)
    kTaken,    // another session, installed and adopted
    kRefused,  // not one to continue: taken out of the store
  };
  // Before a command: takes over the session the store holds open. Never one of keys this stack
  // used before (whatever its state; another process's session is never taken for one), one of
  // another form or whose keys build no channel: that record is taken out. A stored state of the running private session is one this stack moved
  // past or never had: taken out, the session goes on.
  TakeOver takeOver(const Install& install);

  // Puts the running session, open at the counter and chaining value, in place of whatever the
  // store holds; shared only when the store took it. Without a store nothing changes.
  bool publish(const SmBytes& counter, const SmBytes& chaining);

  enum class Claim { kClaimed, kGone, kFailed };
  // Makes the next state of a shared session: given the stored state it continues from, sets
  // next's counter and chaining value (the layer takes that state as its own meanwhile).
  using Step = std::function<void(const SmSessionRecord& from, SmSessionRecord& next)>;
  // Replaces exactly the record the session continues by the one step makes of it. kGone: the
  // store holds another session, a state of this one that is not ahead of what this process sent
  // (behind, or at its counter with other chains: then taken out), or one of another form;
  // kFailed: the store could not be read or did not take the new record. Either way the command
  // must not be sent.
  Claim claim(const Step& step);
  // The running shared session's next state over the one claimed last; false (the store keeps
  // what it holds) when the store holds another or did not take it.
  bool advance(const SmBytes& counter, const SmBytes& chaining);

  // The running session ended: its keys are remembered as used, and when it was shared and the
  // store still holds it, it is taken out. False when the store may still hold it.
  bool end(bool clearStore = true);
  // Loads the store's record; false when it could not be read.
  bool load(SmSessionRecord& out) const { return m_store && m_store.load(out); }
  // Takes exactly this record out of the store (an empty one in its place); true when it is out.
  bool clear(const SmSessionRecord& stored) const;
  // Empties the store whatever it holds.
  bool clearAll() const;

  // The stored record is of the running session's keys.
  bool names(const SmSessionRecord& stored) const { return m_running && sameKeys(stored, m_record); }
  // Open, with keys, a counter and a chaining value of the complete form: a session another
  // process may take over (once its keys build a channel).
  bool isContinuable(const SmSessionRecord& stored) const;

  static bool sameKeys(const SmSessionRecord& a, const SmSessionRecord& b);
  static bool sameRecord(const SmSessionRecord& a, const SmSessionRecord& b);

 private:
  enum class Verdict { kContinues, kGone, kBehind };
  Verdict judge(const SmSessionRecord& from) const;
  // The running session, if any, is remembered as used; none runs afterwards.
  void retire();
  // A full memory of used keys starts anew once the store holds none of them (taken out when it
  // does); until then it keeps growing.
  void renewUsedKeys();

  SmRecordForm m_form;
  SmSessionStore m_store;
  SmSessionRecord m_record;
  SmUsedKeys m_used;
  bool m_running = false;
  bool m_shared = false;
};

// Kinds and keys of a session in one buffer, what tells one stored session from another.
SmBytes sessionKeysOf(const SmSessionRecord& record);

}  // namespace scframework::iso7816
