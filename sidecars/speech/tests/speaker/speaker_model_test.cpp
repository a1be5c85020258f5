// The speaker model on random weights written in the hosted file's layout: the filterbank against
// its definition, the vectors' shape and behaviour, the load errors, and the voice batch checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <complex>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <stdexcept>

#include "campplus_reference.hpp"
#include "campplus_test_model.hpp"
#include "ggml.h"
#include "gguf.h"
#include "speaker/speaker_fbank.hpp"
#include "speaker/speaker_model.hpp"
#include "speaker/voice_embedding.hpp"

namespace speech::speaker {
namespace {

namespace fs = std::filesystem;
using speaker::kFbankBins;

// The seed fixes the sequence, so equal arguments give equal samples within a run. Clamping keeps
// rare large draws inside the sample range of -1 to 1; at the default level that touches draws
// beyond about 3.3 standard deviations.
std::vector<float> noise(std::size_t n, std::uint32_t seed, float level = 0.3F) {
  std::mt19937 random(seed);
  std::normal_distribution<float> d(0.0F, level);
  std::vector<float> out(n);
  for (auto& v : out) v = std::clamp(d(random), -1.0F, 1.0F);
  return out;
}

// A linear sweep with a weak overtone. The amplitudes 0.5 and 0.05 add up to 0.55 at most, so
// nothing clips.
std::vector<float> chirp(std::size_t n, double from_hz, double to_hz) {
  std::vector<float> out(n);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hz = from_hz + (to_hz - from_hz) * double(i) / double(n);
    // The phase is summed step by step because the frequency changes. Taking sin(2 * pi * hz * t)
    // directly would sweep twice as fast and end near 2 * to_hz - from_hz.
    phase += 2.0 * std::numbers::pi * hz / 16000.0;
    out[i] = float(0.5 * std::sin(phase) + 0.05 * std::sin(7.3 * phase));
  }
  return out;
}

// One frame's log band energies straight from the definition, in double precision with a plain DFT.
std::vector<double> reference_frame(const std::vector<float>& samples, std::size_t frame) {
  // At 16 kHz a window is 400 samples (25 ms) and the next starts 160 samples (10 ms) later. The
  // caller must pass a frame that fits whole, as there is no bounds check.
  constexpr std::size_t n = 400, fft = 512;
  std::vector<double> x(n);
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += (x[i] = samples[frame * 160 + i]);
  mean /= n;
  for (auto& v : x) v -= mean;
  // Runs from the end down so that x[i - 1] is still the unfiltered sample when it is used; going
  // upwards would feed filtered values back in.
  for (std::size_t i = n - 1; i > 0; --i) x[i] -= 0.97 * x[i - 1];
  // The first sample has no predecessor and is treated as its own, which leaves 3 % of it.
  x[0] *= 1.0 - 0.97;
  // The window is a Hann curve raised to the power 0.85, so it falls to zero at both ends.
  for (std::size_t i = 0; i < n; ++i)
    x[i] *= std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n - 1)), 0.85);
  // Bins 0 to 255, 31.25 Hz apart. The bin at 8,000 Hz is left out; it sits on the upper edge of
  // the last band, where the weight is zero.
  std::vector<double> power(fft / 2);
  for (std::size_t k = 0; k < fft / 2; ++k) {
    std::complex<double> sum;
    // Summing over 400 samples with a 512-point angle equals padding the window with 112 zeros.
    for (std::size_t i = 0; i < n; ++i) sum += x[i] * std::polar(1.0, -2.0 * std::numbers::pi * double(k * i) / fft);
    power[k] = std::norm(sum);
  }
  auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
  // Eighty overlapping triangles need 82 edge points, hence 81 equal steps on the mel scale
  // between 20 and 8,000 Hz.
  const double low = mel(20.0), step = (mel(8000.0) - low) / 81.0;
  std::vector<double> out(80);
  for (std::size_t b = 0; b < 80; ++b) {
    // Each band ends at the centre of the next but one edge, so neighbouring triangles overlap by
    // half.
    const double left = low + double(b) * step, centre = left + step, right = centre + step;
    double energy = 0.0;
    for (std::size_t k = 0; k < fft / 2; ++k) {
      // The slopes are linear in mel, not in hertz, so the bin's frequency is converted before it
      // is weighed.
      const double m = mel(double(k) * 16000.0 / fft);
      if (m > left && m < right) energy += power[k] * (m <= centre ? (m - left) / step : (right - m) / step);
    }
    // The floor keeps silence finite: a band without energy gives log(FLT_EPSILON), about -15.94,
    // instead of minus infinity.
    out[b] = std::log(std::max(energy, double(FLT_EPSILON)));
  }
  return out;
}

TEST(SpeakerFbank, MatchesTheDefinitionAndRemovesBandMeans) {
  // 1,040 samples give 1 + (1,040 - 400) / 160 = 5 frames. Frames are whole windows, so 399
  // samples give none.
  const auto samples = chirp(400 + 160 * 4, 150.0, 3000.0);
  ASSERT_EQ(speaker::fbank_frame_count(samples.size()), 5U);
  EXPECT_EQ(speaker::fbank_frame_count(399), 0U);
  const auto frames = speaker::log_mel_frames(samples);
  ASSERT_EQ(frames.size(), 5 * kFbankBins);
  for (std::size_t f : {0U, 2U, 4U}) {
    const auto want = reference_frame(samples, f);
    // The tolerance is relative for log energies larger than one in size and absolute below that,
    // so values near zero don't demand impossible precision.
    for (std::size_t b = 0; b < kFbankBins; ++b)
      EXPECT_NEAR(frames[f * kFbankBins + b], want[b], 2e-3 * std::max(1.0, std::fabs(want[b])))
          << "frame " << f << " band " << b;
  }
  const auto features = speaker::speaker_fbank(samples);
  // A sum of zero would also hold for features that are all zero. Comparing the first frame with
  // its own value minus the mean of the five frames rules that out.
  for (std::size_t b = 0; b < kFbankBins; ++b) {
    double sum = 0.0;
    for (std::size_t f = 0; f < 5; ++f) sum += features[f * kFbankBins + b];
    EXPECT_NEAR(sum, 0.0, 1e-3);
    EXPECT_NEAR(features[b],
                frames[b] - (frames[b] + frames[kFbankBins + b] + frames[2 * kFbankBins + b] +
                             frames[3 * kFbankBins + b] + frames[4 * kFbankBins + b]) /
                                5.0,
                1e-4);
  }
}

// Writes the model files once for the whole suite, as they are large, and tests read them. Each
// file has a folder of its own and the same file name, because embed_voices is given a folder.
class SpeakerModelFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time from sharing or deleting each
    // other's files.
    folder_ = new fs::path(fs::temp_directory_path() / ("talvorin-speaker-" + std::to_string(::getpid())));
    testing::write_campplus_model(good());
    // A download cut short, and a file of the wrong shape.
    const auto cut = *folder_ / "cut" / "campplus.gguf";
    fs::create_directories(cut.parent_path());
    fs::copy_file(good(), cut);
    // Half the length leaves the start of the file readable while tensor data it announces lies
    // beyond the end.
    fs::resize_file(cut, fs::file_size(cut) / 2);
    variant("shape", {.alter = [](auto& t) {
              if (t.name == "head.layer1.0.conv1.weight") t.shape = {32, 32, 3, 5};
            }});
  }
  static void TearDownTestSuite() {
    // With an error code, remove_all reports a failed clean-up without throwing.
    std::error_code ec;
    fs::remove_all(*folder_, ec);
    delete folder_;
  }
  static fs::path good() { return *folder_ / "good" / "campplus.gguf"; }
  // Writes a changed model to a folder called name. The name has to be unused: "good" or "cut"
  // would overwrite a file that other tests rely on.
  static fs::path variant(const std::string& name, const testing::CampplusOptions& options) {
    const auto file = *folder_ / name / "campplus.gguf";
    testing::write_campplus_model(file, options);
    return file;
  }
  // Null until SetUpTestSuite allocates it and deleted by TearDownTestSuite; good and variant
  // dereference it, so they may be called just between the two.
  static fs::path* folder_;
};
fs::path* SpeakerModelFile::folder_ = nullptr;

// Both vectors must have the same length and neither may be all zero, or the division gives NaN.
// The sums are kept in double so that rounding doesn't blur values close to 1.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

TEST_F(SpeakerModelFile, IsWrittenInTheHostedLayoutAtTheHostedSize) {
  // Every key, tensor, type and dimension as the hosted file has them: its size is the hosted one.
  EXPECT_EQ(fs::file_size(good()), 27'684'640U);
  ggml_context* meta = nullptr;
  // The first field asks for no tensor data to be loaded; meta then receives tensor descriptions
  // with names and dimensions, which is enough here.
  gguf_init_params params{true, &meta};
  gguf_context* file = gguf_init_from_file(good().c_str(), params);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(gguf_get_version(file), 3U);
  EXPECT_EQ(gguf_get_alignment(file), 32U);
  EXPECT_EQ(gguf_get_n_tensors(file), 619);
  // gguf_find_key answers a negative index for an absent key. The architecture stands under the
  // file's own key, and the customary one must be absent.
  EXPECT_LT(gguf_find_key(file, "general.architecture"), 0);
  // An assertion, because reading the string below with a negative index would abort the program.
  ASSERT_GE(gguf_find_key(file, "vokra.model.arch"), 0);
  EXPECT_STREQ(gguf_get_val_str(file, gguf_find_key(file, "vokra.model.arch")), "campplus");
  // Each batch normalisation has one running variance, so counting those names counts the layers.
  std::size_t norms = 0;
  for (std::int64_t i = 0; i < gguf_get_n_tensors(file); ++i) {
    const std::string name = gguf_get_tensor_name(file, i);
    EXPECT_EQ(gguf_get_tensor_type(file, i), GGML_TYPE_F32) << name;
    if (name.ends_with(".running_var")) ++norms;
  }
  EXPECT_EQ(norms, 56U);
  // Outermost dimension first, as the exporter wrote them.
  const ggml_tensor* stem = ggml_get_tensor(meta, "head.conv1.weight");
  ASSERT_NE(stem, nullptr);
  EXPECT_EQ(std::vector<std::int64_t>(stem->ne, stem->ne + 4), (std::vector<std::int64_t>{32, 1, 3, 3}));
  // The two contexts are separate allocations: freeing the GGUF one doesn't free the tensor
  // descriptions in meta.
  gguf_free(file);
  ggml_free(meta);
}

TEST_F(SpeakerModelFile, GivesDeterministicUnitVectorsThatDifferWithTheVoice) {
  auto model = speaker::SpeakerModel::load(good(), 2);
  ASSERT_TRUE(model) << model.error().message;
  const auto a = noise(32'000, 1), b = chirp(48'000, 120.0, 900.0);
  auto first = (*model)->embed(a);
  auto again = (*model)->embed(a);
  auto other = (*model)->embed(b);
  ASSERT_TRUE(first && again && other);
  ASSERT_EQ(first->size(), speaker::kEmbeddingSize);
  EXPECT_TRUE(bool(validate_voice_vector(*first)));
  EXPECT_TRUE(bool(validate_voice_vector(*other)));
  for (std::size_t i = 0; i < first->size(); ++i) EXPECT_FLOAT_EQ((*first)[i], (*again)[i]);
  // The weights are random, so the distance between two voices means nothing. The bound just
  // proves that the output depends on the input.
  EXPECT_LT(cosine(*first, *other), 0.999);
  // A single thread computes the same vector.
  auto single = speaker::SpeakerModel::load(good(), 1);
  ASSERT_TRUE(single);
  auto alone = (*single)->embed(a);
  ASSERT_TRUE(alone);
  // Looser than the comparison above, since splitting the work differently may change the order of
  // float additions.
  for (std::size_t i = 0; i < first->size(); ++i) EXPECT_NEAR((*first)[i], (*alone)[i], 1e-5);
}

TEST_F(SpeakerModelFile, BatchesGiveEachSpanTheVectorItGetsAlone) {
  auto model = speaker::SpeakerModel::load(good(), 2);
  ASSERT_TRUE(model);
  // Spans of a batch are distinct voices, so a mix-up between them shows.
  std::vector<std::vector<float>> voices;
  // Odd entries are noise with rising levels, even ones are chirps from rising start frequencies.
  // All last 1.5 s, so they can share a graph.
  for (std::uint32_t i = 0; i < speaker::kEmbeddingBatch + 3; ++i)
    voices.push_back(i % 2 ? noise(24'000, 100 + i, 0.05F + 0.02F * float(i)) : chirp(24'000, 100.0 + 40.0 * i, 900.0));
  const auto longer = chirp(40'000, 150.0, 2000.0);
  const auto n = speaker::kEmbeddingBatch;
  struct Case {
    const char* name;
    std::vector<std::span<const float>> spans;
  };
  // The spans point into voices, which must not grow or be changed after this.
  const auto first = [&](std::size_t count) {
    return std::vector<std::span<const float>>(voices.begin(), voices.begin() + std::ptrdiff_t(count));
  };
  // The last case mixes 24,000 and 40,000 samples so that equal lengths aren't all adjacent, yet
  // results must come back in the order of the spans.
  const std::vector<Case> cases{
      {"one span", first(1)},
      {"several in one graph", first(3)},
      {"a full batch", first(n)},
      {"a full batch and a ragged last one", first(n + 3)},
      {"lengths changing within the batch", {voices[0], voices[1], longer, voices[2], longer}},
  };
  // Each voice alone once: the cases share them, and a vector is the same every time (above).
  std::map<const float*, std::vector<float>> alone;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = (*model)->embed_batch(c.spans);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), c.spans.size());
    for (std::size_t s = 0; s < c.spans.size(); ++s) {
      // The sample address serves as the key, which works because the cases view the same storage.
      // The longer span appears twice in the last case and is embedded alone once.
      if (!alone.contains(c.spans[s].data())) {
        auto vector = (*model)->embed(c.spans[s]);
        ASSERT_TRUE(vector);
        alone[c.spans[s].data()] = std::move(*vector);
      }
      const auto& want = alone[c.spans[s].data()];
      for (std::size_t i = 0; i < speaker::kEmbeddingSize; ++i) ASSERT_NEAR((*batch)[s][i], want[i], 1e-5) << s;
    }
  }
  auto none = (*model)->embed_batch({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One span too short fails the batch.
  const std::vector<float> blip(1'000, 0.1F);
  EXPECT_FALSE((*model)->embed_batch(std::vector<std::span<const float>>{voices[0], blip}));
}

TEST_F(SpeakerModelFile, CancellationStopsTheComputation) {
  auto model = speaker::SpeakerModel::load(good(), 2);
  ASSERT_TRUE(model);
  std::stop_source stop;
  // Stopping before the call makes the outcome independent of how fast the machine computes.
  stop.request_stop();
  auto vector = (*model)->embed(noise(32'000, 3), stop.get_token());
  ASSERT_FALSE(vector);
  EXPECT_EQ(vector.error().kind, frames::FailureKind::Cancelled);
  // Graphs side by side stop too.
  const auto span = noise(24'000, 4);
  // Three full batches of the same view; the samples themselves aren't copied.
  const std::vector<std::span<const float>> spans(3 * speaker::kEmbeddingBatch, span);
  auto batch = (*model)->embed_batch(spans, stop.get_token());
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().kind, frames::FailureKind::Cancelled);
}

TEST_F(SpeakerModelFile, RefusesBrokenModelsNamingTheDefect) {
  struct Case {
    std::string name;
    testing::CampplusOptions options;
    std::string reason;
  };
  // An emptied name means the tensor can't be found under the name the loader wants. The width
  // case gives 191 outputs where the embedding has 192. Each reason has to name the tensor or
  // architecture at fault.
  const std::vector<Case> cases{
      {"missing",
       {.alter =
            [](auto& t) {
              if (t.name == "xvector.block2.tdnnd7.cam_layer.linear2.bias") t.name.clear();
            }},
       "xvector.block2.tdnnd7.cam_layer.linear2.bias is missing"},
      {"width",
       {.alter =
            [](auto& t) {
              if (t.name == "xvector.dense.linear.weight") t.shape = {191, 1024, 1};
            }},
       "xvector.dense.linear.weight has the wrong shape"},
      {"another architecture", {.architecture = "eres2net"}, "the file holds a eres2net model, not CAM++"},
      {"no architecture", {.architecture = ""}, "the file does not name its architecture"},
  };
  // The reason is searched for within the message, so surrounding text such as a path may change
  // freely.
  for (const auto& c : cases) {
    auto model = speaker::SpeakerModel::load(variant(c.name, c.options), 1);
    ASSERT_FALSE(model) << c.name;
    EXPECT_NE(model.error().message.find(c.reason), std::string::npos) << model.error().message;
  }
  auto shape = speaker::SpeakerModel::load(*folder_ / "shape" / "campplus.gguf", 1);
  EXPECT_NE(shape.error().message.find("head.layer1.0.conv1.weight has the wrong shape"), std::string::npos);
  auto cut = speaker::SpeakerModel::load(*folder_ / "cut" / "campplus.gguf", 1);
  EXPECT_NE(cut.error().message.find("past the end of the file"), std::string::npos);
  // A file that is not GGUF at all.
  const auto text = *folder_ / "text" / "campplus.gguf";
  fs::create_directories(text.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load reads it.
  std::ofstream(text) << "not a model";
  EXPECT_FALSE(speaker::SpeakerModel::load(text, 1));
}

TEST_F(SpeakerModelFile, ComputesWhatTheNetworkDefines) {
  // 2.5 s: more than one 100-frame context segment, the last one short.
  const auto samples = chirp(40'000, 180.0, 2400.0);
  // One thread: two give the same vector (above), and on a busy machine they wait for each other.
  auto model = speaker::SpeakerModel::load(good(), 1);
  ASSERT_TRUE(model);
  auto vector = (*model)->embed(samples);
  ASSERT_TRUE(vector);
  // The reference takes its weights from the same file and its input from speaker_fbank, so this
  // compares the network alone. A filterbank error would affect both sides and has to show up in
  // the SpeakerFbank test.
  const auto want = testing::reference_campplus_embedding(good(), speaker::speaker_fbank(samples));
  ASSERT_EQ(want.size(), vector->size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*vector)[i], want[i], 2e-4) << i;
}

// Sixty-four lower-case hexadecimal digits, the form validate_voice_fingerprint accepts.
// embed_voices returns it with the vectors.
std::string fingerprint() { return std::string(64, 'a'); }

TEST_F(SpeakerModelFile, EmbedsSpansInOrderAndMapsModelFaults) {
  // 2 s and 10 s, the shortest and longest spans that a voice batch accepts.
  const std::vector<std::vector<float>> spans{noise(32'000, 5), chirp(160'000, 200.0, 600.0)};
  auto result = embed_voices({(*folder_ / "good").string(), fingerprint()}, spans, 2, {});
  ASSERT_TRUE(result) << result.error().description();
  EXPECT_EQ(result->model_fingerprint, fingerprint());
  ASSERT_EQ(result->vectors.size(), 2U);
  auto single = speaker::SpeakerModel::load(good(), 2);
  // Checks the second vector because a swap of the two spans would show there. The cosine ignores
  // scale, so direction is what is compared.
  EXPECT_NEAR(cosine(result->vectors[1], *(*single)->embed(spans[1])), 1.0, 1e-6);
  EXPECT_GE(result->load_ms, 0);

  struct Case {
    std::string folder;
    frames::VoiceFailure failure;
  };
  fs::create_directories(*folder_ / "empty");
  // A directory bearing the model's file name: the path exists but can't be read as a file, which
  // has to count as unavailable.
  fs::create_directories(*folder_ / "folder" / "campplus.gguf");
  // The failure depends on how far loading gets. Without a readable file the model is unavailable;
  // a file that is there but cut short or wrongly shaped is an embedding failure.
  for (const auto& [folder, failure] : std::vector<Case>{{"empty", frames::VoiceFailure::ModelUnavailable},
                                                         {"folder", frames::VoiceFailure::ModelUnavailable},
                                                         {"absent", frames::VoiceFailure::ModelUnavailable},
                                                         {"cut", frames::VoiceFailure::EmbeddingFailed},
                                                         {"shape", frames::VoiceFailure::EmbeddingFailed}}) {
    auto failed = embed_voices({(*folder_ / folder).string(), fingerprint()}, spans, 1, {});
    ASSERT_FALSE(failed) << folder;
    EXPECT_EQ(failed.error(), frames::Failure::of(failure)) << folder;
  }
  // The folder is good, so the refusal comes from the capital letters in the fingerprint.
  auto bad_print = embed_voices({(*folder_ / "good").string(), std::string(64, 'A')}, spans, 1, {});
  EXPECT_EQ(bad_print.error(), frames::Failure::of(frames::VoiceFailure::InvalidRequest));
}

// Shifting out the lowest byte first gives the same order on any host: 1.0F has the bits
// 0x3F800000 and becomes 00 00 80 3F.
std::vector<std::uint8_t> little_endian(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out;
  for (float s : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(bits >> (8 * b)));
  }
  return out;
}

TEST(VoiceBatch, ChecksSpansSamplesFingerprintsAndVectors) {
  const auto invalid = frames::Failure::of(frames::VoiceFailure::InvalidRequest);
  struct Spans {
    std::vector<std::uint64_t> counts;
    bool accepted;
  };
  // The accepted range is one to eight spans of 32,000 to 160,000 samples each. The cases stand on
  // both limits and one step outside them.
  for (const auto& c : std::vector<Spans>{{{}, false},
                                          {std::vector<std::uint64_t>(9, 32'000), false},
                                          {std::vector<std::uint64_t>(8, 32'000), true},
                                          {{31'999}, false},
                                          {{160'001}, false},
                                          {{32'000, 160'000}, true}}) {
    auto bytes = voice_payload_bytes(c.counts);
    EXPECT_EQ(bool(bytes), c.accepted) << c.counts.size();
    if (!bytes) {
      EXPECT_EQ(bytes.error(), invalid);
    }
  }
  std::vector<float> span(32'000, 0.25F);
  // Both ends of the sample range are valid and must come through decoding bit for bit.
  span[0] = 1.0F;
  span[1] = -1.0F;
  auto payload = little_endian(span);
  auto decoded = decode_voice_spans(std::vector<std::uint64_t>{32'000}, payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[0], span);
  // 1.0000001F is the next float above 1, so the limit has no tolerance.
  for (float bad : {1.0000001F, std::nanf(""), INFINITY}) {
    auto broken = span;
    // The bad value goes into the last sample, so a check that stops early would miss it.
    broken[31'999] = bad;
    EXPECT_EQ(decode_voice_spans(std::vector<std::uint64_t>{32'000}, little_endian(broken)).error(), invalid);
  }
  auto shorter = payload;
  // The byte count must match exactly: one byte less and, below, one byte more are both refused.
  shorter.pop_back();
  EXPECT_FALSE(decode_voice_spans(std::vector<std::uint64_t>{32'000}, shorter));
  payload.push_back(0);
  EXPECT_FALSE(decode_voice_spans(std::vector<std::uint64_t>{32'000}, payload));

  EXPECT_TRUE(bool(validate_voice_fingerprint(std::string(64, '7'))));
  // One digit short, one too many, and the right length with a capital as its last character.
  for (const auto& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "F"})
    EXPECT_EQ(validate_voice_fingerprint(bad).error(), invalid);

  const auto wrong = frames::Failure::of(frames::VoiceFailure::InvalidVector);
  // 192 equal values of 1 / sqrt(192) have squares that add up to 1, so the vector has unit
  // length.
  std::vector<float> unit(192, float(1.0 / std::sqrt(192.0)));
  EXPECT_TRUE(bool(validate_voice_vector(unit)));
  auto longer = unit;
  // Scaling each value scales the length to 1.0011, just enough to fall outside the accepted
  // deviation.
  for (auto& v : longer) v *= 1.0011F;
  EXPECT_EQ(validate_voice_vector(longer).error(), wrong);
  EXPECT_EQ(validate_voice_vector(std::vector<float>(unit.begin(), unit.end() - 1)).error(), wrong);
  auto nan = unit;
  // NaN makes ordinary comparisons false, so a plain "too far from one" test would let it pass.
  nan[5] = std::nanf("");
  EXPECT_EQ(validate_voice_vector(nan).error(), wrong);
}

}  // namespace
}  // namespace speech::speaker
