// The recorded calls and the scripted statuses of a stand-in kit (callers hold its mutex).
#pragma once

#include <map>
#include <string>

namespace biokits {

template <typename Status>
struct CallScript {
  std::map<std::string, Status> statuses;  // by function; 0 when not scripted
  std::string trail;                       // the calls, separated by ";"

  void record(const std::string& call) {
    if (!trail.empty()) trail += ";";
    trail += call;
  }
  Status scripted(const char* function) const {
    const auto found = statuses.find(function);
    return found != statuses.end() ? found->second : 0;
  }
  void clear() {
    statuses.clear();
    trail.clear();
  }
};

}  // namespace biokits
