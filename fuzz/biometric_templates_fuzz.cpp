// Biometric information templates: the group 0x7F61 a card reports, one information template
// with or without its header, and the data templates made from enrolled or captured bytes.
#include "scframework/iso7816/biometrictemplates.h"

#include <algorithm>

#include "fuzz/fuzzsupport.h"

namespace iso = scframework::iso7816;
using scframework::core::ByteBuffer;

namespace {

ByteBuffer write(const iso::DataElement& element) { return iso::dataElementToBytes(element); }

// Compares the header fields only; the data of the two templates may differ unnoticed.
bool sameHeader(const iso::BiometricDataTemplate& a, const iso::BiometricDataTemplate& b) {
  return a.getType() == b.getType() && a.getSubtype() == b.getSubtype() &&
         a.getFormatOwner() == b.getFormatOwner() && a.getFormatType() == b.getFormatType() &&
         a.getReferenceDataQualifier() == b.getReferenceDataQualifier();
}

void group(const uint8_t* data, size_t size) {
  const auto parsed = iso::parseBiometricInfoTemplateGroupOctets(iso::OctetString(data, size));
  if (!parsed) return;
  const ByteBuffer written = write(*parsed);
  const auto again = iso::parseBiometricInfoTemplateGroupOctets(iso::OctetString(written.data(), written.size()));
  fuzz::check(again != nullptr, "a written group does not parse");
  // The counts are compared before the loop, which indexes both lists by the size of the first.
  fuzz::check(again->getTemplates().size() == parsed->getTemplates().size(), "a written group has another count");
  for (size_t i = 0; i < parsed->getTemplates().size(); ++i)
    fuzz::check(sameHeader(*parsed->getTemplates()[i], *again->getTemplates()[i]),
                "a written information template reads back differently");
}

void information(const uint8_t* data, size_t size) {
  // The same bytes are tried under both readings, and a refusal under one still leaves the other
  // to run.
  for (bool contentOnly : {false, true}) {
    const auto parsed = iso::parseBiometricInformationTemplate(data, size, contentOnly);
    if (!parsed) continue;
    // writeInformationTemplate gets a bare pointer and no length, so informationTemplateSize must
    // cover everything it writes.
    ByteBuffer written(parsed->informationTemplateSize());
    parsed->writeInformationTemplate(written.data());
    // The written form is read with contentOnly false even if the input was taken as content
    // alone, so the writer has to produce the header in both cases.
    const auto again = iso::parseBiometricInformationTemplate(written, false);
    fuzz::check(again && sameHeader(*parsed, *again), "a written information template reads back differently");
  }
}

void dataTemplates(const uint8_t* data, size_t size) {
  const ByteBuffer bytes(data, size);
  if (const auto fingerprint = iso::makeBiometricDataTemplate(bytes, iso::kBiometricTypeFingerprint)) {
    // Each minutia stands for three bytes: 30 bytes must give 10. If a template is made from 31
    // bytes the check fails, so lengths that are no multiple of three have to be refused.
    fuzz::check(fingerprint->getMinutiae().size() * 3 == size, "minutiae and bytes differ");
    // Only the writing itself is exercised; the result is not compared.
    write(*fingerprint);
  }
  for (int type : {2, 16}) {
    const auto made = iso::makeBiometricDataTemplate(bytes, type);
    if (!made) continue;
    // The written template goes back through the same factory, which must then yield the data of
    // the first and not wrap the encoding once more as data. Giving std::equal both end iterators
    // makes a difference in length fail too.
    const auto again = iso::makeBiometricDataTemplate(write(*made), type);
    fuzz::check(again && std::equal(again->getData().begin(), again->getData().end(), made->getData().begin(),
                                    made->getData().end()),
                "a written data template reads back differently");
  }
}

}  // namespace

// The three checks share nothing but the input, so their order does not matter.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  group(data, size);
  information(data, size);
  dataTemplates(data, size);
  return 0;
}
