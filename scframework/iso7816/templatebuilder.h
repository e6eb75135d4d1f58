// Parsers of BER-TLV sequences and templates: one owned element per TLV, made by a factory
// chosen per tag, with minimum and maximum counts per tag, handed out by tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/dataelement.h"

namespace scframework::iso7816 {

// (value, length) → owned element, or nothing when the value does not fit the element.
using ElementFactory = std::unique_ptr<DataElement> (*)(const std::uint8_t* value, std::size_t length);

class DataElementBuilder {
 public:
  using Entry = std::pair<BerTag, std::unique_ptr<DataElement>>;
  using EntryList = std::vector<Entry>;

  DataElementBuilder() = default;
  DataElementBuilder(const DataElementBuilder&) = delete;
  DataElementBuilder& operator=(const DataElementBuilder&) = delete;
  virtual ~DataElementBuilder() = default;

  // This class turns every TLV into an OctetString.
  virtual ElementFactory getFactory(const BerTag& tag);
  // Appends the pair to the parsed list.
  virtual bool putElement(const BerTag& tag, std::unique_ptr<DataElement> element);
  // Walks a sequence of TLVs; false on a malformed TLV, a tag without a factory, a value past
  // the end or a non-empty value the factory rejects (an empty rejected value is skipped).
  virtual bool parse(const std::uint8_t* p, std::size_t n);
  virtual EntryList& getElements() { return m_elements; }

  // Each of these removes the element it hands out from the parsed list (first in parse order).
  std::unique_ptr<DataElement> take(const BerTag& tag);
  // Empty when the tag is absent or its element is of another class (which then stays).
  std::unique_ptr<ByteElement> takeByteElement(const BerTag& tag);
  std::unique_ptr<OctetString> takeOctetString(const BerTag& tag);
  std::unique_ptr<ShortElement> takeShortElement(const BerTag& tag);
  std::uint8_t getByte(const BerTag& tag, std::uint8_t defaultValue);
  std::uint16_t getShort(const BerTag& tag, std::uint16_t defaultValue);
  // A copy of the bytes of the tag's OctetString, or of the default when there is none.
  core::IntBuffer<unsigned char> getBytes(const BerTag& tag,
                                          const core::IntBuffer<unsigned char>& defaultValue = {});

 protected:
  // The base walk, whatever parse a subclass puts in its place.
  bool parseSequence(const std::uint8_t* p, std::size_t n);

 private:
  template <typename T>
  std::unique_ptr<T> takeAs(const BerTag& tag);

  EntryList m_elements;
};

class TemplateBuilder : public DataElementBuilder {
 public:
  TemplateBuilder() = default;

  // The factory of the first rule for the tag that has room left (its count is raised), or none.
  ElementFactory getFactory(const BerTag& tag) override;
  // The outer tag must match the template tag (any tag when none is set); the content is every
  // byte after the outer header, whatever the outer length says.
  bool parse(const std::uint8_t* p, std::size_t n) override;
  // The content without the outer header; false when a rule's minimum is not met.
  virtual bool parseContent(const std::uint8_t* p, std::size_t n);
  virtual bool matchesTemplateTag(const BerTag& tag) const;

  void setTemplateTag(const BerTag& tag) { m_templateTag = std::make_unique<BerTag>(tag); }
  void addElement(const BerTag& tag, int minimum, int maximum, ElementFactory factory);
  void addMandatoryElement(const BerTag& tag, ElementFactory factory) { addElement(tag, 1, 1, factory); }
  void addOptionalElement(const BerTag& tag, ElementFactory factory) { addElement(tag, 0, 1, factory); }

 private:
  struct Rule {
    BerTag tag;
    int minimum;
    int maximum;
    int count;
    ElementFactory factory;
  };

  std::unique_ptr<BerTag> m_templateTag;
  std::vector<Rule> m_rules;
};

}  // namespace scframework::iso7816
