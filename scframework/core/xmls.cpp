/*
 * Fills objects from XML by name. An object first registers its members and collections, which
 * stores pointers to them; loadXmlFile then reads the content for loadXmlText, which parses it and
 * passes the "Settings" element to readTree. That method recurses into a new object for each
 * collection item, so an item type must register its own fields before it is read, normally in its
 * constructor.
 */
#include "scframework/core/xmls.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/files.h"

namespace xmls {

namespace pt = boost::property_tree;

int32_t xInt::parse(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
  int64_t number = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + (text[i] - '0');
    // The bound lets 2147483648 through because it is the magnitude of INT32_MIN; the sign check
    // below rejects it when positive. Leaving here also keeps a long run of digits from
    // overflowing the 64-bit number.
    if (number > 2147483648LL) return 0;
  }
  if (negative) number = -number;
  if (number > INT32_MAX || number < INT32_MIN) return 0;
  return static_cast<int32_t>(number);
}

bool xBool::parse(const std::string& text) {
  if (text.size() != 4) return false;
  std::string upper = text;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper == "TRUE";
}

void CollectionBase::append(Serializable* item, bool owned) {
  m_items.push_back(item);
  m_owned[item] = owned;
}

// Collection's destructor calls this and the base destructor calls it again; the second call finds
// both containers empty.
void CollectionBase::clear() {
  for (Serializable* item : m_items)
    if (m_owned[item]) delete item;
  m_items.clear();
  m_owned.clear();
}

void Serializable::registerMember(const std::string& elementName, MemberBase& member, const std::string& defaultText) {
  // Keeps the address of the member's text, so the member must stay in place for as long as this
  // object is read into.
  m_members.emplace_back(elementName, &member.textRef());
  member.textRef() = defaultText;
}

void Serializable::registerCollection(const std::string& elementName, CollectionBase& collection) {
  collection.setName(elementName);
  m_collections.push_back(&collection);
}

// Collections are appended to, not emptied, so reading a second tree adds its items to the first
// ones. When a property occurs twice, the last one wins.
void Serializable::readTree(const pt::ptree& node) {
  for (const auto& [name, child] : node) {
    if (name != "Property") continue;
    std::string propertyName = child.get<std::string>("<xmlattr>.Name", "");
    for (auto& [elementName, value] : m_members)
      if (elementName == propertyName) *value = child.data();
  }
  for (const auto& [name, child] : node) {
    if (name != "Collection") continue;
    std::string collectionName = child.get<std::string>("<xmlattr>.Name", "");
    for (CollectionBase* collection : m_collections) {
      if (collection->name() != collectionName) continue;
      for (const auto& [itemName, item] : child) {
        // The parser stores attributes as a child of this name; without the skip, the collection's
        // own "Name" would create an extra item.
        if (itemName == "<xmlattr>") continue;
        collection->newElement()->readTree(item);
      }
    }
  }
}

bool loadXmlFile(const std::string& path, Serializable& object) {
  try {
    std::ifstream file(platform::nativePath(path), std::ios::binary);
    if (!file) return false;
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return false;  // a folder, or a read error
    return loadXmlText(content, object);
  } catch (const std::exception&) {
    return false;
  }
}

bool loadXmlText(const std::string& content, Serializable& object) {
  try {
    std::istringstream stream(content);
    pt::ptree tree;
    // Comments would otherwise become nodes of the tree, and one inside a collection would count
    // as an item.
    pt::read_xml(stream, tree, pt::xml_parser::no_comments);
    const pt::ptree& settings = tree.get_child("Settings");
    if (settings.empty()) return false;
    object.readTree(settings);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace xmls
