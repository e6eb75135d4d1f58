// The one door of the shared data cache. Other processes on the reader read that cache without
// any credential, so a value enters it only with an admission, and only CacheDoor makes one.
#pragma once

#include <cstdint>
#include <optional>

namespace scframework::card {

// Leave for one value to enter the shared data cache.
class CacheAdmission {
 public:
  CacheAdmission(const CacheAdmission&) = default;
  CacheAdmission& operator=(const CacheAdmission&) = default;

 private:
  friend class CacheDoor;
  CacheAdmission() = default;
};

// Where a value bound for the shared data cache comes from.
enum class CacheSource {
  // The minidriver's own bookkeeping (marks, learnt card behaviour) and what the card gives
  // before any credential can be presented (the secure-messaging set-up).
  OwnBookkeeping,
  // What the card tells of itself to anyone: its versions, serial number and the minidriver's
  // record files on it.
  CardDescription,
  // The public half of a key pair, read or made on the card: public by what it is.
  PublicKey,
  // The card gave it just now.
  CardRead,
  // The minidriver wrote it to the card.
  CardWrite,
  // Built from the card content (the container map, the file set).
  BuiltFromContent,
};

struct CacheCandidate {
  CacheSource source = CacheSource::CardRead;
  // The data object the value is; 0 for a file, a record or a public key.
  std::uint32_t tag = 0;
};

// What the door asks about the card: the card service answers.
class CardCredentialView {
 public:
  virtual ~CardCredentialView() = default;
  // The card is known to give the value without a credential (its access rule is "always").
  virtual bool givesWithoutCredential(const CacheCandidate& candidate) = 0;
  // The card says, within this call, that no credential it counts for data access is verified.
  virtual bool saysNoCountedCredentialVerified() = 0;
  // Whether the card content holds a value that the door kept out; the door notes each one.
  virtual bool contentHoldsWithheldValue() const = 0;
  virtual void noteWithheldValue() = 0;
};

class CacheDoor {
 public:
  // An admission when the value may be shared; none when it stays with the context (a card
  // value is then noted as withheld from the content's records). Without a card to ask, only
  // bookkeeping and the card's description of itself pass.
  static std::optional<CacheAdmission> admit(const CacheCandidate& candidate, CardCredentialView* card);
};

inline std::optional<CacheAdmission> CacheDoor::admit(const CacheCandidate& candidate, CardCredentialView* card) {
  switch (candidate.source) {
    case CacheSource::OwnBookkeeping:
    case CacheSource::CardDescription:
    case CacheSource::PublicKey:
      return CacheAdmission();
    case CacheSource::BuiltFromContent:
      // A record made from the content carries whatever the content holds.
      if (card == nullptr || card->contentHoldsWithheldValue()) return std::nullopt;
      return CacheAdmission();
    case CacheSource::CardRead:
    case CacheSource::CardWrite:
      break;
  }
  if (card == nullptr) return std::nullopt;
  if (card->givesWithoutCredential(candidate)) return CacheAdmission();
  // A value the card just gave while holding no counted credential verified is one it gives
  // anyone; a written value has not been given by the card at all.
  if (candidate.source == CacheSource::CardRead && card->saysNoCountedCredentialVerified()) return CacheAdmission();
  card->noteWithheldValue();
  return std::nullopt;
}

}  // namespace scframework::card
