// Applications, selection and random bytes.
#include <climits>
#include <cstring>

#include "platform/pcsc/winscard.h"
#include "scframework/card/cardservice.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/iso7816/filecontrol.h"

namespace scframework::card {

namespace {

// Selections with the secure channel suspended; a stack without one ignores both calls.
class SuspendedSecureMessaging {
 public:
  // Built only after secureMessagingActive has said yes, because the destructor switches the
  // channel on without asking whether it was on before.
  explicit SuspendedSecureMessaging(iso7816::ApduStack* connection) : m_connection(connection) {
    if (m_connection) m_connection->disableSecureMessaging();
  }
  // In a return statement the expression is evaluated first, so selectApplication and
  // checkCardResult still run with the channel suspended, and it comes back afterwards.
  ~SuspendedSecureMessaging() {
    if (m_connection) m_connection->enableSecureMessaging();
  }
  SuspendedSecureMessaging(const SuspendedSecureMessaging&) = delete;
  SuspendedSecureMessaging& operator=(const SuspendedSecureMessaging&) = delete;

 private:
  iso7816::ApduStack* m_connection;
};

bool secureMessagingActive(const Iso7816Card& card) {
  iso7816::ApduStack* connection = card.getConnection();
  return connection != nullptr && connection->isSecureMessagingActive();
}

// One element of a path: a 2-byte file identifier (3F00 the MF) or an AID.
CardResult selectElement(Iso7816Card& card, const Bytes& element) {
  // Bytes 3F 00 give 0x3F << 8 | 0x00 = 0x3F00, the master file; 50 15 give 0x5015, a dedicated
  // file. Every other length is taken as an AID, a single byte included.
  if (element.size() == 2) {
    const std::uint16_t id = static_cast<std::uint16_t>(element[0] << 8 | element[1]);
    return id == 0x3F00 ? card.selectMasterFile() : card.selectDedicatedFile(id);
  }
  return card.selectApplication(iso7816::Aid(element));
}

struct WalkOutcome {
  // A path with no usable element keeps these defaults: Success, not failed, not selected.
  // selectPath needs the third value to tell that case from a real selection.
  ServiceResult result = ServiceResult::Success;
  bool failed = false;    // an element was not selectable
  bool selected = false;  // at least one element was selected
};

// The elements of the path in order. Only the first one gets a re-selection of the
// application and one more try; in selectPath an AID refused under secure messaging makes the
// card reset and counts as that element's retry.
WalkOutcome walkPath(CardService& service, Iso7816Card& card, const datamodel::ObjectPath& path, bool forPath) {
  WalkOutcome outcome;
  bool first = true;
  for (const Bytes& element : path.adfList) {
    if (element.empty()) continue;
    bool retried = false;
    CardResult r = selectElement(card, element);
    if (forPath && element.size() != 2 && r == CardResult::SelectionFailed && secureMessagingActive(card)) {
      // The reset ends the session state on the card, its current selection included, so the
      // application is selected again before the element's second try.
      card.getConnection()->reconnect(SCARD_RESET_CARD);
      service.selectApplication(true);
      r = selectElement(card, element);
      retried = true;
    }
    ServiceResult translated = service.checkCardResult(r);
    // A broken channel ends the walk at once, without a re-selection, also on the first element.
    if (translated == ServiceResult::SecureMessagingError) {
      outcome.result = translated;
      outcome.failed = true;
      return outcome;
    }
    // Later elements get no retry: selecting the application anew would leave the directory
    // reached so far, and the element would be looked up from the wrong place.
    if (translated != ServiceResult::Success && first && !retried) {
      service.selectApplication(false);
      translated = service.checkCardResult(selectElement(card, element));
    }
    first = false;
    outcome.result = translated;
    if (translated != ServiceResult::Success) {
      outcome.failed = true;
      return outcome;
    }
    outcome.selected = true;
  }
  return outcome;
}

}  // namespace

// With force and an active channel the selection goes out in clear at once. Otherwise it is tried
// as the channel stands, and repeated in clear only if that gave InvalidParameter under an active
// channel.
ServiceResult CardService::selectApplication(bool force) {
  if (m_aid.size() == 0 || !m_card) return ServiceResult::GeneralError;
  const bool secureMessaging = secureMessagingActive(*m_card);
  if (force && secureMessaging) {
    SuspendedSecureMessaging suspended(m_card->getConnection());
    return checkCardResult(m_card->selectApplication(m_aid));
  }
  CardResult r = m_card->selectApplication(m_aid);
  if (secureMessaging && r == CardResult::InvalidParameter) {
    SuspendedSecureMessaging suspended(m_card->getConnection());
    r = m_card->selectApplication(m_aid);
  }
  return checkCardResult(r);
}

ServiceResult CardService::selectAid(Bytes aid, bool force) {
  const Bytes taken = std::move(aid);
  if (taken.empty() || !m_card) return ServiceResult::GeneralError;
  const iso7816::Aid name(taken);
  CardResult r;
  if (force && secureMessagingActive(*m_card)) {
    {
      SuspendedSecureMessaging suspended(m_card->getConnection());
      r = m_card->selectApplication(name);
    }
    // The inner scope has ended, so this second try runs with the channel switched on again.
    if (r == CardResult::SecureMessagingError) r = m_card->selectApplication(name);
  } else {
    r = m_card->selectApplication(name);
  }
  return checkCardResult(r);
}

ServiceResult CardService::selectSecondApplication(bool force) {
  if (m_secondAid.size() == 0 || !m_card) return ServiceResult::GeneralError;
  CardResult r;
  if (force && secureMessagingActive(*m_card)) {
    SuspendedSecureMessaging suspended(m_card->getConnection());
    r = m_card->selectApplication(m_secondAid);
    if (r == CardResult::NotFound) {
      selectApplication(false);
      r = m_card->selectApplication(m_secondAid);
    }
  } else {
    r = m_card->selectApplication(m_secondAid);
    if (r == CardResult::NotFound || r == CardResult::SelectionFailed) {
      selectApplication(true);
      r = m_card->selectApplication(m_secondAid);
    }
  }
  return checkCardResult(r);
}

ServiceResult CardService::selectMasterFile() {
  if (!m_card) return ServiceResult::GeneralError;
  CardResult r = m_card->selectMasterFile();
  if (r == CardResult::NotFound && m_secondAid.size() != 0) {
    selectSecondApplication(false);
    r = m_card->selectMasterFile();
  }
  return checkCardResult(r);
}

ServiceResult CardService::selectFile(const datamodel::ObjectPath& path, std::uint64_t& fileSize) {
  if (!m_card) return ServiceResult::GeneralError;
  // All ones stands for an unknown size and remains if the card returns no FCP or one that cannot
  // be parsed; neither turns the selection into a failure.
  fileSize = ~std::uint64_t{0};
  const WalkOutcome walk = walkPath(*this, *m_card, path, false);
  if (walk.failed) return walk.result;
  core::ByteBuffer fcp;
  const CardResult r = m_card->selectFileWithFcp(path.id, fcp);
  if (r == CardResult::Success && fcp.size() != 0) {
    if (const auto parsed = iso7816::parseFcp(fcp)) fileSize = parsed->getFileSize();
  }
  return checkCardResult(r);
}

ServiceResult CardService::selectPath(const datamodel::ObjectPath& path, bool directoryOnly) {
  if (!m_card) return ServiceResult::GeneralError;
  const WalkOutcome walk = walkPath(*this, *m_card, path, true);
  if (walk.failed) return walk.result;
  // Success even for a path without elements, in which case the walk has selected nothing.
  if (directoryOnly) return ServiceResult::Success;
  // Identifier 0 means no file: the path itself was the target, so at least one element must have
  // been selected.
  if (path.id == 0) return walk.selected ? ServiceResult::Success : ServiceResult::GeneralError;
  return checkCardResult(m_card->selectFile(path.id));
}

ServiceResult CardService::setCardData(const Bytes& data) {
  m_cardData = data;
  return ServiceResult::Success;
}

ServiceResult CardService::getRandom(std::uint8_t* buffer, std::size_t bufferSize, std::size_t count) {
  if (count == 0) return ServiceResult::Success;
  // The count is converted to int32_t below, so larger values are refused instead of wrapping. A
  // count of 0 has already succeeded, even with a null buffer.
  if (buffer == nullptr || count > bufferSize || count > static_cast<std::size_t>(INT32_MAX))
    return ServiceResult::InvalidParameter;
  const core::IntBuffer<unsigned char> random = crypto::generateRandomBytes(static_cast<std::int32_t>(count));
  std::memcpy(buffer, random.data(), count);
  return ServiceResult::Success;
}

// The caller sets the length by sizing the vector: 8 elements give 8 random bytes, an empty vector
// gives Success with none. The credential identifier has no effect.
ServiceResult CardService::getChallenge(std::uint8_t, Bytes& challenge) {
  return getRandom(challenge.data(), challenge.size(), challenge.size());
}

}  // namespace scframework::card
