// The PIV card object's root files and container certificate files.
#include <algorithm>

#include "minidriver/card/filesystem.h"
#include "minidriver/card/tavrinsmartcard.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/settings/filelogger.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/piv/pivservice.h"

namespace kelvane::minidriver {

namespace {

using scframework::card::ServiceResult;

constexpr std::uint8_t kCardCfRecord = 2;
constexpr std::size_t kCardCfLength = 6;
constexpr std::size_t kStampLength = 8;
constexpr char kMscp[] = "mscp";

// 01 and five random bytes.
Bytes randomCardCf() {
  const scframework::core::IntBuffer<unsigned char> random =
      scframework::crypto::generateRandomBytes(static_cast<std::int32_t>(kCardCfLength - 1));
  Bytes cardCf(kCardCfLength, 0);
  cardCf[0] = 1;
  std::copy(random.begin(), random.end(), cardCf.begin() + 1);
  return cardCf;
}

}  // namespace

DWORD TavrinSmartcard::getCardCf(Bytes& cardCf) {
  cardCf = randomCardCf();
  scframework::piv::PivService* service = getPivService();
  if (!service) return 0;
  Bytes record;
  if (service->readRecord(kCardCfRecord, record, false) != ServiceResult::Success) {
    cardCf = randomCardCf();
    return 0;
  }
  std::copy_n(record.begin(), std::min(record.size(), kCardCfLength), cardCf.begin());
  return 0;
}

DWORD TavrinSmartcard::writeCardId(const Bytes& cardId) {
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  return toScardError(static_cast<int>(scframework::card::toCode(m_pCardService->writeStateRecord(cardId))));
}

// The card's refusal is the result; a card without the record takes the host's write as done.
DWORD TavrinSmartcard::writeCardCf(const Bytes& cardCf) {
  scframework::piv::PivService* service = getPivService();
  if (!service) return 0;
  return toScardError(static_cast<int>(scframework::card::toCode(service->writeHostStateRecord(cardCf))));
}

DWORD TavrinSmartcard::createKeyFiles(PCARD_DATA pCardData) {
  scframework::datamodel::CardContent* content = m_pCardService ? m_pCardService->getCardContent() : nullptr;
  if (!content) return 0;
  for (const auto& application : content->applications()) {
    for (const auto& entry : application->certificates()) {
      auto* certificate = dynamic_cast<scframework::datamodel::X509CertificateObject*>(entry.get());
      if (!certificate) continue;
      Bytes value = certificate->getValue();
      if (value.empty() && (getContainerCertificate(certificate->getId(), value) != 0 || value.empty())) continue;

      BYTE index = 0;
      ContainerRecord* container = nullptr;
      const DWORD found = findContainerByKeyId(pCardData, certificate->getId(), &index, &container);
      if (found == static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER)) {
        // Listed under its label, whose first 8 characters may repeat an earlier one: the first
        // keeps the name and later ones are left out rather than failing the whole file system.
        const std::string name = scframework::core::toLower(certificate->getLabel());
        const DWORD result = addContextFile(pCardData, kMscp, name, EveryoneReadUserWriteAc, value);
        if (result == static_cast<DWORD>(ERROR_FILE_EXISTS)) {
          logInfoRaw(g_logger, u"\tcreateKeyFiles: %hs skipped, name already listed", name.c_str());
          continue;
        }
        if (result != 0) return result;
        continue;
      }
      if (found != 0) continue;
      // A certificate of another key (left in the slot of a key the card replaced) is no file of
      // the container, nor of any other: the key it names is not on the card.
      if (!certifiesContainerKey(pCardData, index, certificate->getId(), value)) {
        logInfoRaw(g_logger, u"\tcreateKeyFiles: the certificate of key %hs names another key, not listed",
                   scframework::core::bytesToHex(certificate->getId()).c_str());
        continue;
      }
      const DWORD result = addContextFile(pCardData, kMscp, containerCertificateFileName(container->dwKeySpec, index),
                                          EveryoneReadUserWriteAc, value);
      // Listed already: the files are made again when the card's content grew.
      if (result == static_cast<DWORD>(ERROR_FILE_EXISTS)) continue;
      if (result != 0) return result;
    }
  }
  return 0;
}

}  // namespace kelvane::minidriver
