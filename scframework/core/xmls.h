// Objects that declare named members and collections and fill them from an XML document.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace xmls {

// One value held as narrow text; each kind reads the text its own way.
class MemberBase {
 public:
  virtual ~MemberBase() = default;
  const std::string& text() const { return m_value; }
  std::string& textRef() { return m_value; }

 protected:
  std::string m_value;
};

class xString : public MemberBase {
 public:
  xString& operator=(const std::string& text) {
    m_value = text;
    return *this;
  }
  const std::string& value() const { return m_value; }
};

class xInt : public MemberBase {
 public:
  xInt() { m_value = "0"; }
  xInt& operator=(int32_t number) {
    m_value = std::to_string(number);
    return *this;
  }
  int32_t value() const { return parse(m_value); }
  // A signed 32-bit decimal number after optional white space; anything after it is ignored. 0 when
  // there is no number or it does not fit.
  static int32_t parse(const std::string& text);
};

class xBool : public MemberBase {
 public:
  xBool() { m_value = "false"; }
  xBool& operator=(bool flag) {
    m_value = flag ? "true" : "false";
    return *this;
  }
  bool value() const { return parse(m_value); }
  // True exactly when the text, upper-cased, is "TRUE".
  static bool parse(const std::string& text);
};

class Serializable;

// A named, ordered collection of nested objects; it deletes the items it owns.
class CollectionBase {
 public:
  CollectionBase() = default;
  CollectionBase(const CollectionBase&) = delete;
  CollectionBase& operator=(const CollectionBase&) = delete;
  virtual Serializable* newElement() = 0;
  virtual ~CollectionBase() { clear(); }

  void clear();
  std::size_t size() const { return m_items.size(); }
  Serializable* getItem(std::size_t index) const { return m_items.at(index); }
  const std::string& name() const { return m_name; }
  void setName(const std::string& name) { m_name = name; }

 protected:
  void append(Serializable* item, bool owned);

 private:
  std::string m_name;
  std::vector<Serializable*> m_items;
  std::map<Serializable*, bool> m_owned;
};

template <typename T>
class Collection : public CollectionBase {
 public:
  ~Collection() override { clear(); }
  T* newElement() override {
    T* item = new T();
    append(item, true);
    return item;
  }
  T* getItem(std::size_t index) const { return static_cast<T*>(CollectionBase::getItem(index)); }
};

class Serializable {
 public:
  Serializable() = default;
  Serializable(const Serializable&) = delete;
  Serializable& operator=(const Serializable&) = delete;
  virtual ~Serializable() = default;

  // The member takes the default text; reading the document may replace it.
  void registerMember(const std::string& elementName, MemberBase& member, const std::string& defaultText);
  void registerCollection(const std::string& elementName, CollectionBase& collection);
  // "Property" children set the members named by their "Name" attribute to their text;
  // "Collection" children fill the collection of that name with one item per child element.
  void readTree(const boost::property_tree::ptree& node);

  const std::string& className() const { return m_className; }
  const std::string& version() const { return m_version; }

 protected:
  std::string m_className = "Serializable";
  std::string m_version = "1";

 private:
  std::vector<std::pair<std::string, std::string*>> m_members;
  std::vector<CollectionBase*> m_collections;
};

// Fills the object from the "Settings" element of the file. False when the file cannot be read or
// parsed, has no "Settings" element, or that element has no child; values assigned before an
// error stay.
bool loadXmlFile(const std::string& path, Serializable& object);
// The same over the file's content.
bool loadXmlText(const std::string& content, Serializable& object);

}  // namespace xmls
