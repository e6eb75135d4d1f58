// A data cache for card-service tests: the callbacks over a map, every call logged as
// "get <key>", "add <key>", "add <key> unless <mark key>", "update <key>" or "remove <key>".
// Without the one-look add (oneLookAdd false) the service looks for the mark itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scframework/card/servicetypes.h"

namespace scframework::card::testing {

class RecordingCache {
 public:
  std::map<std::string, std::vector<std::uint8_t>> entries;
  std::vector<std::string> calls;
  bool oneLookAdd = true;

  // Callbacks bound to this cache, which must outlive their use.
  DataCacheCallbacks callbacks() {
    DataCacheCallbacks c;
    c.getData = [this](const std::string& key, std::vector<std::uint8_t>& data) {
      calls.push_back("get " + key);
      const auto found = entries.find(key);
      if (found == entries.end()) return false;
      data = found->second;
      return true;
    };
    c.addData = [this](const scframework::card::CacheAdmission&, const std::string& key, const std::vector<std::uint8_t>& data) {
      calls.push_back("add " + key);
      entries[key] = data;
      return true;
    };
    c.updateData = [this](const scframework::card::CacheAdmission&, const std::string& key, const std::vector<std::uint8_t>& data) {
      calls.push_back("update " + key);
      const auto found = entries.find(key);
      if (found == entries.end()) return false;
      found->second = data;
      return true;
    };
    c.removeData = [this](const std::string& key) {
      calls.push_back("remove " + key);
      return entries.erase(key) != 0;
    };
    if (oneLookAdd)
      c.addDataUnlessMarked = [this](const scframework::card::CacheAdmission&, const std::string& key, const std::string& markKey,
                                     const std::vector<std::uint8_t>& data, bool& marked) {
        calls.push_back("add " + key + " unless " + markKey);
        const auto mark = entries.find(markKey);
        marked = mark != entries.end() && !mark->second.empty();
        if (!marked) entries[key] = data;
        return true;
      };
    return c;
  }
};

}  // namespace scframework::card::testing
