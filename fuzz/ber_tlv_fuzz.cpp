// BER-TLV elements: tags, lengths, skipTlvHeader, one whole TLV, a sequence of TLVs and a
// template with counted rules.
#include "scframework/iso7816/dataelement.h"
#include "scframework/iso7816/templatebuilder.h"

#include <algorithm>

#include "fuzz/fuzzsupport.h"

namespace iso = scframework::iso7816;
using Bytes = std::vector<uint8_t>;

namespace {

// Copies the encoding into a plain vector, so that results can be compared with == and appended to
// one another.
Bytes toBytes(const iso::DataElement& element) {
  const auto buffer = iso::dataElementToBytes(element);
  return Bytes(buffer.begin(), buffer.end());
}

// A sequence of TLVs written back from the parsed list, each value as an octet string.
Bytes writeSequence(iso::DataElementBuilder& builder) {
  Bytes out;
  for (const auto& [tag, element] : builder.getElements()) {
    const Bytes value = toBytes(*element);
    const Bytes tlv = toBytes(iso::ImplicitOctetString(tag, value.data(), value.size()));
    out.insert(out.end(), tlv.begin(), tlv.end());
  }
  return out;
}

// Measures the tag, parses exactly that many bytes, then does the same for the length field behind
// it. Each size is checked against the input before it is used as an offset, so size - tagSize
// cannot wrap.
void headers(const uint8_t* data, size_t size) {
  const size_t tagSize = iso::tagSizeAt(data, size);
  fuzz::check(tagSize <= 3 && tagSize <= size, "tag size beyond the input");
  if (auto tag = iso::parseBerTag(data, tagSize)) {
    fuzz::check(toBytes(*tag) == Bytes(data, data + tagSize), "a tag writes back differently");
    // The expected tag is the one just read, so skipTlvHeader can only refuse because of what
    // follows it. Null is accepted here; a pointer must lie past the first byte and may equal data
    // + size, which is an empty value.
    const iso::BerTag expected(tag->getValue());
    if (const uint8_t* value = iso::skipTlvHeader(expected, data, size)) {
      fuzz::check(value > data && value <= data + size, "skipTlvHeader points outside the input");
    }
    const size_t lengthSize = iso::lengthFieldSizeAt(data + tagSize, size - tagSize);
    fuzz::check(lengthSize <= 3 && lengthSize <= size - tagSize, "length field beyond the input");
    if (auto length = iso::parseBerLength(data + tagSize, lengthSize)) {
      fuzz::check(length->getValue() <= 0xFFFF, "a length above 0xFFFF");
      fuzz::check(iso::berLengthFieldSize(length->getValue()) == length->size(), "length field sizes differ");
    }
  } else {
    // Where no tag parses, no expected tag may match; 0x53 merely serves as one to ask for.
    fuzz::check(iso::skipTlvHeader(iso::BerTag(0x53), data, size) == nullptr, "skipTlvHeader accepts a malformed tag");
  }
}

// Compares the first writing with the second, not with the input, since the input may use a longer
// length field than the writer does. That is why the written size may be smaller than the input
// but not larger.
void oneTlv(const uint8_t* data, size_t size) {
  const auto tlv = iso::parseImplicitOctetString(data, size);
  if (!tlv) return;
  const Bytes written = toBytes(*tlv);
  fuzz::check(written.size() <= size, "a TLV writes back longer");
  const auto again = iso::parseImplicitOctetString(written.data(), written.size());
  fuzz::check(again && again->getTag() == tlv->getTag(), "a written TLV does not parse back");
  fuzz::check(toBytes(*again) == written, "a written TLV reads back differently");
  const auto value = tlv->getValueBytes();
  // The value must end exactly where the input ends, so bytes left over after the TLV count as a
  // failure. For 53 02 AA BB the value has 2 bytes and starts at data + 4 - 2. The size comparison
  // stands first to keep that pointer from falling before data.
  fuzz::check(value.size() <= size && std::equal(value.begin(), value.end(), data + size - value.size()),
              "the value is not the input's last bytes");
}

void sequence(const uint8_t* data, size_t size) {
  iso::DataElementBuilder builder;
  if (!builder.parse(data, size)) return;
  // As with a single TLV, the first writing is the reference: parsing it and writing it again must
  // give the same bytes in the same order.
  const Bytes written = writeSequence(builder);
  iso::DataElementBuilder again;
  fuzz::check(again.parse(written.data(), written.size()), "a written sequence does not parse back");
  fuzz::check(writeSequence(again) == written, "a written sequence reads back differently");
}

// Rules of all three factories, as the card's answers are parsed.
void templated(const uint8_t* data, size_t size) {
  iso::TemplateBuilder builder;
  builder.setTemplateTag(iso::BerTag(0x7F49));
  builder.addMandatoryElement(iso::BerTag(0x86), &iso::makeOctetStringElement);
  builder.addOptionalElement(iso::BerTag(0x80), &iso::makeByteElement);
  builder.addElement(iso::BerTag(0x81), 0, 2, &iso::makeShortElement);
  builder.addElement(iso::BerTag(0x5F2E), 0, 3, &iso::makeOctetStringElement);
  if (!builder.parse(data, size)) return;
  // Both elements may be absent after a successful parse. The results are dropped, as the calls
  // themselves are what is exercised.
  builder.getByte(iso::BerTag(0x80), 0);
  builder.getShort(iso::BerTag(0x81), 0);
  fuzz::check(builder.takeOctetString(iso::BerTag(0x86)) != nullptr, "a mandatory element is missing");
  // The loop ends only when take returns null, so take must give up an element each time it
  // returns one; otherwise this never finishes.
  while (builder.take(iso::BerTag(0x5F2E))) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each check reads the same input from its start, and a refusal in one does not keep the others
  // from running.
  headers(data, size);
  oneTlv(data, size);
  sequence(data, size);
  templated(data, size);
  return 0;
}
