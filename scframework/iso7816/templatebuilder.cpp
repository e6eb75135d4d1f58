/*
 * Walks BER-TLV bytes and turns each value into an owned element through a factory picked by tag;
 * callers then take elements out of the parsed list by tag. The walk is shared: it calls the
 * virtual getFactory and putElement, so a template changes which tags are accepted simply by
 * answering from its rules. A template first strips the outer header, then walks the content and
 * checks the minimum counts. A parse that fails midway leaves the elements already stored in the
 * list.
 */
#include "scframework/iso7816/templatebuilder.h"

#include <stdexcept>

namespace scframework::iso7816 {

namespace {

template <typename List>
void checkRoom(const List& list) {
  if (list.size() >= list.max_size()) throw std::length_error("list too long");
}

}  // namespace

ElementFactory DataElementBuilder::getFactory(const BerTag&) { return &makeOctetStringElement; }

bool DataElementBuilder::putElement(const BerTag& tag, std::unique_ptr<DataElement> element) {
  checkRoom(m_elements);
  m_elements.emplace_back(tag, std::move(element));
  return true;
}

bool DataElementBuilder::parse(const std::uint8_t* p, std::size_t n) { return parseSequence(p, n); }

bool DataElementBuilder::parseSequence(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return true;
  if (p == nullptr) return false;
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t tagSize = tagSizeAt(p + pos, n - pos);
    if (tagSize == 0) return false;
    const BerTag tag(p + pos, tagSize);
    const ElementFactory factory = getFactory(tag);
    if (factory == nullptr) return false;
    pos += tagSize;
    const std::size_t lengthSize = lengthFieldSizeAt(p + pos, n - pos);
    if (lengthSize == 0) return false;
    const std::size_t length = static_cast<std::size_t>(BerLength(p + pos, lengthSize).getValue());
    pos += lengthSize;
    // Compared with the bytes left rather than as pos + length, which a huge length could wrap.
    // For 5A 02 11 22, pos is 2 here and n - pos is 2, so length 2 just fits.
    if (length > n - pos) return false;
    std::unique_ptr<DataElement> element = factory(p + pos, length);
    // The factory was already chosen, so in a template an empty value skipped here still counts
    // towards its rule's minimum and maximum.
    if (!element) {
      if (length != 0) return false;
    } else if (!putElement(tag, std::move(element))) {
      return false;
    }
    pos += length;
  }
  return true;
}

std::unique_ptr<DataElement> DataElementBuilder::take(const BerTag& tag) {
  for (auto it = m_elements.begin(); it != m_elements.end(); ++it) {
    if (it->first != tag) continue;
    std::unique_ptr<DataElement> element = std::move(it->second);
    m_elements.erase(it);
    return element;
  }
  return nullptr;
}

template <typename T>
std::unique_ptr<T> DataElementBuilder::takeAs(const BerTag& tag) {
  for (auto it = m_elements.begin(); it != m_elements.end(); ++it) {
    if (it->first != tag) continue;
    T* typed = dynamic_cast<T*>(it->second.get());
    // Only the first entry with the tag is looked at; a later one of the right class is not tried.
    if (typed == nullptr) return nullptr;
    // Ownership must leave the entry before the erase, which would otherwise destroy the element
    // that typed points to.
    it->second.release();
    m_elements.erase(it);
    return std::unique_ptr<T>(typed);
  }
  return nullptr;
}

std::unique_ptr<ByteElement> DataElementBuilder::takeByteElement(const BerTag& tag) { return takeAs<ByteElement>(tag); }
std::unique_ptr<OctetString> DataElementBuilder::takeOctetString(const BerTag& tag) { return takeAs<OctetString>(tag); }
std::unique_ptr<ShortElement> DataElementBuilder::takeShortElement(const BerTag& tag) {
  return takeAs<ShortElement>(tag);
}

// Consumes the element: a second call for a tag that occurred once returns the default.
std::uint8_t DataElementBuilder::getByte(const BerTag& tag, std::uint8_t defaultValue) {
  const auto element = takeByteElement(tag);
  return element ? element->getValue() : defaultValue;
}

std::uint16_t DataElementBuilder::getShort(const BerTag& tag, std::uint16_t defaultValue) {
  const auto element = takeShortElement(tag);
  return element ? element->getValue() : defaultValue;
}

core::IntBuffer<unsigned char> DataElementBuilder::getBytes(const BerTag& tag,
                                                            const core::IntBuffer<unsigned char>& defaultValue) {
  const auto element = takeOctetString(tag);
  if (!element) return core::IntBuffer<unsigned char>(defaultValue);
  return core::IntBuffer<unsigned char>(static_cast<const core::IntBuffer<unsigned char>&>(*element));
}

ElementFactory TemplateBuilder::getFactory(const BerTag& tag) {
  for (Rule& rule : m_rules) {
    if (rule.tag != tag || rule.maximum == 0 || rule.count >= rule.maximum) continue;
    // Counted when the factory is handed out, so each call uses up room. With two rules for one
    // tag, maximum 1 then 2, the first element goes to the first rule, the next two to the second,
    // and a fourth fails the walk.
    ++rule.count;
    return rule.factory;
  }
  return nullptr;
}

bool TemplateBuilder::matchesTemplateTag(const BerTag& tag) const { return !m_templateTag || *m_templateTag == tag; }

bool TemplateBuilder::parseContent(const std::uint8_t* p, std::size_t n) {
  // Counts start afresh for each parse, but elements left from an earlier one stay in the list.
  for (Rule& rule : m_rules) rule.count = 0;
  if (n != 0 && !parseSequence(p, n)) return false;
  for (const Rule& rule : m_rules) {
    if (rule.minimum != 0 && rule.count < rule.minimum) return false;
  }
  return true;
}

bool TemplateBuilder::parse(const std::uint8_t* p, std::size_t n) {
  const std::size_t tagSize = tagSizeAt(p, n);
  if (tagSize == 0) return false;
  const BerTag outer(p, tagSize);
  if (!matchesTemplateTag(outer)) return false;
  const std::uint8_t* value = skipTlvHeader(outer, p, n);
  if (value == nullptr) return false;
  return parseContent(value, n - static_cast<std::size_t>(value - p));
}

void TemplateBuilder::addElement(const BerTag& tag, int minimum, int maximum, ElementFactory factory) {
  checkRoom(m_rules);
  m_rules.push_back(Rule{tag, minimum, maximum, 0, factory});
}

}  // namespace scframework::iso7816
