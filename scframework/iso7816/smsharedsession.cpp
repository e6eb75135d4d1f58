#include "scframework/iso7816/smsharedsession.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "scframework/iso7816/smstacklayer.h"

namespace scframework::iso7816 {

namespace {

// Compare-and-swap rounds of one claim or clear against other processes' changes.
constexpr unsigned kRounds = 16;
// Sessions of this process that ended, remembered so that none of them is taken back.
constexpr std::size_t kEndedSessions = 4;

}  // namespace

SmBytes sessionKeysOf(const SmSessionRecord& record) {
  return sessionKeysOf(record.cipherKind, record.cipherKey, record.macKind, record.macKey, record.responseMacKey);
}

bool SmSharedSession::sameKeys(const SmSessionRecord& a, const SmSessionRecord& b) {
  return a.cipherKind == b.cipherKind && a.macKind == b.macKind && sameBytes(a.cipherKey, b.cipherKey) &&
         sameBytes(a.macKey, b.macKey) && sameBytes(a.responseMacKey, b.responseMacKey);
}

bool SmSharedSession::sameRecord(const SmSessionRecord& a, const SmSessionRecord& b) {
  return sameKeys(a, b) && a.open == b.open && sameBytes(a.counter, b.counter) && sameBytes(a.chaining, b.chaining);
}

void SmSharedSession::begin(SmSessionRecord record) {
  m_record = std::move(record);
  m_running = true;
  m_shared = false;
}

void SmSharedSession::adopt(SmSessionRecord record) {
  m_record = std::move(record);
  m_running = true;
  m_shared = true;
}

bool SmSharedSession::publish(const SmBytes& counter, const SmBytes& chaining) {
  if (!m_store || !m_running) return false;
  SmSessionRecord next = m_record;
  next.open = true;
  next.counter = counter;
  next.chaining = chaining;
  // The card holds one session: the one just opened is the one to continue, whatever was stored.
  if (m_store.replace(nullptr, next) != SmReplace::kReplaced) return false;
  m_record = std::move(next);
  m_shared = true;
  return true;
}

SmSharedSession::Verdict SmSharedSession::judge(const SmSessionRecord& from) const {
  if (!sameKeys(from, m_record)) return Verdict::kGone;
  // Of another form: not this channel's state (it would break the IV or the MAC chain).
  if (from.counter.empty() || from.counter.size() != m_record.counter.size() || from.chaining.size() != m_chainingBytes)
    return Verdict::kGone;
  // The counter compares as a big-endian number: one behind this process's is a state the
  // session moved past; one equal to it with other chains is not this session's.
  const int order = std::memcmp(from.counter.data(), m_record.counter.data(), from.counter.size());
  if (order < 0) return Verdict::kBehind;
  if (order == 0 && !sameBytes(from.chaining, m_record.chaining)) return Verdict::kGone;
  // Under a cleared flag (the cache emptied the reader's entry) the state is taken only as this
  // process left it: another process may have opened a session since.
  if (!from.open && order != 0) return Verdict::kGone;
  return Verdict::kContinues;
}

SmSharedSession::Claim SmSharedSession::claim(const Step& step) {
  if (!m_shared || !m_store) return Claim::kFailed;
  // The state this process left first: one hold when no one else moved the session on.
  SmSessionRecord from = m_record;
  for (unsigned round = 0; round < kRounds; ++round) {
    const Verdict verdict = judge(from);
    if (verdict == Verdict::kBehind) {
      // An older state put back: no one may continue from it.
      clear(from);
      return Claim::kGone;
    }
    if (verdict == Verdict::kGone) return Claim::kGone;
    SmSessionRecord next = from;
    step(from, next);
    switch (m_store.replace(&from, next)) {
      case SmReplace::kReplaced:
        m_record = std::move(next);
        return Claim::kClaimed;
      case SmReplace::kFailed:
        return Claim::kFailed;
      case SmReplace::kDiffers:
        if (!m_store.load(from)) return Claim::kFailed;
        break;
    }
  }
  return Claim::kFailed;
}

bool SmSharedSession::advance(const SmBytes& counter, const SmBytes& chaining) {
  if (!m_shared || !m_store) return false;
  SmSessionRecord next = m_record;
  next.counter = counter;
  next.chaining = chaining;
  if (m_store.replace(&m_record, next) != SmReplace::kReplaced) return false;
  m_record = std::move(next);
  return true;
}

bool SmSharedSession::end(bool clearStore) {
  bool out = true;
  if (m_running) {
    if (m_endedKeys.size() >= kEndedSessions) m_endedKeys.erase(m_endedKeys.begin());
    m_endedKeys.push_back(sessionKeysOf(m_record));
  }
  if (m_running && m_shared && clearStore && m_store) {
    out = false;
    SmSessionRecord stored = m_record;
    for (unsigned round = 0; round < kRounds; ++round) {
      const SmReplace replaced = m_store.replace(&stored, SmSessionRecord());
      if (replaced == SmReplace::kReplaced) {
        out = true;
        break;
      }
      if (replaced == SmReplace::kFailed || !m_store.load(stored)) break;
      // Another session's record, or none: nothing of this one to take out.
      if (!sameKeys(stored, m_record)) {
        out = true;
        break;
      }
    }
  }
  m_record = SmSessionRecord();
  m_running = false;
  m_shared = false;
  return out;
}

bool SmSharedSession::clear(const SmSessionRecord& stored) const {
  return m_store && m_store.replace(&stored, SmSessionRecord()) != SmReplace::kFailed;
}

bool SmSharedSession::clearAll() const {
  return m_store && m_store.replace(nullptr, SmSessionRecord()) == SmReplace::kReplaced;
}

bool SmSharedSession::endedHere(const SmSessionRecord& stored) const {
  if (m_endedKeys.empty()) return false;
  const SmBytes keys = sessionKeysOf(stored);
  return std::any_of(m_endedKeys.begin(), m_endedKeys.end(), [&keys](const SmBytes& ended) { return sameBytes(ended, keys); });
}

bool SmSharedSession::isContinuable(const SmSessionRecord& stored) const {
  return stored.open && stored.cipherKind != 0 && stored.cipherKind != kNoSessionKeys && !stored.cipherKey.empty() &&
         !stored.macKey.empty() && !stored.counter.empty() && stored.chaining.size() == m_chainingBytes;
}

}  // namespace scframework::iso7816
