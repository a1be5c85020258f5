#include "entry/entry_points.hpp"

namespace talvorin::entry {

EntryPoints default_entry_points() {
  EntryPoints points;
  points.self_test = [](const std::string&, const std::string&) -> EntryResult {
    return std::unexpected(std::string("The crypto self-test is not part of this build."));
  };
  points.run = []() -> EntryResult {
    return std::unexpected(std::string("The desktop shell is not part of this build."));
  };
  return points;
}

}  // namespace talvorin::entry
