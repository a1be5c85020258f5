// Which of the CPU variants this processor runs the worker's products fastest on. ggml's own score
// ranks the variants by the instructions they use, but a variant with wider instructions can run
// our products on slower kernels than a narrower one (ours are written for some levels only), so
// the choice is measured: the recogniser's and the language model's product shapes timed on one
// thread on each variant the processor can run, a fraction of a second in all, once per processor
// and build. The answer is kept in a small file beside the compiled-model cache, under a key of
// the processor's identity and features and the build of the worker and of each variant, and is
// measured again whenever that key changes or the file cannot be read.
//
// Each variant is timed from its own module, opened on its own and closed again, without entering
// ggml's registry: only the variant finally chosen is loaded for the process.
//
// Thread safety: the functions keep no state; `measure` must not run beside a product on a variant
// it opens.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace speech::compute::cpu_choice {

// One variant module ("libggml-cpu-<name>.so") and ggml's score of this processor for it.
struct Variant {
  std::string name;
  std::filesystem::path module;
  int score = 0;
};

// The variants in `folder` this processor can run (score above zero), highest score first.
std::vector<Variant> runnable(const std::filesystem::path& folder);

// The products timed: the recogniser's encoder, the language model reading a prompt and writing
// one token.
inline constexpr std::size_t kProducts = 3;

// A variant's best seconds on each product; infinite where it could not run one.
struct Timing {
  std::string name;
  std::array<double, kProducts> seconds{};
};

// Each variant's timing, in the order given: the best of three runs after a first that warms it
// up, the runs in rounds over the variants. A variant already far slower than the best so far on
// its first runs is not run again: it keeps those figures, the products it did not reach infinite.
std::vector<Timing> measure(std::span<const Variant> variants);

// The fastest timing's index: the lowest `relative`, the earlier on a tie; none when no variant ran
// every product.
std::optional<std::size_t> fastest(std::span<const Timing> timings);

// A timing's seconds over the best of each product, in a geometric mean weighted by the products'
// shares of the worker's work: the recogniser's 0.6, the prompt's 0.3, the token's 0.1 (1: the
// best on every one); infinite when it did not run them all.
double relative(const Timing& timing, std::span<const Timing> all);

// What a cached choice holds for: this processor (vendor, model, features the kernel enables) and
// the build of this program and of every variant module.
std::string cache_key(std::span<const Variant> variants);

// $HOME/.cache/app.talvorin.speech/"cpu-variant.json"; none without HOME.
std::optional<std::filesystem::path> cache_file();

enum class Source { Measured, Cached };

struct Choice {
  std::string name;
  Source source = Source::Measured;
  std::vector<Timing> timings;  // what was measured; empty for a cached choice
};

using Measure = std::function<std::vector<Timing>(std::span<const Variant>)>;

// The variant cached in `file` under `key` when it is one of `variants`; otherwise `measure`d,
// the fastest chosen (the highest score when none ran) and written to `file` when one is given.
// A file that is missing, unreadable, of another key or naming another variant is measured over.
// None only when `variants` is empty.
std::optional<Choice> choose(std::span<const Variant> variants, std::string_view key,
                             const std::optional<std::filesystem::path>& file, const Measure& measure);

}  // namespace speech::compute::cpu_choice
