// The PIV card model over card data: the off-card key history file (parsed, re-encoded and
// parsed again), and both card-model builders over a service that answers the discovery object,
// 3FF3, 3FF6, 3FF7, 7F61 and the certificate files with pieces of the input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"
#include "scframework/piv/nistprofile.h"
#include "scframework/piv/pivprofile.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using scframework::card::ServiceResult;

// DER length octets in the shortest form, for n below 0x1000000: 100 gives 64, 200 gives 81 C8,
// 300 gives 82 01 2C.
Bytes lengthOf(std::size_t n) {
  if (n < 0x80) return {static_cast<std::uint8_t>(n)};
  if (n < 0x100) return {0x81, static_cast<std::uint8_t>(n)};
  if (n < 0x10000) return {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return {0x83, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes sequence(const Bytes& value) {
  Bytes out = {0x30};
  const Bytes length = lengthOf(value.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// A base rather than a member of FuzzService: bases are built in the order listed, before members,
// so the stack exists when its address goes to the PivService constructor, and it outlives that
// base.
struct Connection {
  scframework::iso7816::testing::ScriptedApduStack stack;
};

class FuzzService : private Connection, public scframework::piv::PivService {
 public:
  // The input is consumed in a fixed order: one byte whose parity picks 11 or 7, then the objects
  // in the order of the tag list, then the file.
  explicit FuzzService(fuzz::Reader& input)
      : PivService(&stack,
                   scframework::iso7816::Aid(scframework::piv::kPivAid.data(), scframework::piv::kPivAid.size()),
                   scframework::iso7816::Aid(), input.byte() % 2 ? 11 : 7) {
    // Each object asks for 0 to 1023 bytes. An empty one stays in the map, and readDataObject
    // reports it as NotFound, just like a tag that is not listed.
    for (std::uint32_t tag : {0x7Eu, 0x3FF3u, 0x3FF6u, 0x3FF7u, 0x7F61u, 0x3FF0u}) m_objects[tag] = input.take(input.word() % 1024);
    m_file = input.take(input.word() % 2048);
  }
  ServiceResult readDataObject(std::uint32_t tag, Bytes& data, bool, bool) override {
    const auto found = m_objects.find(tag);
    if (found == m_objects.end() || found->second.empty()) return ServiceResult::NotFound;
    data = found->second;
    return ServiceResult::Success;
  }
  // The path is ignored, so one input gives the same bytes, or the same SecurityIssue, for every
  // file the builders read.
  ServiceResult readFile(const scframework::datamodel::ObjectPath&, Bytes& content, bool, bool) override {
    if (m_file.empty()) return ServiceResult::SecurityIssue;
    content = m_file;
    return ServiceResult::Success;
  }

 private:
  std::map<std::uint32_t, Bytes> m_objects;
  Bytes m_file;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader input(data, size);
  const std::uint8_t flags = input.byte();
  const Bytes offCard = input.take(input.word() % 4096);

  const auto entries = scframework::piv::parseOffCardCertificates(offCard);
  if (entries) {
    fuzz::check(entries->size() <= 20, "at most 20 entries");
    Bytes all;
    for (const auto& entry : *entries) {
      // The key reference becomes a one-byte INTEGER, and the certificate bytes follow without a
      // header added here. With a 300-byte certificate the value has 303 bytes and the entry
      // starts 30 82 01 2F.
      Bytes value = {0x02, 0x01, entry.keyReference};
      value.insert(value.end(), entry.certificate.begin(), entry.certificate.end());
      const Bytes encoded = sequence(value);
      all.insert(all.end(), encoded.begin(), encoded.end());
    }
    // An accepted file without entries is covered too: it is re-encoded as 30 00, which must parse
    // to an empty list again.
    const auto again = scframework::piv::parseOffCardCertificates(sequence(all));
    // The sizes are compared before the loop, which indexes both lists by the size of the first.
    fuzz::check(again && again->size() == entries->size(), "re-encoded file parses alike");
    for (std::size_t i = 0; i < entries->size(); ++i)
      fuzz::check((*again)[i].keyReference == (*entries)[i].keyReference &&
                      (*again)[i].certificate == (*entries)[i].certificate,
                  "re-encoded entry");
  }

  FuzzService service(input);
  scframework::card::Settings settings;
  // Bits 0 to 4 fill the settings, bit 5 is contactless and bit 6 picks the builder: 0x48 loads
  // other keys and runs the NIST one.
  settings.ignoreFullSignatureKey = flags & 0x01;
  settings.ignoreAttestationKey = flags & 0x02;
  settings.exposeDataObjects = flags & 0x04;
  settings.loadOtherKeys = flags & 0x08;
  settings.reservedFlag = flags & 0x10;
  service.setSettings(settings);
  const bool contactless = flags & 0x20;
  const auto content = (flags & 0x40) ? scframework::piv::buildNistCardContent(service, settings, contactless, offCard)
                                      : scframework::piv::buildPivCardContent(service, settings, contactless, offCard);
  // This must hold even when every read fails and the parser above refused offCard.
  fuzz::check(content && content->applications().size() == 1, "one application");
  return 0;
}
