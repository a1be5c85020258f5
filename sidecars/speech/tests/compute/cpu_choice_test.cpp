// The CPU variant chosen by timing: on this machine's own variants the measured choice is the
// fastest of the timings it took and is written to the cache; a cached choice is taken without
// timing while its key holds, and a file of another key, a damaged file or one naming a variant
// that is not here is timed over and rewritten. No figure is asserted: only which timing wins.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compute/cpu_choice.hpp"
#include "ggml-backend.h"

namespace speech::compute::cpu_choice {
namespace {

namespace fs = std::filesystem;
constexpr double kNotRun = std::numeric_limits<double>::infinity();

fs::path ggml_folder() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&ggml_backend_load), &info), 0);
  return fs::canonical(info.dli_fname).parent_path();
}

class CpuChoice : public testing::Test {
 protected:
  void SetUp() override {
    variants_ = runnable(ggml_folder());
    ASSERT_FALSE(variants_.empty()) << "no CPU variant runs on this processor";
    folder_ = fs::temp_directory_path() / ("talvorin-cpu-choice-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(folder_, error);
  }

  fs::path file() const { return folder_ / "cache" / "cpu-variant.json"; }

  // Timings that make the variant of the lowest score the fastest, counting the calls.
  Measure counting(int& calls) const {
    return [&calls](std::span<const Variant> variants) {
      ++calls;
      std::vector<Timing> timings;
      for (std::size_t i = 0; i < variants.size(); ++i) {
        const double s = 1.0 + double(variants.size() - i);
        timings.push_back({variants[i].name, {s, s, s}});
      }
      return timings;
    };
  }

  std::vector<Variant> variants_;
  fs::path folder_;
};

TEST_F(CpuChoice, FindsTheVariantsThisProcessorRunsHighestScoreFirst) {
  for (std::size_t i = 0; i < variants_.size(); ++i) {
    EXPECT_GT(variants_[i].score, 0) << variants_[i].name;
    EXPECT_EQ(variants_[i].module.filename(), "libggml-cpu-" + variants_[i].name + ".so");
    if (i > 0) {
      EXPECT_GE(variants_[i - 1].score, variants_[i].score);
    }
  }
  // The baseline runs on every x86-64 processor.
  EXPECT_TRUE(std::ranges::any_of(variants_, [](const Variant& v) { return v.name == "x64"; }));
  // The same files give the same key; one variant fewer gives another.
  EXPECT_EQ(cache_key(variants_), cache_key(variants_));
  EXPECT_NE(cache_key(variants_), cache_key(std::span(variants_).first(variants_.size() - 1)));
}

TEST_F(CpuChoice, TimesEveryVariantHereAndLoadsTheFastest) {
  const auto choice = choose(variants_, cache_key(variants_), file(), measure);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->source, Source::Measured);
  ASSERT_EQ(choice->timings.size(), variants_.size());
  for (std::size_t i = 0; i < variants_.size(); ++i) {
    EXPECT_EQ(choice->timings[i].name, variants_[i].name);
    // Every variant this processor runs runs the recogniser's product at least once; the first
    // every product, and a slow one none after it has lost.
    const auto& seconds = choice->timings[i].seconds;
    EXPECT_LT(seconds[0], kNotRun) << variants_[i].name;
    for (std::size_t p = 0; p < kProducts; ++p) {
      EXPECT_GT(seconds[p], 0) << variants_[i].name;
      if (i == 0) {
        EXPECT_LT(seconds[p], kNotRun) << variants_[i].name;
      }
      if (p > 0 && seconds[p - 1] == kNotRun) {
        EXPECT_EQ(seconds[p], kNotRun) << variants_[i].name;
      }
    }
  }
  const auto best = fastest(choice->timings);
  ASSERT_TRUE(best);
  EXPECT_EQ(choice->name, choice->timings[*best].name);
  EXPECT_GE(relative(choice->timings[*best], choice->timings), 1.0);
  for (const Timing& t : choice->timings)
    EXPECT_GE(relative(t, choice->timings), relative(choice->timings[*best], choice->timings)) << t.name;

  // Written: the next worker takes it without timing.
  int calls = 0;
  const auto again = choose(variants_, cache_key(variants_), file(), counting(calls));
  ASSERT_TRUE(again);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(again->source, Source::Cached);
  EXPECT_EQ(again->name, choice->name);
  EXPECT_TRUE(again->timings.empty());
}

TEST_F(CpuChoice, AnotherKeyIsTimedAgainAndReplacesTheCachedChoice) {
  int calls = 0;
  const auto first = choose(variants_, "processor A, build 1", file(), counting(calls));
  ASSERT_TRUE(first);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first->name, variants_.back().name);  // the fastest, whatever its score
  for (const char* key : {"processor B, build 1", "processor A, build 2"}) {
    SCOPED_TRACE(key);
    const int before = calls;
    const auto other = choose(variants_, key, file(), counting(calls));
    ASSERT_TRUE(other);
    EXPECT_EQ(calls, before + 1);
    EXPECT_EQ(other->source, Source::Measured);
    const auto cached = choose(variants_, key, file(), counting(calls));
    EXPECT_EQ(calls, before + 1);
    EXPECT_EQ(cached->source, Source::Cached);
  }
  // The first key's answer was replaced, not kept beside the others.
  const int before = calls;
  (void)choose(variants_, "processor A, build 1", file(), counting(calls));
  EXPECT_EQ(calls, before + 1);
}

TEST_F(CpuChoice, ADamagedCacheIsTimedOverAndRewritten) {
  const std::string key = cache_key(variants_);
  const nlohmann::json good{{"key", key}, {"variant", variants_.front().name}};
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not JSON", "\x01\x02garbage"},
      {"cut short", good.dump().substr(0, good.dump().size() / 2)},
      {"an array", "[1,2,3]"},
      {"no variant", nlohmann::json{{"key", key}}.dump()},
      {"a variant of another type", nlohmann::json{{"key", key}, {"variant", 7}}.dump()},
      {"a key of another type", nlohmann::json{{"key", 1}, {"variant", variants_.front().name}}.dump()},
      {"a variant not installed", nlohmann::json{{"key", key}, {"variant", "pentium"}}.dump()},
      {"a path for a variant", nlohmann::json{{"key", key}, {"variant", "../../lib/libc"}}.dump()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.text;
    int calls = 0;
    const auto choice = choose(variants_, key, file(), counting(calls));
    ASSERT_TRUE(choice);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(choice->source, Source::Measured);
    EXPECT_EQ(choice->name, variants_.back().name);
    const auto cached = choose(variants_, key, file(), counting(calls));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cached->name, variants_.back().name);
  }
  // A folder where the file should be, or no cache at all: timed, and nothing is kept.
  fs::remove(file());
  fs::create_directories(file());
  int calls = 0;
  EXPECT_EQ(choose(variants_, key, file(), counting(calls))->source, Source::Measured);
  EXPECT_EQ(choose(variants_, key, file(), counting(calls))->source, Source::Measured);
  EXPECT_EQ(choose(variants_, key, std::nullopt, counting(calls))->source, Source::Measured);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(fs::is_directory(file()));
  // Nothing half-written is left beside it.
  for (const auto& entry : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path().filename();
  EXPECT_FALSE(choose({}, key, file(), counting(calls)));
}

TEST(CpuChoiceFastest, TakesTheLowestWeightedGeometricMeanOverTheBestOfEachProduct) {
  struct Case {
    const char* name;
    std::vector<Timing> timings;
    std::optional<std::size_t> fastest;
  };
  const Case cases[] = {
      {"the quickest on every product", {{"zen4", {4, 2, 1}}, {"haswell", {2, 1, 1}}}, 1},
      // The recogniser's product weighs twice the prompt's and six times the token's: 1.4 times
      // as fast on it outweighs 1.4 times as slow on the prompt, and 1.3 times on both others.
      {"the recogniser's product faster", {{"zen4", {1.4, 1, 1}}, {"haswell", {1, 1.4, 1}}}, 1},
      {"the recogniser's against both", {{"zen4", {1.4, 1, 1}}, {"haswell", {1, 1.3, 1.3}}}, 1},
      {"the prompt far faster", {{"zen4", {1.2, 1, 1}}, {"haswell", {1, 1.5, 1}}}, 0},
      {"a tie goes to the earlier", {{"zen4", {1, 4, 1}}, {"haswell", {2, 1, 1}}}, 0},
      // A variant that could not run a product is never chosen, however fast on the rest.
      {"one that did not run a product", {{"zen4", {0.1, kNotRun, 0.1}}, {"haswell", {1, 1, 1}}}, 1},
      {"none ran", {{"zen4", {kNotRun, 1, 1}}, {"x64", {1, kNotRun, 1}}}, std::nullopt},
      {"no timings", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fastest(c.timings), c.fastest) << c.name;
  }
}

}  // namespace
}  // namespace speech::compute::cpu_choice
