#include "app/entry/process_entry.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace talvorin::app::entry {
namespace {

struct Calls {
  int run = 0;
  std::vector<std::pair<std::string, std::string>> self_test;
};

EntryPoints recording(Calls& calls, EntryResult self_test_result = {}) {
  return EntryPoints{[&calls, self_test_result](const std::string& cert, const std::string& key) {
                       calls.self_test.emplace_back(cert, key);
                       return self_test_result;
                     },
                     [&calls](std::span<const std::string>) -> EntryResult {
                       ++calls.run;
                       return {};
                     }};
}

TEST(ProcessEntry, ChoosesTheModeFromTheArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool runs_app;
    bool runs_self_test;
  };
  const Case cases[] = {
      {"no arguments", {}, true, false},
      {"other first argument", {"--verbose"}, true, false},
      {"flag with a value", {"--pqc-self-test=a", "b", "c"}, true, false},
      {"flag in second place", {"x", "--pqc-self-test", "a", "b"}, true, false},
      {"flag with two paths", {"--pqc-self-test", "cert.der", "key.pk8"}, false, true},
      {"flag alone", {"--pqc-self-test"}, false, false},
      {"flag with one path", {"--pqc-self-test", "cert.der"}, false, false},
      {"flag with three paths", {"--pqc-self-test", "a", "b", "c"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    auto result = dispatch(c.args, recording(calls));
    EXPECT_EQ(calls.run, c.runs_app ? 1 : 0);
    EXPECT_EQ(calls.self_test.size(), c.runs_self_test ? 1u : 0u);
    if (!c.runs_app && !c.runs_self_test) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), kSelfTestUsage);
    }
  }
}

TEST(ProcessEntry, SelfTestGetsBothPathsAndItsFailureBecomesStatusOne) {
  Calls calls;
  std::vector<std::string> args{"--pqc-self-test", "cert.der", "key.pk8"};
  auto result =
      dispatch(args, recording(calls, std::unexpected(WorkspaceError::internal("The TLS round trip failed."))));
  ASSERT_EQ(calls.self_test.size(), 1u);
  EXPECT_EQ(calls.self_test[0], (std::pair<std::string, std::string>{"cert.der", "key.pk8"}));
  std::ostringstream err;
  EXPECT_EQ(exit_status(result, err), 1);
  EXPECT_EQ(err.str(), "Error: The TLS round trip failed.\n");
  std::ostringstream quiet;
  EXPECT_EQ(exit_status(EntryResult{}, quiet), 0);
  EXPECT_EQ(quiet.str(), "");
}

TEST(ProcessEntry, VersionAloneAsksForTheVersionAndNothingElse) {
  int versions = 0;
  Calls calls;
  auto points = recording(calls);
  points.version = [&versions] {
    ++versions;
    return EntryResult{};
  };
  const std::vector<std::vector<std::string>> others{{"--version", "x"}, {"x", "--version"}, {"--version=1"}};
  for (const auto& args : others) ASSERT_TRUE(dispatch(args, points).has_value());
  EXPECT_EQ(versions, 0);
  EXPECT_EQ(calls.run, 3);
  const std::vector<std::string> alone{"--version"};
  ASSERT_TRUE(dispatch(alone, points).has_value());
  EXPECT_EQ(versions, 1);
  EXPECT_EQ(calls.run, 3);
}

// The real executable prints its own version, the one the build was made as.
TEST(ProcessEntry, ExecutablePrintsItsVersion) {
  const char* exe = std::getenv("TALVORIN_EXECUTABLE");
  ASSERT_NE(exe, nullptr);
  FILE* pipe = popen((std::string("'") + exe + "' --version 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 256> buffer{};
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(output, "talvorin " TALVORIN_TEST_PROJECT_VERSION "\n");
}

// The real executable, with the wrong number of self-test paths.
TEST(ProcessEntry, ExecutableRefusesAWrongSelfTestArgumentCount) {
  const char* exe = std::getenv("TALVORIN_EXECUTABLE");
  ASSERT_NE(exe, nullptr);
  const char* suffixes[] = {"", " a", " a b c"};
  for (const char* suffix : suffixes) {
    SCOPED_TRACE(suffix);
    std::string command = std::string("'") + exe + "' --pqc-self-test" + suffix + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 256> buffer{};
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(output, "Error: Expected synthetic certificate and PKCS#8 key paths.\n");
  }
}

}  // namespace
}  // namespace talvorin::app::entry
