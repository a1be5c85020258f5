// The claim checks measured as a reader would: every file of claims_cases/ is a table of one
// kind, "supported_<kind>.tsv" answers that must be accepted on the first round and
// "unsupported_<kind>.tsv" answers that must be refused. A row is read as
// claims_rows.hpp reads it; the workspace's clients are the names the labels start with and those
// listed in claims_cases/clients.txt. Both rates are printed; every row must hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "tests/domain/assistant/grounding/claims_rows.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

using namespace testing;

struct Tally {
  std::size_t held = 0;
  std::size_t rows = 0;
};

TEST(ClaimsTable, SupportedAcceptedAndUnsupportedRefused) {
  ASSERT_TRUE(fs::is_directory(cases_dir())) << cases_dir();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(cases_dir()))
    if (entry.path().extension() == ".tsv") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  const auto workspace = listed_clients(cases_dir() / "clients.txt");
  Tally supported;
  Tally unsupported;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    const bool want_accepted = name.starts_with("supported_");
    if (!want_accepted && !name.starts_with("unsupported_")) {
      ADD_FAILURE() << name << ": a table is supported_<kind>.tsv or unsupported_<kind>.tsv";
      continue;
    }
    Tally tally;
    for (const auto& row : read_table(file)) {
      const auto got = first_round(row, workspace);
      const bool held = got.has_value() == want_accepted && (got || got.error().message() == kInvalidResponse);
      ++tally.rows;
      if (held) ++tally.held;
      EXPECT_TRUE(held) << row.where << (want_accepted ? ": refused " : ": accepted ") << row.answer;
    }
    std::cout << "claims table " << name << ": " << tally.held << "/" << tally.rows
              << (want_accepted ? " accepted" : " refused") << '\n';
    auto& total = want_accepted ? supported : unsupported;
    total.held += tally.held;
    total.rows += tally.rows;
  }
  std::cout << "claims tables: supported accepted " << supported.held << "/" << supported.rows
            << ", unsupported refused " << unsupported.held << "/" << unsupported.rows << '\n';
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
