// The dynamic authentication template of GENERAL AUTHENTICATE (tag 0x7C) and its builder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/dataelement.h"
#include "scframework/iso7816/templatebuilder.h"

namespace scframework::iso7816 {

// The template's data objects, in the one order used for storage, encoding and parsing.
inline constexpr std::size_t kDynamicAuthenticationObjectCount = 11;
// The index of a tag among the data objects, or kDynamicAuthenticationObjectCount.
std::size_t dynamicAuthenticationObjectIndex(const BerTag& tag);
const BerTag& dynamicAuthenticationObjectTag(std::size_t index);

using DynamicAuthenticationObjects = std::array<std::unique_ptr<OctetString>, kDynamicAuthenticationObjectCount>;

class DynamicAuthenticationTemplate : public DataObject {
 public:
  ~DynamicAuthenticationTemplate() override;

  // Present objects in table order, each as tag, BER length, bytes (an empty one as tag 00).
  std::size_t valueSize() const override;
  std::size_t writeValue(std::uint8_t* output) const override;

  // Copies; the template keeps its objects. Empty when the object is absent.
  std::unique_ptr<OctetString> getObject80() const { return copyObject(0); }
  std::unique_ptr<OctetString> getObject81() const { return copyObject(1); }
  std::unique_ptr<OctetString> getObject82() const { return copyObject(2); }
  core::IntBuffer<unsigned char> getBytes82() const { return copyBytes(2); }
  core::IntBuffer<unsigned char> getBytes84() const { return copyBytes(4); }
  core::IntBuffer<unsigned char> getBytes86() const { return copyBytes(6); }
  // 0x82 present and not empty.
  bool has82() const { return m_objects[2] && !m_objects[2]->empty(); }

 private:
  friend class DynamicAuthenticationTemplateBuilder;
  explicit DynamicAuthenticationTemplate(DynamicAuthenticationObjects&& objects);
  std::unique_ptr<OctetString> copyObject(std::size_t index) const;
  core::IntBuffer<unsigned char> copyBytes(std::size_t index) const;

  DynamicAuthenticationObjects m_objects;
};

// Assembles a template with set-once setters, or parses one from a card's answer. A second set
// of one object, or any set after build, makes the builder invalid: build then gives nothing.
class DynamicAuthenticationTemplateBuilder : public TemplateBuilder {
 public:
  DynamicAuthenticationTemplateBuilder();

  // Stores a parsed OctetString as the object of its tag; false for any other tag or element.
  bool putElement(const BerTag& tag, std::unique_ptr<DataElement> element) override;

  DynamicAuthenticationTemplateBuilder& set80(core::IntBuffer<unsigned char>&& bytes);
  DynamicAuthenticationTemplateBuilder& set81(core::IntBuffer<unsigned char>&& bytes);
  DynamicAuthenticationTemplateBuilder& setEmpty81();
  DynamicAuthenticationTemplateBuilder& set82(core::IntBuffer<unsigned char>&& bytes);
  DynamicAuthenticationTemplateBuilder& setEmpty82();
  DynamicAuthenticationTemplateBuilder& set83(core::IntBuffer<unsigned char>&& bytes);
  DynamicAuthenticationTemplateBuilder& set83(const std::uint8_t* bytes, std::size_t length);
  DynamicAuthenticationTemplateBuilder& set84(const std::uint8_t* bytes, std::size_t length);
  DynamicAuthenticationTemplateBuilder& set85(core::IntBuffer<unsigned char>&& bytes);

  // Any of the objects set.
  bool hasData() const;
  bool isValid() const { return m_valid; }
  // Moves the objects into a new template (a second build gives an empty one); nothing when
  // the builder is invalid.
  std::unique_ptr<DynamicAuthenticationTemplate> build();

 private:
  friend std::unique_ptr<DynamicAuthenticationTemplate> makeDynamicAuthenticationTemplate(
      const core::IntBuffer<unsigned char>& response);
  DynamicAuthenticationTemplateBuilder& setObject(std::size_t index, core::IntBuffer<unsigned char>&& bytes);

  bool m_valid = true;
  bool m_built = false;
  DynamicAuthenticationObjects m_objects;
};

// A GENERAL AUTHENTICATE answer as a template: 0x7C with each of the data objects at most once.
std::unique_ptr<DynamicAuthenticationTemplate> makeDynamicAuthenticationTemplate(
    const core::IntBuffer<unsigned char>& response);

}  // namespace scframework::iso7816
