// The vocabulary model on random weights written in the hosted file's layout: the file checks and
// their sentences, the pieces the spotter asks for, the frame arithmetic, and the CTC output
// layer's rows (finite, normalised, one per frame) at the tiny size and at the real widths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>
#include <stop_token>
#include <string>

#include "ctc_test_model.hpp"
#include "recognition/ctc_encoder.hpp"
#include "recognition/ctc_features.hpp"
#include "recognition/ctc_keyword_model.hpp"

namespace speech::recognition {
namespace {

namespace fs = std::filesystem;
using ctc::CtcKeywordModel;
using ctc::read_ctc_model_file;

// The tests compare whole failures with ==, so these three sentences must match the loader's
// wording character for character; rewording one there means rewording it here.
const std::string kNotInstalled = "The vocabulary model is not installed. Prepare speech processing and try again.";
const std::string kDamaged =
    "The vocabulary model file is damaged or incomplete. Prepare speech processing again to replace it.";
const std::string kHeadless =
    "The vocabulary model file has no CTC output layer, so it cannot check approved terms. Prepare speech processing "
    "again to replace it.";

// Each test gets a scratch directory that is made before it and deleted after it, so no model file
// carries over. The process id in the name keeps test processes running at the same time out of
// each other's files.
class CtcModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvorin-ctc-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writing twice under the same name replaces the earlier file. The refusal cases rely on that,
  // while a test that wants two files side by side passes its own names.
  fs::path write(const testing::CtcShape& shape, const std::string& name = "model.gguf") {
    const auto file = dir_ / name;
    testing::write_ctc_model(file, shape);
    return file;
  }
  fs::path dir_;
};

// Row-major values, `width` per frame, drawn from a generator seeded by the caller, so a repeated
// call gives the same rows and a failure can be reproduced. Zero frames give an empty vector.
std::vector<float> random_rows(std::int64_t frames, std::int64_t width, float level, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> d(0.0F, level);
  std::vector<float> out(static_cast<std::size_t>(frames * width));
  for (auto& v : out) v = d(random);
  return out;
}

// Rows of `width` log-probabilities: each finite, at most 0, and summing to 1 as probabilities.
void expect_normalised(const std::vector<float>& rows, std::int64_t frames, std::int64_t width) {
  // The size check comes first because the loops below index without bounds checks. An ASSERT here
  // leaves only this helper, so the calling test carries on after a failure.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(frames * width));
  for (std::int64_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::int64_t k = 0; k < width; ++k) {
      const float v = rows[static_cast<std::size_t>(f * width + k)];
      ASSERT_TRUE(std::isfinite(v)) << "frame " << f << " class " << k;
      // A class holding nearly all the probability can round to just above 0, hence the small
      // allowance instead of a strict comparison with 0.
      ASSERT_LE(v, 1e-6F);
      // Summing in double keeps the rounding of up to 1,025 terms well below the 1e-4 tolerance.
      sum += std::exp(static_cast<double>(v));
    }
    ASSERT_NEAR(sum, 1.0, 1e-4) << "frame " << f;
  }
}

// An encoder standing in for the acoustic half: random rows, as many as the audio has frames
// (or a set number, to test the check).
class RowEncoder final : public ctc::AcousticEncoder {
 public:
  // Any negative `frames` means "follow the audio", so 0 remains usable as a forced count.
  RowEncoder(ctc::Settings settings, std::int64_t frames = -1) : settings_(settings), frames_(frames) {}
  // The stop token is ignored on purpose of the signature alone: this encoder succeeds even when a
  // stop was requested, so a cancellation seen by a test comes from the model around it. The
  // sample values are ignored too; only their number counts.
  frames::Result<ctc::EncoderOutput> encode(std::span<const float> samples, std::stop_token) override {
    const auto frames = frames_ >= 0 ? frames_ : ctc::ctc_frame_count(std::ssize(samples), settings_);
    return ctc::EncoderOutput{random_rows(frames, settings_.width, 1.0F, 3), frames};
  }

 private:
  ctc::Settings settings_;
  std::int64_t frames_;
};

TEST_F(CtcModelTest, LoadRefusesMissingForeignAndIncompleteFilesWithTheirSentences) {
  // `change` damages one aspect of an otherwise valid tiny shape, and `sentence` is the exact text
  // the reader must answer with.
  struct Case {
    std::string name;
    std::function<void(testing::CtcShape&)> change;
    std::string sentence;
  };
  // Clearing a tensor's name leaves it out of the file. For the blank id, 66 pieces take ids 0 to
  // 65 and the blank may be 66; an id of 67 would leave 66 as neither a piece nor the blank, so
  // that file is refused.
  const std::vector<Case> cases = {
      {"dropped tensor",
       [](auto& s) {
         s.alter = [](auto& t) {
           if (t.name == "encoder.layers.0.self_attn.linear_q.weight") t.name.clear();
         };
       },
       kDamaged},
      {"reshaped tensor",
       [](auto& s) {
         s.alter = [](auto& t) {
           // The first size is the kernel length. Adding 2 keeps an odd length odd, so a check for
           // odd kernels alone would not catch this; the size has to be compared with the
           // settings.
           if (t.name == "encoder.layers.0.conv.depthwise_conv.weight") t.sizes[0] += 2;
         };
       },
       kDamaged},
      {"bias missing while the settings promise biases",
       [](auto& s) {
         s.alter = [](auto& t) {
           if (t.name == "encoder.layers.0.feed_forward2.linear1.bias") t.name.clear();
         };
       },
       kDamaged},
      {"head of the wrong width",
       [](auto& s) {
         s.alter = [](auto& t) {
           // Only the bias shrinks, from 67 values to 66, while the weight keeps its 67 rows.
           // Checking the weight alone would let this file through.
           if (t.name == "ctc_decoder.decoder_layers.0.bias") t.sizes[0] -= 1;
         };
       },
       kDamaged},
      {"another architecture",
       [](auto& s) { s.alter_metadata = [](gguf_context* g) { gguf_set_val_str(g, "general.architecture", "bert"); }; },
       kDamaged},
      {"a setting missing",
       [](auto& s) { s.alter_metadata = [](gguf_context* g) { gguf_remove_key(g, "parakeet.encoder.ff_dim"); }; },
       kDamaged},
      {"streaming attention",
       [](auto& s) {
         s.alter_metadata = [](gguf_context* g) {
           gguf_set_val_str(g, "parakeet.encoder.att_context_style", "chunked_limited");
         };
       },
       kDamaged},
      {"no vocabulary",
       [](auto& s) { s.alter_metadata = [](gguf_context* g) { gguf_remove_key(g, "parakeet.tokenizer.pieces"); }; },
       kDamaged},
      {"a blank id past the pieces",
       [](auto& s) { s.alter_metadata = [](gguf_context* g) { gguf_set_val_u32(g, "parakeet.blank_id", 67); }; },
       kDamaged},
      {"no blank id",
       [](auto& s) { s.alter_metadata = [](gguf_context* g) { gguf_remove_key(g, "parakeet.blank_id"); }; }, kDamaged},
      {"no filter bank",
       [](auto& s) {
         s.alter = [](auto& t) {
           if (t.name == "preprocessor.featurizer.fb") t.name.clear();
         };
       },
       kDamaged},
      {"another magnitude power",
       [](auto& s) {
         s.alter_metadata = [](gguf_context* g) { gguf_set_val_f32(g, "parakeet.preprocessor.mag_power", 1.0F); };
       },
       kDamaged},
      {"transducer only, as a converter that drops the output layer writes hybrids",
       [](auto& s) { s.with_head = false; }, kHeadless},
      {"transducer only with the blank among the pieces",
       [](auto& s) {
         // Listing the blank among the pieces must not turn the answer into the general damage
         // sentence: the absent output layer still gets its own.
         s.with_head = false;
         s.blank_piece = true;
       },
       kHeadless},
  };
  for (const auto& c : cases) {
    // A fresh shape for each case keeps one case's damage from leaking into the next, so each
    // refusal has a single cause.
    auto shape = testing::tiny_ctc_shape();
    c.change(shape);
    const auto loaded = read_ctc_model_file(write(shape));
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), frames::Failure::worker(c.sentence)) << c.name;
  }

  const auto missing = read_ctc_model_file(dir_ / "absent.gguf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), frames::Failure::worker(kNotInstalled));
  // A path that exists but is a directory counts as not installed, the same as no path at all, and
  // not as a damaged file.
  const auto folder = read_ctc_model_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), frames::Failure::worker(kNotInstalled));
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // read. It begins with the right four magic bytes, so a check of those alone would accept it;
  // the rest of the header has to be parsed and refused.
  std::ofstream(dir_ / "noise.gguf") << "GGUF but not really a model file";
  const auto noise = read_ctc_model_file(dir_ / "noise.gguf");
  ASSERT_FALSE(noise);
  EXPECT_EQ(noise.error(), frames::Failure::worker(kDamaged));
}

TEST_F(CtcModelTest, TheClassCountComesFromTheFilesBlankId) {
  // The hosted converter names the blank after the pieces; another lists it as the last piece.
  for (const bool listed : {false, true}) {
    auto shape = testing::tiny_ctc_shape();
    shape.blank_piece = listed;
    auto model = read_ctc_model_file(write(shape));
    ASSERT_TRUE(model) << model.error().description();
    // Both layouts must end up the same: 66 pieces with "Z" last, and 67 classes, which is the
    // blank id 66 plus one. A listed blank is therefore cut from the pieces but still counted as a
    // class.
    EXPECT_EQ((*model)->pieces().size(), 66U) << listed;
    EXPECT_EQ((*model)->pieces().back().text, "Z") << listed;
    EXPECT_EQ((*model)->classes(), 67) << listed;
  }
}

TEST_F(CtcModelTest, PiecesAreTheSentencePieceMergesOfTheFileVocabulary) {
  auto model = read_ctc_model_file(write(testing::tiny_ctc_shape()));
  ASSERT_TRUE(model) << model.error().description();
  // Tokenizing needs only the vocabulary; the row encoder is there because the constructor takes
  // one.
  CtcKeywordModel keywords(*model, std::make_unique<RowEncoder>((*model)->settings()), 1);
  EXPECT_EQ(keywords.vocabulary_size(), 66);
  // Ids: 0 <unk>, 1 the word mark, 2..27 letters, 28 apostrophe, the merges in score order from 29,
  // capitals from 40.
  const int n = 2 + ('n' - 'a'), h = 2 + ('h' - 'a'), e = 2 + ('e' - 'a');
  struct Case {
    std::string text;
    std::vector<std::int32_t> ids;
  };
  // Worked through for "The": the mark is 1, T is 40 + 19 = 59, and the remaining "he" merges to
  // 30, giving {1, 59, 30}. "the" reaches 31 because its lower-case t can join the mark first.
  const std::vector<Case> cases = {
      {"the", {31}},                       // word mark + t, then h + e, then the whole word
      {"the sap", {31, 33, 34}},           // each word starts with the mark
      {"  an \t in ", {36, n, 39}},        // whitespace runs are one mark; the better merge wins
      {"thee", {31, e}},                   // merges stop where no joined pair is a piece
      {"h", {1, h}},                       // the mark stays a piece of its own
      {"t'", {29, 28}},                    // the apostrophe is a piece
      {"The", {1, 40 + ('T' - 'A'), 30}},  // no merge takes a capital
      {"caf\xC3\xA9", {}},                 // no piece holds the accented letter: cannot be spelled
      {"<unk>", {}},                       // control pieces are never spelled
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    const auto ids = keywords.tokenize(c.text);
    // Text that cannot be spelled is a success with an empty list, not an error, so callers have
    // to test for emptiness as well as for failure.
    ASSERT_TRUE(ids) << c.text;
    EXPECT_EQ(*ids, c.ids) << "'" << c.text << "'";
  }
}

TEST_F(CtcModelTest, FramesFollowTheAudioLengthAtEightyMilliseconds) {
  const auto settings = testing::tiny_ctc_shape().settings;
  // The counts fit one feature row per 160 samples plus one, then three halvings rounded up:
  // 16,000 samples give 101 rows, then 51, 26 and 13. Empty audio is the exception, with 0 frames
  // instead of 1.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0}, {1, 1}, {159, 1}, {1'280, 2}, {12'800, 11}, {16'000, 13}, {480'000, 376},
  };
  for (const auto& [samples, frames] : cases) EXPECT_EQ(ctc::ctc_frame_count(samples, settings), frames) << samples;

  auto model = read_ctc_model_file(write(testing::tiny_ctc_shape()));
  ASSERT_TRUE(model);
  CtcKeywordModel keywords(*model, std::make_unique<RowEncoder>((*model)->settings()), 2);
  EXPECT_DOUBLE_EQ(keywords.frame_seconds(), 0.08);
  // Silence is enough here, since the row encoder looks only at the length.
  const std::vector<float> second(16'000, 0.0F);
  const auto posteriors = keywords.posteriors(second, {});
  ASSERT_TRUE(posteriors) << posteriors.error().description();
  EXPECT_EQ(posteriors->frame_count, 13);
  EXPECT_EQ(posteriors->vocabulary_size, 66);
  EXPECT_DOUBLE_EQ(posteriors->frame_seconds, 0.08);
  // Each row is 67 wide although `vocabulary_size` says 66: the blank has a column of its own, and
  // the rows sum to 1 only when it is included.
  expect_normalised(posteriors->log_probs, 13, 67);

  // An encoder that disagrees with the audio's length is a runtime fault, not a short result.
  CtcKeywordModel short_rows(*model, std::make_unique<RowEncoder>((*model)->settings(), 12), 1);
  const auto refused = short_rows.posteriors(second, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, frames::FailureKind::Runtime);

  std::stop_source stop;
  // The stop is requested before the call, so the result does not depend on timing.
  stop.request_stop();
  const auto cancelled = keywords.posteriors(second, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), frames::Failure::cancellation());
}

TEST_F(CtcModelTest, OutputLayerRowsAreFiniteAndNormalisedEvenForExtremeScores) {
  auto model = read_ctc_model_file(write(testing::tiny_ctc_shape()));
  ASSERT_TRUE(model);
  ctc::CtcHead head(*model, 2);
  // Exponentiating scores in the thousands overflows a float, so the rows stay finite only if the
  // normalisation works relative to the largest score.
  for (const float level : {1.0F, 1e4F}) {  // the second drives scores far past float softmax range
    const auto rows = head.log_probs(random_rows(37, 8, level, 5), 37, {});
    ASSERT_TRUE(rows) << rows.error().description();
    expect_normalised(*rows, 37, 67);
  }
  // No frames is a valid input with an empty result, which is what empty audio needs.
  const auto none = head.log_probs({}, 0, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Three rows of 8 make 24 values, but four frames are claimed, which needs 32. The mismatch must
  // be reported before anything reads past the end.
  const auto ragged = head.log_probs(random_rows(3, 8, 1.0F, 5), 4, {});
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().kind, frames::FailureKind::Runtime);
}

TEST_F(CtcModelTest, RealWidthsLoadAndGiveOneNormalisedRowPerFrame) {
  const auto shape = testing::real_width_ctc_shape();
  auto model = read_ctc_model_file(write(shape));
  ASSERT_TRUE(model) << model.error().description();
  EXPECT_EQ((*model)->settings().width, 512);
  EXPECT_EQ((*model)->settings().mels, 80);
  EXPECT_EQ((*model)->classes(), 1025);  // the blank is id 1,024
  // As hosted: 8-bit blocks on the large linear weights, the output layer and the rest at 32 bits.
  EXPECT_EQ((*model)->tensor("ctc_decoder.decoder_layers.0.weight")->type, GGML_TYPE_F32);
  // The types are checked because a file written wholly in 32-bit floats would pass the rest of
  // this test without ever loading an 8-bit block.
  EXPECT_EQ((*model)->tensor("encoder.layers.1.self_attn.linear_pos.weight")->type, GGML_TYPE_Q8_0);
  EXPECT_EQ((*model)->tensor("encoder.layers.0.feed_forward2.linear1.weight")->type, GGML_TYPE_Q8_0);
  EXPECT_EQ((*model)->tensor("encoder.pre_encode.out.weight")->type, GGML_TYPE_Q8_0);
  EXPECT_EQ((*model)->tensor("encoder.layers.0.conv.pointwise_conv1.weight")->type, GGML_TYPE_F32);
  CtcKeywordModel keywords(*model, std::make_unique<RowEncoder>((*model)->settings()), 4);
  EXPECT_EQ(keywords.vocabulary_size(), 1024);
  const std::vector<float> audio(5 * 16'000, 0.0F);
  const auto posteriors = keywords.posteriors(audio, {});
  ASSERT_TRUE(posteriors) << posteriors.error().description();
  // 80,000 samples give 501 feature rows, then 251, 126 and 63 frames.
  EXPECT_EQ(posteriors->frame_count, 63);
  expect_normalised(posteriors->log_probs, 63, 1025);
  const auto ids = keywords.tokenize("the sap");
  ASSERT_TRUE(ids);
  // The ids equal those of the tiny vocabulary, so the larger one must keep the same pieces at its
  // start.
  EXPECT_EQ(*ids, (std::vector<std::int32_t>{31, 33, 34}));
}

// A tone of about 51 Hz at 16 kHz, swelling and fading slowly, under seeded noise. The noise puts
// some energy at every frequency, so the feature bands have something to measure, which plain
// silence would not give.
std::vector<float> speechlike(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> d(0.0F, 0.1F);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = 0.3F * static_cast<float>(std::sin(0.02 * double(i)) * std::sin(0.0003 * double(i))) + d(random);
  return out;
}

TEST_F(CtcModelTest, TheEncoderGivesOneNormalisedRowPerFrameForAnyLength) {
  // The loader is given a directory and looks for a fixed file name inside it, so the model has to
  // be written under that name and not the fixture's default.
  write(testing::tiny_ctc_shape(), std::string(ctc::kCtcModelFile));
  frames::ModelPaths paths;
  paths.ctc_dir = dir_.string();
  auto keywords = ctc::load_ctc_keyword_model(paths, 2);
  ASSERT_TRUE(keywords) << keywords.error().description();
  // Lengths: nothing, under one hop, one second, and past one 30 s piece (frames joined on a
  // frame boundary).
  for (const std::size_t samples : {std::size_t{0}, std::size_t{100}, std::size_t{16'000}, std::size_t{560'123}}) {
    // The longest case, 560,123 samples, is one piece of 480,000 and a rest of 80,123. 480,000 is
    // exactly 375 frames of 1,280 samples, so the joined result must still have the 438 frames of
    // the uncut audio.
    const auto audio = speechlike(samples, 9);
    const auto posteriors = (*keywords)->posteriors(audio, {});
    ASSERT_TRUE(posteriors) << samples << ": " << posteriors.error().description();
    const auto frames = ctc::ctc_frame_count(static_cast<std::int64_t>(samples), testing::tiny_ctc_shape().settings);
    EXPECT_EQ(posteriors->frame_count, frames) << samples;
    expect_normalised(posteriors->log_probs, frames, 67);
    if (samples == 16'000) {
      const auto again = (*keywords)->posteriors(audio, {});
      ASSERT_TRUE(again);
      // Compared bit for bit, with no tolerance, while running on two threads: the split of work
      // must not change the order of any sum.
      EXPECT_EQ(again->log_probs, posteriors->log_probs);  // deterministic
    }
  }
  std::stop_source stop;
  stop.request_stop();
  const auto cancelled = (*keywords)->posteriors(speechlike(16'000, 1), stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), frames::Failure::cancellation());

  // An empty directory setting is answered as not installed, although the model file from above is
  // still on disk.
  paths.ctc_dir.clear();
  const auto unset = ctc::load_ctc_keyword_model(paths, 1);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), frames::Failure::worker(kNotInstalled));
}

// Covers the encoder on 8-bit weights. Only the shape and normalisation are checked, because
// `ReferenceEncoder` reads weights as plain floats and cannot supply expected values for this
// file.
TEST_F(CtcModelTest, TheEncoderRunsAtTheRealWidths) {
  write(testing::real_width_ctc_shape(), std::string(ctc::kCtcModelFile));
  frames::ModelPaths paths;
  paths.ctc_dir = dir_.string();
  auto keywords = ctc::load_ctc_keyword_model(paths, 4);
  ASSERT_TRUE(keywords) << keywords.error().description();
  const auto posteriors = (*keywords)->posteriors(speechlike(5 * 16'000, 4), {});
  ASSERT_TRUE(posteriors) << posteriors.error().description();
  EXPECT_EQ(posteriors->frame_count, 63);
  expect_normalised(posteriors->log_probs, 63, 1025);
}

// The encoder written out as plain loops over the file's 32-bit weights, in the model's own index
// order (PyTorch's), so the graph's layouts, permutations and relative shift are checked against
// arithmetic that has none.
class ReferenceEncoder {
 public:
  // Keeps a reference to the model, which must outlive this object.
  explicit ReferenceEncoder(const ctc::ModelFile& model) : m_(model), s_(model.settings()) {}

  // Needs audio that gives at least one frame, since `linear` reads the first row for its width.
  // The features come from the library's own `MelFeatures`, so the independent arithmetic starts
  // at the first convolution and a fault in the features would not show here.
  std::vector<float> encode(std::span<const float> samples) const {
    const auto mel = ctc::MelFeatures(m_).compute(samples);
    const int rows = int(mel.size()) / s_.mels;
    // Image[channel][time][band], one channel at first.
    Image x{1, rows, s_.mels, mel};
    x = relu(conv(x, "encoder.pre_encode.conv.0", 2, false));
    // The names count activations as well: 0 is the first convolution and 1 its ReLU. Each pass
    // then uses a depthwise layer, a pointwise layer and a ReLU, hence the step of 3. With a
    // subsampling of 8 the loop runs for f = 4 and 2 and reads conv.2, conv.3, conv.5 and conv.6.
    int index = 2;
    for (int f = s_.subsampling / 2; f > 1; f /= 2, index += 3) {
      // No activation between the depthwise and the pointwise step; the ReLU follows the pair.
      x = conv(x, "encoder.pre_encode.conv." + std::to_string(index), 2, true);
      x = relu(conv(x, "encoder.pre_encode.conv." + std::to_string(index + 1), 1, false));
    }
    const int frames = x.h;
    // Each frame becomes one vector with all bands of channel 0 first, then channel 1, and so on.
    // The weights of `pre_encode.out` expect that order; interleaving by band would give the right
    // size and wrong values.
    Matrix h(frames, std::vector<float>(std::size_t(x.c * x.w)));
    for (int t = 0; t < frames; ++t)
      for (int c = 0; c < x.c; ++c)
        for (int f = 0; f < x.w; ++f) h[t][std::size_t(c * x.w + f)] = x.at(c, t, f);
    // This projection has a bias even when the settings turn biases off for the layers.
    h = linear(h, "encoder.pre_encode.out", true);
    if (s_.scale_input)
      for (auto& row : h)
        for (auto& v : row) v *= std::sqrt(float(s_.width));
    for (int l = 0; l < s_.layers; ++l) h = layer(h, "encoder.layers." + std::to_string(l) + ".");
    std::vector<float> out;
    for (const auto& row : h) out.insert(out.end(), row.begin(), row.end());
    return out;
  }

 private:
  using Matrix = std::vector<std::vector<float>>;  // [frame][feature]
  struct Image {
    int c, h, w;
    std::vector<float> v;
    // Reading outside the image gives 0, which is how `conv` gets its zero padding without copying
    // the input.
    float at(int ch, int y, int x) const {
      return y < 0 || y >= h || x < 0 || x >= w ? 0.0F : v[std::size_t((ch * h + y) * w + x)];
    }
  };
  // A bare cast with no check of the tensor's type, so this works only for 32-bit tensors.
  const float* data(const std::string& name) const { return static_cast<const float*>(m_.tensor(name)->data); }
  // ggml lists sizes innermost first, the reverse of PyTorch: for a convolution weight, 0 is the
  // kernel width and 3 the number of output channels.
  int size(const std::string& name, int d) const { return int(m_.tensor(name)->ne[d]); }

  Image conv(const Image& in, const std::string& name, int stride, bool depthwise) const {
    const float* w = data(name + ".weight");
    const float* b = data(name + ".bias");
    const int k = size(name + ".weight", 0), out_c = size(name + ".weight", 3), pad = k / 2;
    // With kernel 3 and stride 2, 151 rows become (151 + 2 - 3) / 2 + 1 = 76, a halving rounded
    // up. Kernel 1 with stride 1 has no padding and keeps the size.
    const int oh = (in.h + 2 * pad - k) / stride + 1, ow = (in.w + 2 * pad - k) / stride + 1;
    // A depthwise weight holds one kernel per output channel, applied to the input channel of the
    // same number, so input and output channel counts must agree.
    const int in_per = depthwise ? 1 : in.c;
    Image out{out_c, oh, ow, std::vector<float>(std::size_t(out_c * oh * ow))};
    for (int o = 0; o < out_c; ++o)
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
          double sum = b[o];
          for (int i = 0; i < in_per; ++i)
            for (int ky = 0; ky < k; ++ky)
              for (int kx = 0; kx < k; ++kx)
                sum += w[((o * in_per + i) * k + ky) * k + kx] *
                       in.at(depthwise ? o : i, y * stride + ky - pad, x * stride + kx - pad);
          out.v[std::size_t((o * oh + y) * ow + x)] = float(sum);
        }
    return out;
  }
  static Image relu(Image x) {
    for (auto& v : x.v) v = std::max(v, 0.0F);
    return x;
  }
  Matrix linear(const Matrix& x, const std::string& name, bool with_bias) const {
    const float* w = data(name + ".weight");
    // The output width is the last size in use, which covers both a plain linear weight (in, out)
    // and a pointwise convolution stored as (1, in, out). With a kernel of 1 the values lie in the
    // same order, so one index formula serves both.
    const int in = int(x[0].size()),
              out = int(m_.tensor(name + ".weight")->ne[ggml_n_dims(m_.tensor(name + ".weight")) - 1]);
    const float* b = with_bias ? data(name + ".bias") : nullptr;
    Matrix y(x.size(), std::vector<float>(std::size_t(out)));
    for (std::size_t t = 0; t < x.size(); ++t)
      for (int o = 0; o < out; ++o) {
        double sum = b ? b[o] : 0.0;
        for (int i = 0; i < in; ++i) sum += w[o * in + i] * x[t][std::size_t(i)];
        y[t][std::size_t(o)] = float(sum);
      }
    return y;
  }
  // Layer normalisation: each frame is centred and scaled over its own features, dividing by their
  // full count, with 1e-5 inside the root so that a constant row does not divide by zero.
  Matrix norm(const Matrix& x, const std::string& name) const {
    const float* w = data(name + ".weight");
    const float* b = data(name + ".bias");
    Matrix y = x;
    for (auto& row : y) {
      double mean = 0, var = 0;
      for (float v : row) mean += v;
      mean /= double(row.size());
      for (float v : row) var += (v - mean) * (v - mean);
      var /= double(row.size());
      for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = float((row[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i]);
    }
    return y;
  }
  static float silu(float v) { return v / (1.0F + std::exp(-v)); }
  // `a` is taken by value, so the caller's matrix is unchanged; `scale` applies to the added
  // branch only.
  static Matrix add(Matrix a, const Matrix& b, float scale = 1.0F) {
    for (std::size_t t = 0; t < a.size(); ++t)
      for (std::size_t i = 0; i < a[t].size(); ++i) a[t][i] += scale * b[t][i];
    return a;
  }
  Matrix feed_forward(const Matrix& x, const std::string& p) const {
    auto h = linear(x, p + ".linear1", s_.biases);
    for (auto& row : h)
      for (auto& v : row) v = silu(v);
    return linear(h, p + ".linear2", s_.biases);
  }
  // Self-attention with relative positions. The content score uses the bias `u` and the position
  // score the bias `bv`; both are summed before the scaling and the softmax.
  Matrix attention(const Matrix& x, const std::string& p) const {
    const int frames = int(x.size()), heads = s_.heads, dk = s_.width / heads;
    const auto q = linear(x, p + "self_attn.linear_q", s_.biases), k = linear(x, p + "self_attn.linear_k", s_.biases),
               v = linear(x, p + "self_attn.linear_v", s_.biases);
    // One row for each possible distance between two frames, from frames - 1 in row 0 down to
    // -(frames - 1) in the last.
    Matrix pe(static_cast<std::size_t>(2 * frames - 1), std::vector<float>(static_cast<std::size_t>(s_.width)));
    for (int r = 0; r < 2 * frames - 1; ++r)
      for (int i = 0; i < s_.width; i += 2) {
        const double pos = frames - 1 - r, rate = std::exp(-double(i) * std::log(10000.0) / s_.width);
        pe[std::size_t(r)][std::size_t(i)] = float(std::sin(pos * rate));
        pe[std::size_t(r)][std::size_t(i + 1)] = float(std::cos(pos * rate));
      }
    // The position projection has no bias, whatever the settings say.
    const auto pos = linear(pe, p + "self_attn.linear_pos", false);
    const float* u = data(p + "self_attn.pos_bias_u");
    const float* bv = data(p + "self_attn.pos_bias_v");
    Matrix mixed(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(s_.width)));
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < frames; ++i) {
        std::vector<double> score(static_cast<std::size_t>(frames));
        for (int j = 0; j < frames; ++j) {
          double ac = 0, bd = 0;
          for (int e = 0; e < dk; ++e) {
            const auto f = std::size_t(h * dk + e);
            ac += (q[std::size_t(i)][f] + u[f]) * k[std::size_t(j)][f];
            // The row for distance i - j is picked directly, so no relative shift is needed. With
            // 3 frames, i = 2 and j = 0 give row 3 - 1 - 2 + 0 = 0, which holds distance 2.
            bd += (q[std::size_t(i)][f] + bv[f]) * pos[std::size_t(frames - 1 - i + j)][f];
          }
          score[std::size_t(j)] = (ac + bd) / std::sqrt(double(dk));
        }
        // Subtracting the largest score leaves the softmax unchanged and keeps each exponential at
        // 1 or below, so none overflows.
        const double top = *std::ranges::max_element(score);
        double sum = 0;
        for (auto& sc : score) sum += (sc = std::exp(sc - top));
        for (int e = 0; e < dk; ++e) {
          double acc = 0;
          for (int j = 0; j < frames; ++j)
            acc += score[std::size_t(j)] / sum * v[std::size_t(j)][std::size_t(h * dk + e)];
          mixed[std::size_t(i)][std::size_t(h * dk + e)] = float(acc);
        }
      }
    return linear(mixed, p + "self_attn.linear_out", s_.biases);
  }
  // The first projection doubles the width; the second half, through a sigmoid, gates the first.
  // The depthwise step then runs along time for each feature separately.
  Matrix convolution(const Matrix& x, const std::string& p) const {
    const int frames = int(x.size()), d = s_.width, k = s_.conv_kernel;
    const auto h = linear(x, p + "conv.pointwise_conv1", s_.biases);
    Matrix glu(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(d)));
    for (int t = 0; t < frames; ++t)
      for (int c = 0; c < d; ++c)
        glu[std::size_t(t)][std::size_t(c)] =
            h[std::size_t(t)][std::size_t(c)] / (1.0F + std::exp(-h[std::size_t(t)][std::size_t(c + d)]));
    const float* w = data(p + "conv.depthwise_conv.weight");
    const float* b = s_.biases ? data(p + "conv.depthwise_conv.bias") : nullptr;
    const float *gamma = data(p + "conv.batch_norm.weight"), *beta = data(p + "conv.batch_norm.bias"),
                *mean = data(p + "conv.batch_norm.running_mean"), *var = data(p + "conv.batch_norm.running_var");
    Matrix y(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(d)));
    for (int t = 0; t < frames; ++t)
      for (int c = 0; c < d; ++c) {
        double sum = b ? b[c] : 0.0;
        for (int j = 0; j < k; ++j) {
          // The window is centred on t, so later frames count as much as earlier ones. With a
          // kernel of 5, frame 0 would cover -2 to 2; the two positions before the start are
          // skipped, which equals padding with zeros.
          const int at = t + j - (k - 1) / 2;
          if (at >= 0 && at < frames) sum += w[c * k + j] * glu[std::size_t(at)][std::size_t(c)];
        }
        // Batch normalisation uses the mean and variance stored in the file, not those of this
        // audio, so a frame's result does not depend on the statistics of the clip.
        const double normed = (sum - mean[c]) / std::sqrt(var[c] + 1e-5) * gamma[c] + beta[c];
        y[std::size_t(t)][std::size_t(c)] = silu(float(normed));
      }
    return linear(y, p + "conv.pointwise_conv2", s_.biases);
  }
  // Each block normalises its input and adds its output to the unnormalised `x`. The two
  // feed-forward blocks count by half, and the order is fixed: feed-forward, attention,
  // convolution, feed-forward, then a final normalisation.
  Matrix layer(Matrix x, const std::string& p) const {
    x = add(x, feed_forward(norm(x, p + "norm_feed_forward1"), p + "feed_forward1"), 0.5F);
    x = add(x, attention(norm(x, p + "norm_self_att"), p));
    x = add(x, convolution(norm(x, p + "norm_conv"), p));
    x = add(x, feed_forward(norm(x, p + "norm_feed_forward2"), p + "feed_forward2"), 0.5F);
    return norm(x, p + "norm_out");
  }

  const ctc::ModelFile& m_;
  ctc::Settings s_;
};

TEST_F(CtcModelTest, TheEncoderGraphComputesTheFastConformerArithmetic) {
  for (const bool biases : {true, false}) {
    auto shape = testing::tiny_ctc_shape();
    // Two layers, so the second one runs on real output of the first and a mix-up of layer names
    // changes the result.
    shape.settings.layers = 2;
    shape.settings.biases = biases;
    // Input scaling is switched together with the biases, so the two passes cover both values of
    // each setting.
    shape.settings.scale_input = biases;
    auto model = read_ctc_model_file(write(shape, biases ? "biased.gguf" : "plain.gguf"));
    ASSERT_TRUE(model) << model.error().description();
    ctc::FastConformerEncoder encoder(*model, 2);
    // 24,000 samples are 1.5 seconds, 19 frames, well inside one 30 s piece, so the graph is
    // compared with the reference without any joining of pieces.
    const auto audio = speechlike(24'000, 2);
    const auto graph = encoder.encode(audio, {});
    ASSERT_TRUE(graph) << graph.error().description();
    const auto expected = ReferenceEncoder(**model).encode(audio);
    // Must stop the test on a mismatch, because the loop below indexes both vectors by the
    // expected size.
    ASSERT_EQ(graph->values.size(), expected.size());
    // 32-bit sums and ggml's vectorised exponentials against double loops; a layout fault is off by
    // whole units, not thousandths.
    float worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(graph->values[i] - expected[i]));
    EXPECT_LT(worst, 5e-3F) << (biases ? "with biases" : "without biases");
  }
}

}  // namespace
}  // namespace speech::recognition
