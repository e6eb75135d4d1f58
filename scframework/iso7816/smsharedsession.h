// A secure-messaging session as the reader's store holds it for every process: one record of
// keys, open flag, counter and chaining values, claimed whole by compare-and-swap.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "scframework/iso7816/smcallbacks.h"

namespace scframework::iso7816 {

class SmSharedSession {
 public:
  // chainingBytes: the length of the chaining value of a complete record (0 for a channel without
  // one).
  explicit SmSharedSession(std::size_t chainingBytes) : m_chainingBytes(chainingBytes) {}

  void setStore(SmSessionStore store) { m_store = std::move(store); }
  bool hasStore() const { return static_cast<bool>(m_store); }
  // Whether the running session lives in the store.
  bool isShared() const { return m_shared; }
  // The session goes on in this process only; the store is left as it is.
  void keepPrivate() { m_shared = false; }

  // A session of the keys starts in this process, not in the store; keys and state as the record.
  void begin(SmSessionRecord record);
  // Takes over a record read from the store (shared from now on).
  void adopt(SmSessionRecord record);
  // The running session's state as this process last had it.
  const SmSessionRecord& record() const { return m_record; }

  // Puts the running session, open at the counter and chaining value, in place of whatever the
  // store holds; shared only when the store took it. Without a store nothing changes.
  bool publish(const SmBytes& counter, const SmBytes& chaining);

  enum class Claim { kClaimed, kGone, kFailed };
  // Makes the next state of a shared session: given the stored state it continues from, sets
  // next's counter and chaining value (the layer takes that state as its own meanwhile).
  using Step = std::function<void(const SmSessionRecord& from, SmSessionRecord& next)>;
  // Replaces exactly the record the session continues by the one step makes of it. kGone: the
  // store holds another session, one behind this process's own state (then taken out), or one
  // of another form; kFailed: the store could not be read or did not take the new record. Either
  // way the command must not be sent.
  Claim claim(const Step& step);
  // The running shared session's next state over the one claimed last; false (the store keeps
  // what it holds) when the store holds another or did not take it.
  bool advance(const SmBytes& counter, const SmBytes& chaining);

  // The running session ended: its keys are remembered as ended, and when it was shared and the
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
  // The stored record is of a session this process ended.
  bool endedHere(const SmSessionRecord& stored) const;
  // Open, with keys, a counter and a chaining value of the complete form: a session another
  // process may take over (once its keys build a channel).
  bool isContinuable(const SmSessionRecord& stored) const;

  static bool sameKeys(const SmSessionRecord& a, const SmSessionRecord& b);
  static bool sameRecord(const SmSessionRecord& a, const SmSessionRecord& b);

 private:
  enum class Verdict { kContinues, kGone, kBehind };
  Verdict judge(const SmSessionRecord& from) const;

  std::size_t m_chainingBytes;
  SmSessionStore m_store;
  SmSessionRecord m_record;
  std::vector<SmBytes> m_endedKeys;  // kinds and keys of the sessions that ended here, newest last
  bool m_running = false;
  bool m_shared = false;
};

// Kinds and keys of a session in one buffer, what tells one stored session from another.
SmBytes sessionKeysOf(const SmSessionRecord& record);

}  // namespace scframework::iso7816
