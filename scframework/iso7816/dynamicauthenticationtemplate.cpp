/*
 * Holds the objects of a 7C template in a fixed array and moves them between that array and
 * BER-TLV bytes. One index ties everything together: it picks an object's tag, its slot in builder
 * and template, and its place in the output. The builder's slots are filled by the setters or, for
 * parsed elements, by putElement; build() then moves them into a template, which hands out copies.
 * A null slot means absent, an empty string means present without bytes.
 */
#include "scframework/iso7816/dynamicauthenticationtemplate.h"

#include "scframework/iso7816/constanttags.h"

namespace scframework::iso7816 {

namespace {

// The order must match the numeric indexes in the setters and getters, for example 2 for kTag82.
// Storing addresses lets the table exist before the tags are constructed; reading through it needs
// them constructed.
const BerTag* const kObjectTags[kDynamicAuthenticationObjectCount] = {
    &kTag80, &kTag81, &kTag82, &kTag83, &kTag84, &kTag85, &kTag86, &kTag67, &kTag91, &kTag7F4C, &kTag65,
};

}  // namespace

std::size_t dynamicAuthenticationObjectIndex(const BerTag& tag) {
  for (std::size_t i = 0; i < kDynamicAuthenticationObjectCount; ++i) {
    if (*kObjectTags[i] == tag) return i;
  }
  return kDynamicAuthenticationObjectCount;
}

// The index must be below kDynamicAuthenticationObjectCount, so a not-found result of the lookup
// above may not be passed on.
const BerTag& dynamicAuthenticationObjectTag(std::size_t index) { return *kObjectTags[index]; }

DynamicAuthenticationTemplate::DynamicAuthenticationTemplate(DynamicAuthenticationObjects&& objects)
    : DataObject(kTag7C), m_objects(std::move(objects)) {}

DynamicAuthenticationTemplate::~DynamicAuthenticationTemplate() = default;

// Must mirror writeValue, since DataObject writes this total as the length. Four bytes in 80 and
// an empty 82 give (1 + 1 + 4) + (1 + 1 + 0) = 8.
std::size_t DynamicAuthenticationTemplate::valueSize() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kDynamicAuthenticationObjectCount; ++i) {
    if (!m_objects[i]) continue;
    const std::size_t n = m_objects[i]->size();
    total += kObjectTags[i]->size() + BerLength(n).size() + n;
  }
  return total;
}

std::size_t DynamicAuthenticationTemplate::writeValue(std::uint8_t* output) const {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kDynamicAuthenticationObjectCount; ++i) {
    if (!m_objects[i]) continue;
    pos += kObjectTags[i]->write(output + pos);
    pos += BerLength(m_objects[i]->size()).write(output + pos);
    pos += m_objects[i]->write(output + pos);
  }
  return pos;
}

std::unique_ptr<OctetString> DynamicAuthenticationTemplate::copyObject(std::size_t index) const {
  if (!m_objects[index]) return nullptr;
  return std::make_unique<OctetString>(*m_objects[index]);
}

// An empty result stands for both an absent and an empty object; copyObject tells them apart by
// returning null.
core::IntBuffer<unsigned char> DynamicAuthenticationTemplate::copyBytes(std::size_t index) const {
  if (!m_objects[index]) return {};
  return core::IntBuffer<unsigned char>(static_cast<const core::IntBuffer<unsigned char>&>(*m_objects[index]));
}

DynamicAuthenticationTemplateBuilder::DynamicAuthenticationTemplateBuilder() {
  setTemplateTag(kTag7C);
  for (const BerTag* tag : kObjectTags) addOptionalElement(*tag, &makeOctetStringElement);
}

bool DynamicAuthenticationTemplateBuilder::putElement(const BerTag& tag, std::unique_ptr<DataElement> element) {
  const std::size_t index = dynamicAuthenticationObjectIndex(tag);
  auto* octets = dynamic_cast<OctetString*>(element.get());
  if (index == kDynamicAuthenticationObjectCount || octets == nullptr) return false;
  // Ownership is given up only after both checks, so a refused element is still freed by its
  // unique_ptr. The reset replaces an object already in the slot; the set-once rule lives in
  // setObject.
  element.release();
  m_objects[index].reset(octets);
  return true;
}

DynamicAuthenticationTemplateBuilder& DynamicAuthenticationTemplateBuilder::setObject(
    std::size_t index, core::IntBuffer<unsigned char>&& bytes) {
  // No setter turns m_valid back on, so after one refused set build() gives null even though the
  // first value is still stored. The refused bytes are also emptied out of the caller's buffer.
  if (m_built || m_objects[index]) {
    m_valid = false;
    bytes.resize(0, false);
    return *this;
  }
  m_objects[index] = std::make_unique<OctetString>(std::move(bytes));
  return *this;
}

DynamicAuthenticationTemplateBuilder& DynamicAuthenticationTemplateBuilder::set80(core::IntBuffer<unsigned char>&& bytes) {
  return setObject(0, std::move(bytes));
}
DynamicAuthenticationTemplateBuilder& DynamicAuthenticationTemplateBuilder::set81(core::IntBuffer<unsigned char>&& bytes) {
  return setObject(1, std::move(bytes));
}
// Stores an empty string rather than null, so the object is still encoded; alone it gives 7C 02 81
// 00.
DynamicAuthenticationTemplateBuilder& DynamicAuthenticationTemplateBuilder::setEmpty81() { return setObject(1, {}); }
DynamicAuthenticationTemplateBuilder& DynamicAuthenticationTemplateBuilder::set82(core::IntBuffer<unsigned char>&& bytes) {
  return setObject(2, std::move(bytes));
}
DynamicAuthenticationTemplateBuilder& DynamicAuthenticationTemplateBuilder::setEmpty82() { return setObject(2, {}); }
DynamicAuthenticationTemplateBuilder& DynamicAuthenticationTemplateBuilder::set83(core::IntBuffer<unsigned char>&& bytes) {
  return setObject(3, std::move(bytes));
}
DynamicAuthenticationTemplateBuilder& DynamicAuthenticationTemplateBuilder::set83(const std::uint8_t* bytes,
                                                                                  std::size_t length) {
  return setObject(3, core::IntBuffer<unsigned char>(bytes, length));
}
DynamicAuthenticationTemplateBuilder& DynamicAuthenticationTemplateBuilder::set84(const std::uint8_t* bytes,
                                                                                  std::size_t length) {
  return setObject(4, core::IntBuffer<unsigned char>(bytes, length));
}
DynamicAuthenticationTemplateBuilder& DynamicAuthenticationTemplateBuilder::set85(core::IntBuffer<unsigned char>&& bytes) {
  return setObject(5, std::move(bytes));
}

bool DynamicAuthenticationTemplateBuilder::hasData() const {
  for (const auto& object : m_objects) {
    if (object) return true;
  }
  return false;
}

std::unique_ptr<DynamicAuthenticationTemplate> DynamicAuthenticationTemplateBuilder::build() {
  // Set before the validity test, so setters are refused from the first build() on, whatever it
  // returns.
  m_built = true;
  if (!m_valid) return nullptr;
  return std::unique_ptr<DynamicAuthenticationTemplate>(new DynamicAuthenticationTemplate(std::move(m_objects)));
}

std::unique_ptr<DynamicAuthenticationTemplate> makeDynamicAuthenticationTemplate(
    const core::IntBuffer<unsigned char>& response) {
  DynamicAuthenticationTemplateBuilder builder;
  // The parse outcome becomes the builder's validity, so build() returns null for an answer that
  // did not parse.
  builder.m_valid = builder.parse(response.data(), response.size());
  builder.m_built = true;
  return builder.build();
}

}  // namespace scframework::iso7816
