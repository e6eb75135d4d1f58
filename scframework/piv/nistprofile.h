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

  // A certificate read from the card's container, with the private key of its slot, which takes
  // its place among the private keys (cardKeyPosition).
  void addCardCertificate(PivService& service, datamodel::Application& application, std::uint16_t container,
                          const datamodel::Bytes& value);
  // Where the private key of a slot stands among the application's keys: the keys of the card's
  // slots (those of certificates on the card or still held back by it) in the order of the
  // certificate containers, then the keys of off-card certificates in the order of their file.
  static std::size_t cardKeyPosition(const PivService& service, datamodel::Application& application,
                                     std::uint8_t keyReference);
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
