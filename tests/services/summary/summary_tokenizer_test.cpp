// The summary model's tokenizer counts a long prompt in pieces on several threads. The pieces are
// cut only where no token can span the cut, so the count must equal the count of the whole prompt
// for every kind of text a transcript or a note can hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "services/summary/summary_tokenizer.hpp"
#include "tests/support/summary_tokenizer_model.hpp"
#include "tests/support/temp_folder.hpp"

namespace talvorin::services::summary {
namespace {

std::string long_transcript() {
  static constexpr const char* kWords[] = {"I", "think", "we", "could", "talk", "about", "sleep", "and", "work"};
  std::string text = "<transcript>\n";
  for (int line = 0; line < 3000; ++line) {
    text.append("L").append(std::to_string(line)).append(line % 2 ? " C: " : " T: ");
    for (int w = 0; w < 7; ++w) text.append(kWords[(line + w) % 9]).append(w == 6 ? ".\n" : " ");
  }
  return text.append("</transcript>\n");
}

TEST(SummaryTokenizerTest, CountingInPiecesEqualsCountingWhole) {
  test_support::TempFolder folder;
  ASSERT_TRUE(testing::write_summary_tokenizer_model(TALVORIN_LLAMA_TREE, folder.path() / "model.gguf"));
  auto whole = load_model_tokenizer_in_pieces(folder.path().string(), 0);
  // Tiny pieces put a cut after nearly every line break.
  auto pieces = load_model_tokenizer_in_pieces(folder.path().string(), 3);
  ASSERT_TRUE(whole && pieces);

  const std::string cases[] = {
      "",
      "one line, no break",
      "word.\nNext line\n\nafter a blank line\n\n\nthree",
      "trailing spaces   \nindented\n    four\n\ttab\n",
      "windows\r\nline\r\nends",
      "numbers\n123\n4.5\n-6",
      "punctuation.\n!\n?\n...\n\"quoted\"\n'single'\n(brackets)",
      "contractions\n's\n'll\nI'm",
      "unicode\n\xC3\xA9t\xC3\xA9\n\xC3\xB1o\n\xE2\x80\x94"
      "dash\n\xF0\x9F\x98\x80 smile",
      "no-break space\n\xC2\xA0next",
      "control text\n<|im_end|>\n<|im_start|>user\nhello",
      long_transcript(),
  };
  for (const auto& text : cases) {
    auto a = (*whole)->count(text);
    auto b = (*pieces)->count(text);
    ASSERT_TRUE(a && b) << text;
    EXPECT_EQ(*a, *b) << text;
  }
}

}  // namespace
}  // namespace talvorin::services::summary
