/*
 * Fills the table of start modes with two callables: the self-test writes its report to standard
 * output, and `run` returns an error text instead of starting anything.
 */
#include "entry/entry_points.hpp"

#include <iostream>

#include "pqc_self_test/pqc_self_test.hpp"

namespace talvorin::entry {

EntryPoints default_entry_points() {
  EntryPoints points;
  points.self_test = [](const std::string& certificate_path, const std::string& key_path) -> EntryResult {
    return pqc_self_test(certificate_path, key_path, std::cout);
  };
  points.run = []() -> EntryResult {
    return std::unexpected(std::string("The desktop shell is not part of this build."));
  };
  return points;
}

}  // namespace talvorin::entry
