// The summary model's tokenizer counts a long prompt in pieces on several threads. The pieces are
// cut only where no token can span the cut, so the count must equal the count of the whole prompt
// for every kind of text a transcript or a note can hold.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "domain/notes/prompt_texts.hpp"
#include "services/language_model/language_model_tokenizer.hpp"
#include "tests/support/language_model_tokenizer_model.hpp"
#include "tests/support/temp_folder.hpp"

namespace talvorin::services::language_model {
namespace {

// Checks token counts by reaching the same number two ways: text cut in pieces against uncut text,
// a chat against its rendering, and an inserted text against the difference of two raw counts.
// These tests write a model file into a temporary folder and load the tokenizer from it. The cache
// tests need no model: they pass in a loader that counts its calls and hands out a stub, and they
// tell tokenizers apart by address. The long text built here feeds the first comparison.
std::string long_transcript() {
  static constexpr const char* kWords[] = {"I", "think", "we", "could", "talk", "about", "sleep", "and", "work"};
  std::string text = "<transcript>\n";
  for (int line = 0; line < 3000; ++line) {
    text.append("L").append(std::to_string(line)).append(line % 2 ? " C: " : " T: ");
    for (int w = 0; w < 7; ++w) text.append(kWords[(line + w) % 9]).append(w == 6 ? ".\n" : " ");
  }
  return text.append("</transcript>\n");
}

TEST(LanguageModelTokenizerTest, CountingInPiecesEqualsCountingWhole) {
  test_support::TempFolder folder;
  ASSERT_TRUE(testing::write_language_model_tokenizer_model(TALVORIN_LLAMA_TREE, folder.path() / "model.gguf"));
  auto whole = load_model_tokenizer_in_pieces(folder.path().string(), 0);
  // Tiny pieces put a cut after nearly every line break.
  auto pieces = load_model_tokenizer_in_pieces(folder.path().string(), 3);
  ASSERT_TRUE(whole && pieces);

  // Line breaks stand beside text that might join with them. The dash literal is split because a
  // hex escape takes in as many hex digits as follow, and the d and a of "dash" would otherwise
  // become part of it.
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

// An assistant conversation counts as the text the worker renders for it: canonical schemas and
// arguments, the empty thinking frame of earlier answers, tool results in one user turn.
TEST(LanguageModelTokenizerTest, AChatCountsAsItsRenderedText) {
  test_support::TempFolder folder;
  ASSERT_TRUE(testing::write_language_model_tokenizer_model(TALVORIN_LLAMA_TREE, folder.path() / "model.gguf"));
  auto tokenizer = load_model_tokenizer(folder.path().string());
  ASSERT_TRUE(tokenizer);
  // The arguments are a string with b before a. The expected text has them parsed and written
  // again without spaces and with sorted keys, the order nlohmann's default object keeps; the
  // schema's keys are sorted too.
  const auto messages = nlohmann::json::parse(R"([
    {"role":"system","content":"Be brief."},
    {"role":"user","content":"Q"},
    {"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",
      "function":{"name":"find","arguments":"{\"b\": 1, \"a\": \"x/y\"}"}}]},
    {"role":"tool","content":"r1","tool_call_id":"c1"},
    {"role":"tool","content":"r2","tool_call_id":"c1"}])");
  const auto schemas = nlohmann::json::parse(R"([{"type":"function","function":{"name":"find"}}])");
  // The tool list comes ahead of the system prompt inside one system turn. The text ends with an
  // open assistant turn, so the frame the answer continues from is counted as well.
  const std::string rendered =
      "<|im_start|>system\n# Tools\n\nYou have access to the following functions:\n\n<tools>\n"
      R"({"function":{"name":"find"},"type":"function"})"
      "\n</tools>\n\nFor each necessary lookup emit a declared function in this format:\n<tool_call>\n{\"name\": "
      "\"declared_tool_name\", \"arguments\": {\"argument_name\":\"value\"}}\n</tool_call>\nUse only declared names "
      "and schema arguments. When the supplied evidence answers the question, answer directly without further "
      "lookups.\n\nBe brief.<|im_end|>\n<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"
      "<tool_call>\n{\"name\": \"find\", \"arguments\": {\"a\":\"x/y\",\"b\":1}}\n</tool_call><|im_end|>\n"
      "<|im_start|>user\n<tool_response>\nr1\n</tool_response>\n<tool_response>\nr2\n</tool_response><|im_end|>\n"
      "<|im_start|>assistant\n<think>\n\n</think>\n\n";
  auto chat = (*tokenizer)->count_chat(messages, schemas);
  auto text = raw_count(**tokenizer, rendered);
  ASSERT_TRUE(chat && text);
  EXPECT_EQ(*chat, *text);
  EXPECT_GT(*chat, 0u);

  // Three ways for the arguments not to be an object: JSON of another type, broken JSON and an
  // empty string. The chat must then give an error, not a count that leaves the call out.
  for (const char* arguments : {"[]", "{nope", ""}) {
    auto bad = messages;
    bad[2]["tool_calls"][0]["function"]["arguments"] = arguments;
    auto refused = (*tokenizer)->count_chat(bad, schemas);
    ASSERT_FALSE(refused) << arguments;
    EXPECT_EQ(refused.error().message(),
              "The summary tokenizer could not be loaded. Reinstall Talvorin and try again.");
  }
  // Only tool results: no question to answer.
  EXPECT_FALSE(
      (*tokenizer)
          ->count_chat(nlohmann::json::parse(R"([{"role":"user","content":"<tool_response>x</tool_response>"}])"),
                       nlohmann::json::array()));
}

// An inserted text counts what it adds beside the prompt's last bytes and its closing instructions.
TEST(LanguageModelTokenizerTest, AnInsertedTextCountsWhatItAdds) {
  test_support::TempFolder folder;
  ASSERT_TRUE(testing::write_language_model_tokenizer_model(TALVORIN_LLAMA_TREE, folder.path() / "model.gguf"));
  auto tokenizer = load_model_tokenizer(folder.path().string());
  ASSERT_TRUE(tokenizer);
  const std::string closing(domain::notes::summary::kClosingInstructions);
  // The body is 136 bytes, 100 letters and 36 from the sentence with its two line breaks, so the
  // 64-byte tail is a real cut: 28 x's and those 36 bytes.
  const std::string body = std::string(100, 'x') + "\nThe client said the week was hard.\n";
  struct Case {
    const char* name;
    std::string prompt;
    std::string text;
  };
  const Case cases[] = {
      {"before the closing instructions", body + closing, "Keep the plan short."},
      {"at the end of a prompt without them", body, "Keep the plan short."},
      {"exactly the closing instructions", closing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counter = optional_counter(**tokenizer, c.prompt);
    ASSERT_TRUE(counter);
    const bool closed = c.prompt.ends_with(closing);
    // An inserted text goes in before the closing instructions, so they are taken off before the
    // tail is cut. In the third case nothing remains and the tail is empty.
    const std::string prompt_body = closed ? c.prompt.substr(0, c.prompt.size() - closing.size()) : c.prompt;
    const std::string tail = prompt_body.size() > 64 ? prompt_body.substr(prompt_body.size() - 64) : prompt_body;
    const std::string suffix = closed ? closing : "";
    // The line break is part of what the insertion costs, so it appears only in the longer string.
    // An empty text adds none, which makes both strings equal.
    const std::string separator = !c.text.empty() && closed ? "\n" : "";
    const auto with = raw_count(**tokenizer, tail + c.text + separator + suffix);
    const auto without = raw_count(**tokenizer, tail + suffix);
    ASSERT_TRUE(with && without);
    auto added = counter->count(c.text);
    ASSERT_TRUE(added);
    // Joined text can split into tokens differently at the seam, so the longer string need not
    // count more. The expected result then stops at 0 instead of going below it.
    EXPECT_EQ(*added, *with > *without ? *with - *without : 0);
    if (c.text.empty()) {
      EXPECT_EQ(*added, 0u);
    }
  }
  // A tail that would start on the second byte of a character starts after that character.
  const std::string prompt = "zz\xC3\xA9" + std::string(63, 'a');
  // The prompt is 2 + 2 + 63 = 67 bytes, so a 64-byte tail would start at offset 3, inside the é.
  // The expected tail starts at offset 4 and holds just the 63 letters.
  ASSERT_EQ(prompt.size() - 64, 3u);
  auto counter = optional_counter(**tokenizer, prompt);
  ASSERT_TRUE(counter);
  const std::string text = " and some more words";
  auto added = counter->count(text);
  const auto with = raw_count(**tokenizer, prompt.substr(4) + text);
  const auto without = raw_count(**tokenizer, prompt.substr(4));
  ASSERT_TRUE(added && with && without);
  EXPECT_EQ(*added, *with - *without);
}

// Holds no state, so two instances differ only by address, which is what the cache tests compare.
class ZeroTokenizer final : public LanguageModelTokenizer {
 public:
  Result<std::size_t> count(std::string_view) const override { return 0; }
};

// The cache keeps the folder opened last, compares folders by their components, loads under its
// lock, keeps its entry when a load fails, and is empty after a clear.
TEST(LanguageModelTokenizerCacheTest, OneFolderAtATimeLoadedOnceAndDroppedOnClear) {
  std::atomic<int> loads = 0;
  std::atomic<bool> refuse = false;
  LanguageModelTokenizerCache cache([&](const std::string&) -> Result<std::shared_ptr<const LanguageModelTokenizer>> {
    // Counted before the refusal, so failed loads show in the total as well.
    ++loads;
    if (refuse) return std::unexpected(tokenizer_unavailable());
    return std::shared_ptr<const LanguageModelTokenizer>(std::make_shared<ZeroTokenizer>());
  });
  EXPECT_TRUE(cache.empty());
  auto first = cache.open("models/x");
  ASSERT_TRUE(first);
  auto same = cache.open("models//x/");
  ASSERT_TRUE(same);
  EXPECT_EQ(first->get(), same->get()) << "models//x/ is the folder models/x";
  EXPECT_EQ(loads, 1);

  refuse = true;
  EXPECT_FALSE(cache.open("models/y"));
  refuse = false;
  auto kept = cache.open("models/x");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), first->get()) << "a failed load keeps the entry";
  EXPECT_EQ(loads, 2);

  auto other = cache.open("models/y");
  ASSERT_TRUE(other);
  // The first result still holds its tokenizer, so a new one cannot be given the same address and
  // the comparison is reliable.
  EXPECT_NE(other->get(), first->get());
  auto again = cache.open("models/x");
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), first->get()) << "another folder replaced the entry";
  // The four loads are x, the refused y, y, and x once more.
  EXPECT_EQ(loads, 4);

  cache.clear();
  EXPECT_TRUE(cache.empty());
  // Clearing drops the cache's own reference; the caller's shared pointer keeps this tokenizer
  // alive.
  EXPECT_EQ((*again)->count("kept by its holder").value(), 0u);
  ASSERT_TRUE(cache.open("models/x"));
  EXPECT_EQ(loads, 5) << "the next use after a clear loads the files again";
}

TEST(LanguageModelTokenizerCacheTest, TwoFirstUsesLoadOnce) {
  std::atomic<int> loads = 0;
  LanguageModelTokenizerCache cache([&](const std::string&) -> Result<std::shared_ptr<const LanguageModelTokenizer>> {
    ++loads;
    return std::shared_ptr<const LanguageModelTokenizer>(std::make_shared<ZeroTokenizer>());
  });
  // Releases the four threads together so that their first opens compete. Each then writes its own
  // element of a vector sized beforehand, which needs no lock.
  std::barrier start(4);
  std::vector<const LanguageModelTokenizer*> opened(4);
  {
    // The inner scope joins the threads before the results are read.
    std::vector<std::jthread> users;
    for (std::size_t i = 0; i < opened.size(); ++i) {
      users.emplace_back([&, i] {
        start.arrive_and_wait();
        opened[i] = cache.open("models/x").value().get();
      });
    }
  }
  EXPECT_EQ(loads, 1);
  for (const auto* tokenizer : opened) EXPECT_EQ(tokenizer, opened.front());
}

}  // namespace
}  // namespace talvorin::services::language_model
