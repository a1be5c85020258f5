// EmotionTokenizer on generated model folders: the byte-level encoding, the windows a line is
// cut into, and the folders it refuses.
#include <gtest/gtest.h>

#include <numeric>

#include "services/mood/emotion_tokenizer.hpp"
#include "tests/services/mood/emotion_files.hpp"
#include "tests/support/temp_folder.hpp"

namespace talvorin::services::mood {
namespace {

using testing::emotion_config;
using testing::emotion_tokenizer;
using testing::json;
using testing::kFirstByteId;
using testing::kHelloId;
using testing::kSpaceAId;

// Runs the tokenizer on small generated folders, so the expected ids can be worked out by hand
// from the byte ids and five merges. The fixture gives each test a temporary folder and can load a
// valid model from it. Encoding is checked first, then the windows built from those ids, and last
// the folders that loading must turn down, where one folder is rewritten for each case.
class EmotionTokenizerTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
  // a tokenizer.
  EmotionTokenizer loaded() {
    EXPECT_TRUE(testing::write_emotion_files(folder_.path()));
    auto tokenizer = EmotionTokenizer::load(folder_.path());
    EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error().message();
    return std::move(tokenizer).value();
  }
  test_support::TempFolder folder_;
};

// Gives one token per word: the first "a" is a byte id and each later " a" merges into one piece.
// Asking for 0 still gives one word.
std::string words(std::size_t n) {
  std::string text = "a";
  for (std::size_t i = 1; i < n; ++i) text += " a";
  return text;
}

// The mask is 1 for ids and for the start and end tokens, and 0 for padding, hence the 2: "hello"
// sums to 3 and gives 1.
std::size_t ids_in(const domain::mood::TokenWindow& window) {
  return static_cast<std::size_t>(std::accumulate(window.mask.begin(), window.mask.end(), 0)) - 2;
}

TEST_F(EmotionTokenizerTest, EncodesBytePiecesWithTheMergesAndAddedTokens) {
  const auto tokenizer = loaded();
  struct Case {
    const char* text;
    std::vector<std::uint32_t> ids;
  };
  // Of two spaces the first stays a byte, 4 + 32 = 36, and the second joins the a. The é is two
  // bytes, 4 + 195 = 199 and 4 + 169 = 173. The mask token's id comes from the added tokens, not
  // the vocabulary.
  const std::vector<Case> cases{
      {"hello a", {kHelloId, kSpaceAId}},
      {"a  a", {kFirstByteId + 'a', kFirstByteId + ' ', kSpaceAId}},
      {"hi!", {kFirstByteId + 'h', kFirstByteId + 'i', kFirstByteId + '!'}},
      {"é", {kFirstByteId + 0xC3, kFirstByteId + 0xA9}},
      {"a<mask>", {kFirstByteId + 'a', 50264}},
      {" 42", {kFirstByteId + ' ', kFirstByteId + '4', kFirstByteId + '2'}},
  };
  for (const auto& c : cases) {
    auto ids = tokenizer.encode(c.text);
    ASSERT_TRUE(ids.has_value()) << c.text;
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
  // The vocabulary has an id for every byte, yet text that is not UTF-8 is refused.
  auto invalid = tokenizer.encode("\xff\xfe");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "The transcript could not be prepared for mood analysis.");
}

TEST_F(EmotionTokenizerTest, LinesAreCutIntoOverlappingWindowsOf128Positions) {
  const auto tokenizer = loaded();
  EXPECT_TRUE(tokenizer.windows(" \n\t  ").value().empty());
  EXPECT_TRUE(tokenizer.windows("").value().empty());
  struct Case {
    std::size_t tokens;
    std::vector<std::size_t> ids_per_window;
  };
  // Two of the 128 positions go to the start and end tokens, leaving 126 ids. The next window
  // starts 94 ids later and repeats 32: 127 ids leave 127 - 94 = 33, 220 fill two windows exactly,
  // and 221 need a third, from id 188.
  const std::vector<Case> cases{{1, {1}}, {126, {126}}, {127, {126, 33}}, {220, {126, 126}}, {221, {126, 126, 33}}};
  for (const auto& c : cases) {
    auto windows = tokenizer.windows(words(c.tokens));
    ASSERT_TRUE(windows.has_value()) << c.tokens;
    std::vector<std::size_t> sizes;
    for (const auto& w : *windows) sizes.push_back(ids_in(w));
    EXPECT_EQ(sizes, c.ids_per_window) << c.tokens;
  }
  const auto full = tokenizer.windows(words(126)).value().at(0);
  EXPECT_EQ(full.ids[0], 0);
  EXPECT_EQ(full.ids[1], static_cast<std::int32_t>(kFirstByteId + 'a'));
  EXPECT_EQ(full.ids[2], static_cast<std::int32_t>(kSpaceAId));
  EXPECT_EQ(full.ids[127], 2);
  const auto short_line = tokenizer.windows("hello").value().at(0);
  EXPECT_EQ(short_line.ids[2], 2);
  EXPECT_EQ(short_line.ids[3], 1);
  EXPECT_EQ(short_line.mask[2], 1);
  EXPECT_EQ(short_line.mask[3], 0);
}

TEST_F(EmotionTokenizerTest, FoldersOfAnotherClassifierOrTokenizerAreRefused) {
  auto labels_swapped = emotion_config();
  labels_swapped["id2label"]["0"] = "amusement";
  labels_swapped["id2label"]["1"] = "admiration";
  auto extra_label = emotion_config();
  extra_label["id2label"]["28"] = "boredom";
  // "00" also reads as the number 0 and the label count stays the same, so only the exact key text
  // tells them apart.
  auto padded_key = emotion_config();
  padded_key["id2label"].erase("0");
  padded_key["id2label"]["00"] = "admiration";
  // One too small: the mask token's id is 50264, which needs a size of 50265.
  auto small_vocabulary = emotion_config();
  small_vocabulary["vocab_size"] = 50264;
  auto signed_eos = emotion_config();
  signed_eos["eos_token_id"] = -2;
  auto pad_three = emotion_tokenizer();
  pad_three["added_tokens"][1]["id"] = 3;
  pad_three["model"]["vocab"]["<pad>"] = 3;
  auto normalized = emotion_tokenizer();
  normalized["normalizer"] = {{"type", "Lowercase"}};
  auto word_piece = emotion_tokenizer();
  word_piece["model"]["type"] = "WordPiece";

  struct Case {
    const char* name;
    json config;
    json tokenizer;
  };
  const std::vector<Case> cases{
      {"labels swapped", labels_swapped, emotion_tokenizer()},
      {"a 29th label", extra_label, emotion_tokenizer()},
      {"key 00", padded_key, emotion_tokenizer()},
      {"vocabulary size 50264", small_vocabulary, emotion_tokenizer()},
      {"negative end token", signed_eos, emotion_tokenizer()},
      {"<pad> with id 3", emotion_config(), pad_three},
      {"a normalizer", emotion_config(), normalized},
      {"another model type", emotion_config(), word_piece},
      {"not an object", json::array(), emotion_tokenizer()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(testing::write_emotion_files(folder_.path(), c.config, c.tokenizer));
    auto refused = EmotionTokenizer::load(folder_.path());
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::ModelUnavailable) << c.name;
    EXPECT_EQ(refused.error().message(), "The emotion model could not be loaded. Restart Talvorin and try again.");
  }
  // Starts from a valid folder so that the tokenizer file is the only reason to refuse. The
  // temporary stream below closes at the end of its statement, before the load reads the file.
  ASSERT_TRUE(testing::write_emotion_files(folder_.path()));
  std::ofstream(folder_.path() / "tokenizer.json", std::ios::trunc) << "{\"model\":";
  EXPECT_FALSE(EmotionTokenizer::load(folder_.path()).has_value());
  std::filesystem::remove(folder_.path() / "tokenizer.json");
  EXPECT_FALSE(EmotionTokenizer::load(folder_.path()).has_value());
}

}  // namespace
}  // namespace talvorin::services::mood
