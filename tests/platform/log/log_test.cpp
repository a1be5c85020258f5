/*
 * Settles at compile time, with static_asserts, which argument and format types the log calls
 * take, and compares at run time the exact bytes that reach standard error. A test that reads
 * output puts a StderrPipe in place first, then writes, then calls take(), which ends the capture
 * before the comparison. The process name and the minimum level belong to the whole process, so
 * tests share them and the fixture resets them between tests.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/stderr_pipe.hpp"

namespace talvorin::platform::log {
namespace {

using testing::StderrPipe;

enum class Stage : std::uint8_t { Queued, Export, Publish };
// Publish has no entry here, which gives the tests a value that must fall back to a default name.
constexpr std::array kStageNames{std::pair{Stage::Queued, std::string_view("Queued")},
                                 std::pair{Stage::Export, std::string_view("Export")}};
// With this function beside the enum, a Stage passed straight to the log comes out by name,
// Stage::Queued as "Queued"; Unnamed has no such function and comes out as its number.
Token log_name(Stage stage) { return name_in<kStageNames>(stage); }

// One negative value and one above 255, so printing through an unsigned or one-byte type would
// show.
enum class Unnamed : std::int16_t { Low = -3, High = 300 };

// The arguments a placeholder takes, and none it must not.
template <class... Args>
concept Accepted = requires(const Args&... args) {
  // Four placeholders, so the lists below have four types each; the refused ones start with three
  // ints, which leaves the last type as the one reason for refusal.
  info("{} {} {} {}", args...);
};
template <class Text>
concept AcceptedAsFormat = requires(const Text& text) {
  info(text);
};

static_assert(Accepted<int, double, bool, Token>);
static_assert(Accepted<Stage, Unnamed, std::optional<int>, std::uint8_t>);
static_assert(Accepted<std::int64_t, std::uint64_t, float, std::optional<Stage>>);
static_assert(!Accepted<int, int, int, std::string>);
static_assert(!Accepted<int, int, int, std::string_view>);
static_assert(!Accepted<int, int, int, const char*>);
// An array is tried apart from const char*: the concept takes its arguments by reference, so the
// array does not decay to a pointer first.
static_assert(!Accepted<int, int, int, char[12]>);
static_assert(!Accepted<int, int, int, char>);
static_assert(!Accepted<int, int, int, char8_t>);
// Wrapping text does not get it accepted: std::optional<int> passes above,
// std::optional<std::string> must not.
static_assert(!Accepted<int, int, int, std::optional<std::string>>);
static_assert(!Accepted<int, int, int, int*>);
static_assert(!Accepted<int, int, int, std::nullptr_t>);
static_assert(!AcceptedAsFormat<std::string>);
static_assert(!AcceptedAsFormat<std::string_view>);
static_assert(!AcceptedAsFormat<const char*>);

// Every case of the file starts from the defaults a program has before it names itself.
class LogTest : public ::testing::Test {
 protected:
  // Without this, the name "talvorin-speech" set by one test would head lines that a later test
  // expects to begin with "talvorin".
  void TearDown() override { start("talvorin", Level::Info); }
};

// The call is kept as a function, so that it runs once the capture is in place and not while the
// table is built.
struct FormatCase {
  const char* name;
  std::function<void()> write;
  std::string line;
};

TEST_F(LogTest, EachArgumentKindIsWrittenInItsPlaceholder) {
  const std::vector<FormatCase> cases{
      {"no placeholder", [] { info("summary tokenizer counts did not agree"); },
       "talvorin: info: summary tokenizer counts did not agree\n"},
      {"token and named enum", [] { warning("backup: stage={} kind={}", log_name(Stage::Export), Stage::Queued); },
       "talvorin: warning: backup: stage=Export kind=Queued\n"},
      {"enum outside its name table", [] { error("stage={}", Stage::Publish); }, "talvorin: error: stage=unknown\n"},
      {"unnamed enum as its number", [] { info("{} {}", Unnamed::Low, Unnamed::High); }, "talvorin: info: -3 300\n"},
      {"integers at the edges", [] { info("{} {} {}", INT64_MIN, UINT64_MAX, std::uint8_t{200}); },
       "talvorin: info: -9223372036854775808 18446744073709551615 200\n"},
      {"floating point, shortest form", [] { info("ms={} ratio={}", 1250.0, 0.125F); },
       "talvorin: info: ms=1250 ratio=0.125\n"},
      {"bools", [] { info("finished={} cut={}", true, false); }, "talvorin: info: finished=true cut=false\n"},
      {"optional with and without a value",
       [] { info("latency={} chunks={}", std::optional<double>(), std::optional(2)); },
       "talvorin: info: latency=none chunks=2\n"},
      {"placeholders side by side and at both ends", [] { info("{}{}:{}", 1, 2, 3); }, "talvorin: info: 12:3\n"},
      {"a debug line under the default minimum", [] { debug("not shown {}", 1); }, ""},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a line is compared without the output of the cases before
    // it.
    StderrPipe captured;
    c.write();
    EXPECT_EQ(captured.take(), c.line);
  }
}

TEST_F(LogTest, TheProcessNameSetAtStartPrefixesEveryLine) {
  // No level is given, and under the default the info line below must still get through.
  start("talvorin-speech");
  StderrPipe captured;
  error("capture: command failed code={}", 4);
  info("asr: samples={}", 16000);
  EXPECT_EQ(captured.take(),
            "talvorin-speech: error: capture: command failed code=4\ntalvorin-speech: info: asr: samples=16000\n");
}

TEST_F(LogTest, OnlyLinesAtOrAboveTheMinimumAreWritten) {
  // Each text is the tail of the first, starting at the minimum's own line: Warning drops the
  // debug and info lines and keeps two.
  const std::map<Level, std::string> written{
      {Level::Debug, "talvorin: debug: d\ntalvorin: info: i\ntalvorin: warning: w\ntalvorin: error: e\n"},
      {Level::Info, "talvorin: info: i\ntalvorin: warning: w\ntalvorin: error: e\n"},
      {Level::Warning, "talvorin: warning: w\ntalvorin: error: e\n"},
      {Level::Error, "talvorin: error: e\n"},
  };
  for (const auto& [minimum, lines] : written) {
    SCOPED_TRACE(static_cast<int>(minimum));
    set_minimum(minimum);
    // Under Debug this holds whatever enabled() says; under a higher minimum it demands that debug
    // is off.
    EXPECT_FALSE(enabled(Level::Debug) && minimum != Level::Debug);
    StderrPipe captured;
    debug("d");
    info("i");
    warning("w");
    error("e");
    EXPECT_EQ(captured.take(), lines);
  }
}

TEST_F(LogTest, ALineLongerThanItsBufferIsCutAndStillEndsTheLine) {
  std::array<std::uint64_t, 150> numbers{};
  numbers.fill(UINT64_MAX);  // 20 digits each: 3000 characters of text
  StderrPipe captured;
  // Spreads the array into 150 separate arguments, one for each placeholder, as the count has to
  // match the format.
  std::apply(
      [](auto... n) {
        info(
            "{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}"
            "{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}"
            "{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}",
            n...);
      },
      numbers);
  // If the cut line had lost its newline, this text would run on from it and the last check would
  // fail.
  info("next");
  const std::string text = captured.take();
  const std::string prefix = "talvorin: info: ";
  const std::size_t end = text.find('\n');
  ASSERT_NE(end, std::string::npos);
  const std::string first = text.substr(0, end);
  // The capacity covers the text after the prefix, and the three closing dots count towards it: 16
  // characters of prefix plus exactly kCapacity.
  EXPECT_EQ(first.size(), prefix.size() + Line::kCapacity);
  EXPECT_TRUE(first.starts_with(prefix + "18446744073709551615"));
  EXPECT_TRUE(first.ends_with("..."));
  EXPECT_EQ(text.substr(end + 1), "talvorin: info: next\n");
}

TEST_F(LogTest, LinesOfConcurrentThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  StderrPipe captured;
  {
    // Leaving this block joins the threads, so their last lines are written before take() restores
    // standard error.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          warning("writer={} line={} padding={} {} {} {} {} {} {} {}", t, i, UINT64_MAX, UINT64_MAX, UINT64_MAX,
                  UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX);
        }
      });
    }
  }
  const std::string text = captured.take();
  std::istringstream lines(text);
  std::vector<int> next(kThreads, 0);
  std::string line;
  std::string padding;
  for (int i = 0; i < 8; ++i) padding += (i == 0 ? "" : " ") + std::to_string(UINT64_MAX);
  int count = 0;
  while (std::getline(lines, line)) {
    int writer = -1;
    int number = -1;
    // Room for the 511 characters the pattern may store and the closing zero; the expected padding
    // is 8 numbers of 20 digits and 7 spaces, 167 characters.
    char rest[512] = {};
    ASSERT_EQ(
        std::sscanf(line.c_str(), "talvorin: warning: writer=%d line=%d padding=%511[0-9 ]", &writer, &number, rest), 3)
        << line;
    // Must come before the checks below, which use writer as an index into next.
    ASSERT_TRUE(writer >= 0 && writer < kThreads) << line;
    // Each writer's lines arrive whole and in its own order.
    EXPECT_EQ(number, next[writer]) << line;
    EXPECT_EQ(std::string(rest), padding) << line;
    next[writer] = number + 1;
    ++count;
  }
  // The order check cannot notice lines lost at a writer's end; the count can: 8 threads of 2000
  // lines make 16000.
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_TRUE(text.ends_with('\n'));
}

TEST_F(LogTest, ANameTableGivesTokensAndItsFallback) {
  EXPECT_EQ(name_in<kStageNames>(Stage::Queued).view(), "Queued");
  EXPECT_EQ(name_in<kStageNames>(Stage::Export).view(), "Export");
  EXPECT_EQ(name_in<kStageNames>(Stage::Publish).view(), "unknown");
  EXPECT_EQ(name_in<kStageNames>(Stage::Publish, "None").view(), "None");
}

}  // namespace
}  // namespace talvorin::platform::log
