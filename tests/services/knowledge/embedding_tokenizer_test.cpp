// The desktop's token counts against the engine worker's on the same random-weight embedding model:
// chunks are cut and embeddings accepted by exact equality of the two.
#include "services/knowledge/embedding_tokenizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace talvorin::services::knowledge {
namespace testing {
// Gives one count per text in the order of `texts`; the test compares them by index.
std::vector<std::int64_t> worker_token_counts(const std::string& model_dir, bool query,
                                              const std::vector<std::string>& texts);
// Leaves `embedder.gguf` in the folder, the name the copies further down rely on.
void write_embedder(const std::string& folder);
}  // namespace testing
namespace {

namespace fs = std::filesystem;

class EmbeddingTokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One model serves the whole suite. The process id in the name keeps test processes running
    // side by side out of each other's folder.
    folder_ = fs::temp_directory_path() / ("talvorin-embedding-tokenizer-" + std::to_string(::getpid()));
    testing::write_embedder((folder_ / "model").string());
    fs::create_directories(folder_ / "empty");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // With an error code, a folder that cannot be deleted does not throw out of the teardown.
    fs::remove_all(folder_, ec);
  }
  static fs::path folder_;
};

fs::path EmbeddingTokenizerTest::folder_;

TEST_F(EmbeddingTokenizerTest, CountsEqualTheWorkersForEveryRoleAndKindOfText) {
  auto tokenizer = EmbeddingTokenizer::open(folder_ / "model");
  ASSERT_TRUE(tokenizer);
  // Each text strains another part of the tokenizer: outer spaces, control whitespace, several
  // scripts and an emoji, markup that must be counted as ordinary text, and one 3,000-letter word
  // without a break.
  const std::vector<std::string> texts = {
      "The client described trouble sleeping.",
      "  leading and trailing spaces  ",
      "a tab\tand a line\nfeed",
      "Ärger, Übelkeit und Schlafstörungen — 睡眠 🙂",
      "markup that is not a token: <s> </s> <unk> <|im_end|>",
      std::string(3000, 'x'),
  };
  for (auto role : {EmbeddingRole::Document, EmbeddingRole::Query}) {
    const auto worker = testing::worker_token_counts((folder_ / "model").string(), role == EmbeddingRole::Query, texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Names the failing text by its start, which keeps the long one out of the output.
      SCOPED_TRACE(texts[i].substr(0, 40));
      const auto counted = tokenizer->count(role, texts[i]);
      ASSERT_TRUE(counted);
      EXPECT_EQ(static_cast<std::int64_t>(*counted), worker[i]);
      // The bound the desktop uses before the model is installed holds for every text.
      EXPECT_LE(*counted, embedding_prompt(role).size() + texts[i].size() + 2);
    }
  }
}

TEST_F(EmbeddingTokenizerTest, AFolderWithoutOneModelFileHasNoVocabulary) {
  EXPECT_FALSE(EmbeddingTokenizer::open(folder_ / "empty"));
  EXPECT_FALSE(EmbeddingTokenizer::open(folder_ / "absent"));
  // Each copy would open by itself; having two is what makes the folder refused.
  const auto twice = folder_ / "twice";
  fs::create_directories(twice);
  fs::copy_file(folder_ / "model" / "embedder.gguf", twice / "a.gguf");
  fs::copy_file(folder_ / "model" / "embedder.gguf", twice / "b.gguf");
  EXPECT_FALSE(EmbeddingTokenizer::open(twice));
  const auto broken = folder_ / "broken";
  fs::create_directories(broken);
  // A single file with the right extension is not enough: its content must load as a model.
  std::ofstream(broken / "model.gguf") << "not a model";
  EXPECT_FALSE(EmbeddingTokenizer::open(broken));
}

}  // namespace
}  // namespace talvorin::services::knowledge
