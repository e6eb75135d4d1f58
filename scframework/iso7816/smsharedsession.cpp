#include "scframework/iso7816/smsharedsession.h"

#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "scframework/core/byteutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/iso7816/smstacklayer.h"

namespace scframework::iso7816 {

namespace {

// Compare-and-swap rounds of one claim or clear against other processes' changes.
constexpr unsigned kRounds = 16;
constexpr std::size_t kSaltBytes = 16;

}  // namespace

SmUsedKeys::Digest SmUsedKeys::digestOf(const SmSessionRecord& keys) const {
  const std::unique_ptr<crypto::Hash> hash = crypto::createHash(crypto::HASH_SHA256);
  hash->update(m_salt);
  hash->update(sessionKeysOf(keys));
  std::uint8_t digest[32];
  hash->final(digest);
  Digest out;
  std::memcpy(out.data(), digest, out.size());
  core::secureZero(digest, sizeof digest);
  return out;
}

void SmUsedKeys::add(const SmSessionRecord& keys) {
  if (m_salt.empty()) m_salt = core::generatePseudoRandomBytes(kSaltBytes);
  m_digests.push_back(digestOf(keys));
}

bool SmUsedKeys::holds(const SmSessionRecord& keys) const {
  if (m_digests.empty()) return false;
  const Digest digest = digestOf(keys);
  for (const Digest& held : m_digests)
    if (held == digest) return true;
  return false;
}

void SmUsedKeys::renew() {
  for (Digest& held : m_digests) core::secureZero(held.data(), held.size());
  m_digests.clear();
  m_digests.shrink_to_fit();
  core::secureZero(m_salt.data(), m_salt.size());
  m_salt.clear();
}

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

void SmSharedSession::retire() {
  if (m_running) {
    if (m_used.full()) renewUsedKeys();
    m_used.add(m_record);
  }
  m_record = SmSessionRecord();
  m_running = false;
  m_shared = false;
}

void SmSharedSession::renewUsedKeys() {
  // A record of a key set is written only over one of the same keys (a claim, an advance) or by
  // the process that opened the session, as it opens it: a key set the store no longer holds
  // never comes back to it, and the memory may forget it.
  for (unsigned round = 0; m_store; ++round) {
    SmSessionRecord stored;
    if (round == kRounds || !m_store.load(stored)) return;
    if (!m_used.holds(stored)) break;
    const SmReplace replaced = m_store.replace(&stored, SmSessionRecord());
    if (replaced == SmReplace::kReplaced) break;
    if (replaced == SmReplace::kFailed) return;
  }
  m_used.renew();
}

void SmSharedSession::begin(SmSessionRecord record) {
  if (!names(record)) retire();
  m_record = std::move(record);
  m_running = true;
  m_shared = false;
}

void SmSharedSession::adopt(SmSessionRecord record) {
  if (!names(record)) retire();
  m_record = std::move(record);
  m_running = true;
  m_shared = true;
}

SmSharedSession::TakeOver SmSharedSession::takeOver(const Install& install) {
  SmSessionRecord stored;
  // A store that could not be read tells nothing: a shared session finds that out at its claim,
  // which then does not send under it.
  if (!load(stored)) return TakeOver::kNothing;
  // No session, one that ended, or one whose flag the cache cleared with the reader's entry (a
  // shared session of this stack sees at its claim whether it goes on).
  if (!stored.open) return TakeOver::kNothing;
  if (names(stored)) {
    // A private session's state lives in this process alone: what the store holds of it is a
    // state this stack moved past, or one it never had, and no one may continue it.
    if (!m_shared) clear(stored);
    return TakeOver::kRunning;
  }
  bool installed = false;
  // A session this stack ran before is never taken back, whatever state of it the store holds.
  if (!m_used.holds(stored) && isContinuable(stored)) {
    try {
      installed = install(stored);
    } catch (const std::exception&) {
      installed = false;
    }
  }
  if (!installed) {
    clear(stored);
    return TakeOver::kRefused;
  }
  adopt(std::move(stored));
  return TakeOver::kTaken;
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
  if (from.counter.empty() || from.counter.size() != m_record.counter.size() ||
      from.chaining.size() != m_form.chainingBytes)
    return Verdict::kGone;
  // The counter compares as a big-endian number: one behind this process's is a state the
  // session moved past; one equal to it with other chains is none this process left, and
  // continuing it would chain a command to another one sent under that counter.
  const int order = std::memcmp(from.counter.data(), m_record.counter.data(), from.counter.size());
  if (order < 0 || (order == 0 && !sameBytes(from.chaining, m_record.chaining))) return Verdict::kBehind;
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
  retire();
  return out;
}

bool SmSharedSession::clear(const SmSessionRecord& stored) const {
  return m_store && m_store.replace(&stored, SmSessionRecord()) != SmReplace::kFailed;
}

bool SmSharedSession::clearAll() const {
  return m_store && m_store.replace(nullptr, SmSessionRecord()) == SmReplace::kReplaced;
}

bool SmSharedSession::isContinuable(const SmSessionRecord& stored) const {
  return stored.open && stored.cipherKind != 0 && stored.cipherKind != kNoSessionKeys && !stored.cipherKey.empty() &&
         !stored.macKey.empty() && stored.responseMacKey.empty() != m_form.responseMacKey && !stored.counter.empty() &&
         (m_form.counterBytes == 0 || stored.counter.size() == m_form.counterBytes) &&
         stored.chaining.size() == m_form.chainingBytes;
}

}  // namespace scframework::iso7816
