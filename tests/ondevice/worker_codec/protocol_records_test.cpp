// The checks consumers run on decoded records, and the JSON payload records of the
// knowledge and voice exchanges.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "ondevice/worker_codec/knowledge_payloads.hpp"
#include "ondevice/worker_codec/transcription.hpp"

namespace talvorin::ondevice::worker_codec {
namespace {

// Sets text, start and end and leaves the optional fields, such as confidence and vocabulary, at
// their defaults. A case can therefore add one field to an otherwise valid word and know that this
// field decides the result. The text is taken by value and moved, so a 1,024-byte argument is not
// copied a second time.
WordTiming word(double start, double end, std::string text = "word") {
  WordTiming w;
  w.text = std::move(text);
  w.start = start;
  w.end = end;
  return w;
}

// The count is in pieces, not bytes: 256 copies of a four-byte sequence give 1,024 bytes but 256
// characters. The length cases rely on this difference.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// One edit to a default-constructed result and the exact error text expected from it.
struct ValidateCase {
  const char* name;
  std::function<void(TranscribeResult&)> change;
  std::string_view want;  // empty: valid
};

TEST(TranscribeResultValidate, ChecksMeasurementWordsAndTurnsInOrder) {
  constexpr double kMax = 10.0;
  // NaN makes ordered comparisons false, so a range test written as "refuse if below or above"
  // would let it through. The NaN rows guard against rewriting a check that way.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ValidateCase> cases = {
      {"empty", [](TranscribeResult&) {}, ""},
      {"word at the bound", [](TranscribeResult& r) { r.words = {word(kMax, kMax)}; }, ""},
      {"word past the bound", [](TranscribeResult& r) { r.words = {word(1, kMax + 1e-9)}; },
       "a word timing is out of range"},
      {"start -0.0", [](TranscribeResult& r) { r.words = {word(-0.0, 1)}; }, ""},
      {"start -0.001", [](TranscribeResult& r) { r.words = {word(-0.001, 1)}; }, "a word timing is out of range"},
      {"NaN start", [nan](TranscribeResult& r) { r.words = {word(nan, 1)}; }, "a word timing is out of range"},
      {"infinite end", [](TranscribeResult& r) { r.words = {word(0, std::numeric_limits<double>::infinity())}; },
       "a word timing is out of range"},
      {"256 four-byte characters", [](TranscribeResult& r) { r.words = {word(0, 1, repeat("\xF0\x9F\x98\x80", 256))}; },
       ""},
      {"257 characters", [](TranscribeResult& r) { r.words = {word(0, 1, std::string(257, 'a'))}; },
       "a word timing is out of range"},
      {"replacement without confidence",
       [](TranscribeResult& r) {
         // The 0 to 1 timing is well inside the bound, so the replacement alone is on trial here.
         // The next row adds a confidence to the same word and is refused, which shows that the
         // two may not appear together.
         r.words = {word(0, 1)};
         r.words[0].vocabulary = talvorin::protocol::VocabularyReplacement{"sertraline", "Sertraline"};
       },
       ""},
      {"replacement with confidence",
       [](TranscribeResult& r) {
         r.words = {word(0, 1)};
         r.words[0].vocabulary = talvorin::protocol::VocabularyReplacement{"sertraline", "Sertraline"};
         r.words[0].confidence = 0.9F;
       },
       "a word timing is out of range"},
      {"replacement with untrimmed term",
       [](TranscribeResult& r) {
         r.words = {word(0, 1)};
         // No confidence is set, so the refusal cannot come from the rule against pairing the two.
         // The leading space in the second string is what differs from the accepted row.
         r.words[0].vocabulary = talvorin::protocol::VocabularyReplacement{"a", " Sertraline"};
       },
       "a word timing is out of range"},
      {"probability 1.5",
       [](TranscribeResult& r) {
         r.words = {word(0, 1)};
         // One entry out of eight is above 1 and the others are 0, so the check has to look past
         // the first element.
         r.words[0].speaker_probabilities = std::array<float, 8>{0, 0, 0, 1.5F, 0, 0, 0, 0};
       },
       "a word timing is out of range"},
      {"confidence NaN",
       [](TranscribeResult& r) {
         r.words = {word(0, 1)};
         r.words[0].confidence = std::numeric_limits<float>::quiet_NaN();
       },
       "a word timing is out of range"},
      {"turn channel 63",
       [](TranscribeResult& r) {
         // Channel 63 is the highest accepted value; the next row moves to 64 with the same times
         // and is refused.
         r.speaker_turns = {{63, 0, 1}};
       },
       ""},
      {"turn channel 64",
       [](TranscribeResult& r) {
         r.speaker_turns = {{64, 0, 1}};
       },
       "a speaker turn is out of range"},
      {"turn start after end",
       [](TranscribeResult& r) {
         // Channel 1 is valid and both times lie below the bound of 10, so the reversed order, 2
         // before 1, is the only reason to refuse.
         r.speaker_turns = {{1, 2, 1}};
       },
       "a speaker turn is out of range"},
      {"ctc audio at bound plus a millisecond",
       [](TranscribeResult& r) { r.vocabulary.ctc_audio_seconds = kMax + 0.001; }, ""},
      {"ctc audio past the slack", [](TranscribeResult& r) { r.vocabulary.ctc_audio_seconds = kMax + 0.0011; },
       "vocabulary measurement is invalid"},
      {"tokenizer loaded twice", [](TranscribeResult& r) { r.vocabulary.tokenizer_loads = 2; },
       "vocabulary measurement is invalid"},
      {"fraction NaN", [nan](TranscribeResult& r) { r.vocabulary.ctc_audio_fraction = nan; },
       "vocabulary measurement is invalid"},
      {"negative timing", [](TranscribeResult& r) { r.vocabulary.lookup_ms = -1; },
       "vocabulary measurement is invalid"},
      {"measurement before word count",
       [](TranscribeResult& r) {
         // This result breaks two rules at once, the measurement and the word limit. Getting the
         // measurement message proves that the measurement is checked first; swapping the checks
         // in validate() would fail this row.
         r.vocabulary.ctc_computations = 2;
         r.words.assign(kMaxTranscribedWords + 1, word(0, 0));
       },
       "vocabulary measurement is invalid"},
      {"500,000 words", [](TranscribeResult& r) { r.words.assign(kMaxTranscribedWords, word(0, 1)); }, ""},
      {"500,001 words", [](TranscribeResult& r) { r.words.assign(kMaxTranscribedWords + 1, word(0, 1)); },
       "too many words"},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh result for each row keeps one edit from leaking into the next.
    TranscribeResult result;
    c.change(result);
    const auto checked = validate(result, kMax);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // on a valid result.
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // The fatal form is needed because the next line reads error(), which exists only on
      // failure. It also ends the test, so later rows do not run after an unexpected success.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.want);
    }
  }
}

struct TextsCase {
  const char* name;
  std::vector<std::string> texts;
  bool valid;
};

// Limits are 1 to 32 texts and 65,536 bytes for a text. Tabs and line feeds are allowed inside a
// text, but carriage return, NUL and the two-byte control character U+0085 are not. The NUL row
// passes an explicit length of 3, since a plain literal would stop at the NUL and leave a valid
// "a".
TEST(KnowledgeEmbeddingInput, TextsAreBoundedAndClean) {
  const std::vector<TextsCase> cases = {
      {"32 texts", std::vector<std::string>(32, "a"), true},
      {"no texts", {}, false},
      {"33 texts", std::vector<std::string>(33, "a"), false},
      {"only spaces and line feeds", {"  \n \n "}, false},
      {"tab and line feed inside", {"a\tb\nc"}, true},
      {"carriage return", {"a\rb"}, false},
      {"NUL", {std::string("a\0b", 3)}, false},
      {"U+0085", {"a\xC2\x85"}, false},
      {"65,536 bytes", {std::string(65'536, 'x')}, true},
      {"65,537 bytes", {std::string(65'537, 'x')}, false},
  };
  for (const TextsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const KnowledgeEmbeddingInput input(KnowledgeEmbeddingRole::Document, c.texts);
    const auto checked = input.validate();
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      // The different causes share one message, so a row shows that the input is refused but not
      // which rule did it.
      EXPECT_EQ(checked.error().message(), "knowledge input out of bounds");
    }
  }
}

TEST(KnowledgeRerankInput, QueryIsCountedInCharacters) {
  const auto check = [](std::string query, std::vector<std::string> documents) {
    return KnowledgeRerankInput(std::move(query), std::move(documents)).validate().has_value();
  };
  // 1,024 four-byte characters are 4,096 bytes and still pass, while 1,025 single-byte letters
  // fail, so the limit cannot be a byte count.
  EXPECT_TRUE(check(repeat("\xF0\x9F\x98\x80", 1'024), {"a"}));
  EXPECT_FALSE(check(std::string(1'025, 'q'), {"a"}));
  EXPECT_TRUE(check("q", std::vector<std::string>(20, "d")));
  EXPECT_FALSE(check("q", std::vector<std::string>(21, "d")));
  // One empty or blank document refuses the whole input, even when the document before it is good.
  EXPECT_FALSE(check("q", {"d", ""}));
  EXPECT_FALSE(check("q", {"d", "   "}));
  EXPECT_FALSE(check("   ", {"d"}));
  EXPECT_EQ(KnowledgeRerankInput("", {}).validate().error().message(), "rerank input out of bounds");
}

TEST(KnowledgePayloads, RoundTripAndStrictReading) {
  const KnowledgeEmbeddingInput input(KnowledgeEmbeddingRole::Query, {"sleep \xC3\xA4", "mood"});
  const auto payload = input.to_payload();
  EXPECT_EQ(as_text_view(payload), "{\"role\":\"query\",\"texts\":[\"sleep \xC3\xA4\",\"mood\"]}");
  const auto back = KnowledgeEmbeddingInput::parse(as_text_view(payload));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->role, KnowledgeEmbeddingRole::Query);
  EXPECT_EQ(back->texts, input.texts);

  const KnowledgeRerankInput rerank("sleep", {"a", "b"});
  EXPECT_EQ(as_text_view(rerank.to_payload()), R"({"query":"sleep","documents":["a","b"]})");

  // Each string has one departure from the accepted form: an extra key, a wrongly cased or unknown
  // role, a repeated key, a second value after the object, and a number where text belongs.
  for (const std::string_view refused : {
           R"({"role":"document","texts":[],"extra":1})",
           R"({"role":"Document","texts":[]})",
           R"({"role":"documents","texts":[]})",
           R"({"role":"document","role":"query","texts":[]})",
           R"({"role":"document","texts":["a"]} {})",
           R"({"role":"document","texts":[1]})",
       }) {
    EXPECT_FALSE(KnowledgeEmbeddingInput::parse(refused)) << refused;
  }
  // Surrounding whitespace is accepted, and so is an empty list, which validate() refuses. Parsing
  // settles the shape and leaves the bounds to validate(), so callers need both.
  EXPECT_TRUE(KnowledgeEmbeddingInput::parse("  {\"role\":\"document\",\"texts\":[]}\n"));
}

TEST(KnowledgePayloads, ReplyPayloadsParseStrictly) {
  const auto embedded = parse_payload<KnowledgeEmbeddingResult>(
      R"({"modelFingerprint":"f","vectors":[[0.5,1],[0]],"tokenCounts":[3,1],"loadMs":2,"embeddingMs":4})");
  ASSERT_TRUE(embedded);
  // The two vectors have different lengths and still parse, so equal dimensions are not something
  // parsing guarantees. 0.5, 1 and 0 are exact in binary, which makes the exact comparison sound.
  EXPECT_EQ(embedded->vectors, (std::vector<std::vector<float>>{{0.5F, 1.0F}, {0.0F}}));
  EXPECT_EQ(embedded->token_counts, (std::vector<std::uint64_t>{3, 1}));
  EXPECT_FALSE(
      parse_payload<KnowledgeEmbeddingResult>(R"({"modelFingerprint":"f","vectors":[],"loadMs":2,"embeddingMs":4})"));
  EXPECT_FALSE(parse_payload<KnowledgeEmbeddingResult>(
      R"({"modelFingerprint":"f","modelFingerprint":"g","vectors":[],"tokenCounts":[],"loadMs":2,"embeddingMs":4})"));
  EXPECT_FALSE(parse_payload<KnowledgeEmbeddingResult>(
      R"({"modelFingerprint":"f","vectors":[],"tokenCounts":[],"loadMs":2,"embeddingMs":4} 1)"));

  const auto reranked =
      parse_payload<KnowledgeRerankResult>(R"({"modelFingerprint":"f","scores":[0.25,-3],"loadMs":1,"rerankMs":2})");
  ASSERT_TRUE(reranked);
  EXPECT_EQ(reranked->scores, (std::vector<double>{0.25, -3.0}));
  EXPECT_FALSE(
      parse_payload<KnowledgeRerankResult>(R"({"modelFingerprint":"f","scores":[],"loadMs":1,"rerankMs":2,"x":0})"));

  const auto voice =
      parse_payload<VoiceEmbeddingResult>(R"({"modelFingerprint":"f","vectors":[[1,2]],"loadMs":1,"embeddingMs":2})");
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice->vectors.size(), 1u);
  EXPECT_FALSE(
      parse_payload<VoiceEmbeddingResult>(R"({"modelFingerprint":"f","vectors":[["a"]],"loadMs":1,"embeddingMs":2})"));
  // The brackets balance, so the nesting is not cut short. A reader that recursed once per bracket
  // could exhaust the stack at 200,000 levels; the parse has to return a failure instead.
  const std::string deep = R"({"modelFingerprint":"f","vectors":)" + std::string(200'000, '[') +
                           std::string(200'000, ']') + R"(,"loadMs":1,"embeddingMs":2})";
  EXPECT_FALSE(parse_payload<VoiceEmbeddingResult>(deep));
}

TEST(KnowledgePayloads, ReleasedInputsLeaveNoText) {
  std::vector<std::string> texts{"private words", std::string(100, 'x')};
  // Spare capacity makes the later check meaningful: clear() alone would empty the vector but keep
  // its buffer.
  texts.reserve(8);
  wipe_texts(texts);
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(texts.capacity(), 0u);
  KnowledgeEmbeddingInput input(KnowledgeEmbeddingRole::Document, {"old"});
  // Assigns over an input that already holds text; only the new text may remain afterwards.
  input = KnowledgeEmbeddingInput(KnowledgeEmbeddingRole::Query, {"new"});
  EXPECT_EQ(input.texts, std::vector<std::string>{"new"});
}

TEST(DomainRecords, DictationBatchAndDeviceIds) {
  // An empty batch is valid, so a caller need not special-case having nothing to send.
  EXPECT_TRUE(validate_dictation_batch({}));
  EXPECT_TRUE(validate_dictation_batch({{0, DictationTextKind::Final, std::string(4'096, 'a')}}));
  EXPECT_FALSE(validate_dictation_batch({{0, DictationTextKind::Final, std::string(4'097, 'a')}}));
  EXPECT_FALSE(validate_dictation_batch({{0, DictationTextKind::Partial, "a\x01"}}));
  EXPECT_TRUE(validate_device_id(std::string(512, 'd')));
  EXPECT_FALSE(validate_device_id(std::string(513, 'd')));
  // 0x7F is a control character although it lies above the printable ASCII range, so a check for
  // bytes below 0x20 alone would miss it.
  EXPECT_EQ(validate_device_id("a\x7f").error().message(), "Choose an available microphone.");
}

}  // namespace
}  // namespace talvorin::ondevice::worker_codec
