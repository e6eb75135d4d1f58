// The process-wide capability object that the entry points ask instead of the card.
#pragma once

namespace scframework::piv {
class PivService;
}

namespace kelvane::minidriver {

class Capabilities {
 public:
  Capabilities() = default;
  virtual ~Capabilities() = default;
  // The PIV service of the card object built last; not owned.
  virtual void setService(scframework::piv::PivService* service) { m_pService = service; }

 protected:
  scframework::piv::PivService* m_pService = nullptr;
};

class TavrinCapabilities : public Capabilities {
 public:
  TavrinCapabilities() = default;
};

}  // namespace kelvane::minidriver

// Set once a fingerprint service has been found; later card objects skip the probe.
extern bool g_bioServiceFound;
