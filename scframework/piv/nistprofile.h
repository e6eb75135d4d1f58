// The card model of PIV applets older than 0240: fixed lists of containers instead of the
// maker's 3FF3, 3FF6 and 3FF7 objects, keys derived from the certificates of the key slots and
// fixed PIN attributes.
#pragma once

#include <cstdint>
#include <memory>

#include "scframework/piv/pivprofile.h"

namespace scframework::piv {

class NistProfile : public PivProfile {
 public:
  using PivProfile::PivProfile;
  ~NistProfile() override;

  std::unique_ptr<datamodel::CardContent> buildCardContent(PivService& service);

  void addCredentials(PivService& service, const DiscoverySummary* discovery,
                      datamodel::Application& application) override;
  void addDataObjects(PivService& service, datamodel::Application& application) override;

  // A certificate read from the card's container, with the private key of its slot.
  void addCardCertificate(PivService& service, datamodel::Application& application, std::uint16_t container,
                          const datamodel::Bytes& value);
  // The private key of one slot, from its certificate; nothing for a key that is neither RSA
  // nor EC (an undecodable certificate included).
  void addKeyFromCertificate(PivService& service, datamodel::Application& application, std::uint8_t keyReference,
                             const crypto::CertificateHandle& certificate);
  void addNistOpaqueDataObjects(datamodel::Application& application);
};

std::unique_ptr<datamodel::CardContent> buildNistCardContent(PivService& service, const card::Settings& settings,
                                                             bool contactless,
                                                             const datamodel::Bytes& offCardCertificates);

}  // namespace scframework::piv
