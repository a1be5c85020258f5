/*
 * Fills the table of start modes that `dispatch` picks from.
 */
#include "app/entry/entry_points.hpp"

#include <iostream>

#include "security/pqc_self_test/pqc_self_test.hpp"
#include "app/shell/run.hpp"

namespace talvorin::app::entry {

EntryPoints default_entry_points() {
  EntryPoints points;
  // The self-test's report goes to standard output; a failure returns as the result, which
  // `exit_status` prints to the stream its caller chose.
  points.self_test = [](const std::string& certificate_path, const std::string& key_path) -> EntryResult {
    return security::pqc_self_test::pqc_self_test(certificate_path, key_path, std::cout);
  };
  points.run = [](std::span<const std::string> args) -> EntryResult { return shell::run(args); };
  points.version = []() -> EntryResult {
    std::cout << "talvorin " << TALVORIN_APP_VERSION << '\n';
    return {};
  };
  return points;
}

}  // namespace talvorin::app::entry
