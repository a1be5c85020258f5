// The knowledge embedder and reranker on random-weight models in the pinned models' layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include "language/knowledge_models.hpp"
#include "llama.h"
#include "tiny_knowledge_models.hpp"

namespace speech::language {
namespace {

namespace fs = std::filesystem;

// Any 64 lower-case characters of this kind serve: the tests load the same files under both
// values, so the fingerprint names a model and is not compared with the files' contents here. 63,
// 65 or upper-case characters are refused.
const std::string kFingerprint(64, 'a');
const std::string kOtherFingerprint(64, 'b');

// Written once for the whole program: the files are large enough that each write costs seconds.
struct Models {
  // The process id keeps two test programs running at once out of each other's folders. root must
  // stay the first member, because the three paths below are initialised from it in declaration
  // order.
  fs::path root = fs::temp_directory_path() / ("talvorin-knowledge-models-" + std::to_string(::getpid()));
  fs::path embedder = root / "embedder";
  fs::path reranker = root / "reranker";
  fs::path empty = root / "empty";

  // The empty folder is created on purpose: it exists but holds no model file, which the failure
  // tests tell apart from a folder that is absent.
  Models() {
    testing::write_tiny_embedder(embedder);
    testing::write_tiny_reranker(reranker);
    fs::create_directories(empty);
  }
  // The error_code overload reports a failed removal through ec, which is ignored. An exception
  // leaving a destructor would end the program after the tests had already given their results.
  ~Models() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call, so a run filtered down to the vector or score checks writes no model
// files. The static object removes the folder when the program exits normally.
Models& models() {
  static Models instance;
  return instance;
}

// The kernel path does not need to exist for these tests, but it has to be absolute: a relative
// one is refused with KernelLibraryUnavailable.
frames::KnowledgePaths embedder_paths(const std::string& fingerprint = kFingerprint) {
  return {models().embedder.string(), "/unused/kernels", fingerprint};
}
frames::KnowledgePaths reranker_paths() { return {models().reranker.string(), "/unused/kernels", kFingerprint}; }

frames::KnowledgeFailure embed_code(const frames::Failure& f) { return frames::knowledge_code(f); }

// Sums in double, so that the rounding of 512 float squares stays far below the 1e-6 tolerance the
// caller allows.
double norm(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// Needs b at least as long as a, and neither of them all zeros, since the product of the two norms
// is the divisor.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  return dot / (norm(a) * norm(b));
}

// Gives the largest gap at a single position. Cosine can hide one wrong value among 512, so the
// batch test uses both measures. b must be at least as long as a.
double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double most = 0;
  for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(static_cast<double>(a[i]) - b[i]));
  return most;
}

// Token ids of the model's vocabulary, as the embedder counts them (special tokens added).
std::int64_t prompt_tokens(const std::string& prompt) {
  // With vocab_only llama.cpp reads the tokenizer and skips the weights, which keeps this count
  // cheap and independent of the embedder under test.
  auto params = llama_model_default_params();
  params.vocab_only = true;
  llama_model* model = llama_model_load_from_file((models().embedder / "embedder.gguf").c_str(), params);
  EXPECT_NE(model, nullptr);
  // With no output buffer llama_tokenize returns the needed size as a negative number: a prompt of
  // 12 tokens gives -12, and n becomes 12. The first flag adds the special tokens, the second
  // keeps marker-like text in the prompt as ordinary text.
  const int n = -llama_tokenize(llama_model_get_vocab(model), prompt.data(), static_cast<std::int32_t>(prompt.size()),
                                nullptr, 0, true, false);
  llama_model_free(model);
  return n;
}

TEST(KnowledgeEmbedder, GivesUnitVectorsOfTheFirst512ValuesInTextOrderAndBatchesEqualSingles) {
  KnowledgeEmbedder embedder;
  std::vector<std::string> texts;
  // 32 texts are the largest batch accepted; 33 are refused in the bad-input test.
  for (int i = 0; i < 32; ++i) texts.push_back("Client spoke about sleep, week " + std::to_string(i) + ".");
  // Leading spaces, tabs and line feeds must reach the tokenizer unchanged. Trimming them would
  // show up in the token counts compared below.
  texts[3] = "  leading spaces stay part of the text";
  texts[7] = "a tab\tand a line\nfeed";
  auto batch = embedder.embed(embedder_paths(), {frames::EmbeddingRole::Document, texts}, {});
  ASSERT_TRUE(batch) << batch.error().description();
  ASSERT_EQ(batch->vectors.size(), 32u);
  ASSERT_EQ(batch->token_counts.size(), 32u);
  EXPECT_EQ(batch->model_fingerprint, kFingerprint);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(batch->vectors[i].size(), 512u);
    EXPECT_NEAR(norm(batch->vectors[i]), 1.0, 1e-6);
    // The count is of the whole prompt with the model's special tokens.
    EXPECT_EQ(batch->token_counts[i], prompt_tokens("title: none | text: " + texts[i]));
  }
  // Without this, an embedder that returned one and the same unit vector for every text would pass
  // the checks above.
  EXPECT_GT(max_difference(batch->vectors[0], batch->vectors[1]), 1e-3);
  // Batches of 1 and 2 are compared with the batch of 32. Other batch shapes round differently, so
  // the vectors have to agree within a tolerance and not bit for bit.
  for (std::size_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> some(texts.begin(), texts.begin() + static_cast<long>(n));
    auto smaller = embedder.embed(embedder_paths(), {frames::EmbeddingRole::Document, some}, {});
    ASSERT_TRUE(smaller);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_GT(cosine(smaller->vectors[i], batch->vectors[i]), 0.9999);
      EXPECT_LT(max_difference(smaller->vectors[i], batch->vectors[i]), 1e-4);
    }
  }
  // The same paths kept the model: loaded once for three requests.
  EXPECT_EQ(embedder.weight_loads(), 1u);
}

// The role picks the words put in front of the text, and that alone must move the vector. A query
// is counted with the "task: search result | query: " prefix, a document with "title: none | text:
// ".
TEST(KnowledgeEmbedder, QueryAndDocumentOfTheSameTextDiffer) {
  KnowledgeEmbedder embedder;
  auto query = embedder.embed(embedder_paths(), {frames::EmbeddingRole::Query, {"anxiety at work"}}, {});
  auto document = embedder.embed(embedder_paths(), {frames::EmbeddingRole::Document, {"anxiety at work"}}, {});
  ASSERT_TRUE(query && document);
  EXPECT_GT(max_difference(query->vectors[0], document->vectors[0]), 1e-3);
  EXPECT_EQ(query->token_counts[0], prompt_tokens("task: search result | query: anxiety at work"));
}

// Both requests name the same folder, so only the fingerprint can cause the second load. It is
// part of what identifies the resident model.
TEST(KnowledgeEmbedder, AnotherFingerprintReloadsAndUnloadDropsEverything) {
  KnowledgeEmbedder embedder;
  ASSERT_TRUE(embedder.embed(embedder_paths(), {frames::EmbeddingRole::Document, {"one"}}, {}));
  ASSERT_TRUE(embedder.embed(embedder_paths(kOtherFingerprint), {frames::EmbeddingRole::Document, {"one"}}, {}));
  EXPECT_EQ(embedder.weight_loads(), 2u);
  embedder.unload();
  EXPECT_FALSE(embedder.tokenizer_resident());
  EXPECT_FALSE(embedder.weights_resident());
}

// A text of exactly `tokens` prompt tokens: the word below is one token of the vocabulary.
std::string text_of_tokens(std::int64_t tokens) {
  // The fixed prefix and the special tokens already use part of the target. If they came to 8
  // tokens, a target of 2048 would append 2,040 words.
  const std::int64_t base = prompt_tokens("title: none | text: ");
  std::string text;
  for (std::int64_t i = base; i < tokens; ++i) text += " house";
  // Confirms the one-token-per-word assumption on the finished text, since a tokenizer may join
  // the prefix's last space with the first word.
  EXPECT_EQ(prompt_tokens("title: none | text: " + text), tokens);
  return text;
}

// The length in tokens is known only once the tokenizer has run, so this refusal comes later than
// the input checks. Unlike those, it leaves nothing resident.
TEST(KnowledgeEmbedder, TakesPromptsUpTo2048TokensAndRefusesLongerOnesByUnloading) {
  KnowledgeEmbedder embedder;
  auto longest = embedder.embed(embedder_paths(), {frames::EmbeddingRole::Document, {text_of_tokens(2048)}}, {});
  ASSERT_TRUE(longest) << longest.error().description();
  EXPECT_EQ(longest->token_counts[0], 2048);
  auto longer = embedder.embed(embedder_paths(), {frames::EmbeddingRole::Document, {text_of_tokens(2049)}}, {});
  ASSERT_FALSE(longer);
  EXPECT_EQ(embed_code(longer.error()), frames::KnowledgeFailure::InputTooLong);
  EXPECT_FALSE(embedder.tokenizer_resident());
}

TEST(KnowledgeEmbedder, RefusesBadInputWithoutTouchingTheResidentModel) {
  KnowledgeEmbedder embedder;
  // The model is loaded first, so that weights_resident() below can tell a refusal that kept it
  // from one that dropped it.
  ASSERT_TRUE(embedder.embed(embedder_paths(), {frames::EmbeddingRole::Document, {"warm"}}, {}));
  struct Case {
    const char* name;
    frames::KnowledgePaths paths;
    std::vector<std::string> texts;
  };
  // The size cases sit one step outside a limit: 33 texts against 32, 63 and 65 characters against
  // 64, 65,537 bytes against 65,536. The blank text is second in its list, so checking just the
  // first text would miss it.
  const Case cases[] = {
      {"no texts", embedder_paths(), {}},
      {"33 texts", embedder_paths(), std::vector<std::string>(33, "x")},
      {"uppercase fingerprint", embedder_paths(std::string(64, 'A')), {"x"}},
      {"63 characters", embedder_paths(std::string(63, 'a')), {"x"}},
      {"65 characters", embedder_paths(std::string(65, 'a')), {"x"}},
      {"blank text", embedder_paths(), {"x", " \n\t "}},
      {"65,537 bytes", embedder_paths(), {std::string(65537, 'a')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = embedder.embed(c.paths, {frames::EmbeddingRole::Document, c.texts}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(embed_code(refused.error()), frames::KnowledgeFailure::InvalidRequest);
    EXPECT_TRUE(embedder.weights_resident());
  }
  // Calls the input check alone: the largest accepted byte count passes here, while embed would go
  // on to count tokens and apply the separate limit of 2048.
  EXPECT_TRUE(
      frames::check_embedding_input(embedder_paths(), {frames::EmbeddingRole::Document, {std::string(65536, 'a')}}));
}

TEST(KnowledgeEmbedder, NamesWhatIsWrongWithTheModelFolder) {
  struct Case {
    const char* name;
    frames::KnowledgePaths paths;
    frames::KnowledgeFailure code;
  };
  // The code tells which stage failed. Relative paths, of the model folder as well as the library,
  // give KernelLibraryUnavailable; a folder without a model gives TokenizerUnavailable; a model of
  // another architecture gives ModelLoadFailed.
  const Case cases[] = {
      {"no model file",
       {models().empty.string(), "/unused/kernels", kFingerprint},
       frames::KnowledgeFailure::TokenizerUnavailable},
      {"missing folder",
       {(models().root / "absent").string(), "/unused/kernels", kFingerprint},
       frames::KnowledgeFailure::TokenizerUnavailable},
      {"relative folder",
       {"models/embedder", "/unused/kernels", kFingerprint},
       frames::KnowledgeFailure::KernelLibraryUnavailable},
      {"relative kernel library",
       {models().embedder.string(), "kernels", kFingerprint},
       frames::KnowledgeFailure::KernelLibraryUnavailable},
      {"another architecture",
       {models().reranker.string(), "/unused/kernels", kFingerprint},
       frames::KnowledgeFailure::ModelLoadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new embedder for each case, so that nothing loaded earlier can answer the request or hide
    // a tokenizer left behind by a failed load.
    KnowledgeEmbedder embedder;
    auto failed = embedder.embed(c.paths, {frames::EmbeddingRole::Document, {"text"}}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(embed_code(failed.error()), c.code);
    EXPECT_FALSE(embedder.tokenizer_resident());
  }
}

TEST(KnowledgeEmbedder, ACancelledRequestKeepsWhatIsResident) {
  KnowledgeEmbedder embedder;
  ASSERT_TRUE(embedder.embed(embedder_paths(), {frames::EmbeddingRole::Document, {"warm"}}, {}));
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not depend on timing.
  stop.request_stop();
  auto cancelled = embedder.embed(embedder_paths(), {frames::EmbeddingRole::Query, {"later"}}, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(frames::is_knowledge_cancellation(cancelled.error()));
  EXPECT_TRUE(embedder.weights_resident());
  EXPECT_EQ(embedder.weight_loads(), 1u);
}

TEST(KnowledgeVectors, NormalisationRefusesWhatCannotBeAUnitVector) {
  // Zeros have no direction to scale, 511 values are one short of the required 512, and a single
  // NaN would spread to the whole vector through its norm.
  std::vector<float> zeros(512, 0.0F), short_one(511, 1.0F), with_nan(512, 1.0F), ones(512, 1.0F);
  with_nan[9] = std::nanf("");
  for (const auto* bad : {&zeros, &short_one, &with_nan}) {
    auto refused = frames::normalized_embedding(bad->data(), bad->size());
    ASSERT_FALSE(refused);
    EXPECT_EQ(embed_code(refused.error()), frames::KnowledgeFailure::InvalidVector);
  }
  auto unit = frames::normalized_embedding(ones.data(), ones.size());
  ASSERT_TRUE(unit);
  // 512 ones have the norm sqrt(512), about 22.63, so each value becomes about 0.0442.
  EXPECT_FLOAT_EQ((*unit)[0], static_cast<float>(1.0 / std::sqrt(512.0)));
}

// The number in f.code means something only together with its kind, so the kind is checked before
// the cast. EXPECT is used because ASSERT needs a function that returns void.
frames::KnowledgeRerankFailure rerank_code(const frames::Failure& f) {
  EXPECT_EQ(f.kind, frames::FailureKind::KnowledgeRerank) << f.description();
  return static_cast<frames::KnowledgeRerankFailure>(f.code);
}

TEST(KnowledgeReranker, ScoresEachDocumentIn0To1InDocumentOrder) {
  KnowledgeReranker reranker;
  std::vector<std::string> documents;
  // 20 documents are the most one request may hold; 21 are refused further down.
  for (int i = 0; i < 20; ++i) documents.push_back("Session " + std::to_string(i) + ": the client talked about work.");
  documents[4] = "a tab\tand a line\nfeed";
  // Two equal documents in one request must get exactly equal scores, which would fail if a score
  // depended on the position or on the document before it.
  documents[5] = documents[6];
  auto all = reranker.score(reranker_paths(), {"stress at work", documents}, {});
  ASSERT_TRUE(all) << all.error().description();
  ASSERT_EQ(all->scores.size(), 20u);
  EXPECT_EQ(all->model_fingerprint, kFingerprint);
  // A NaN fails both comparisons, so this line rejects it as well.
  for (double s : all->scores) EXPECT_TRUE(s >= 0.0 && s <= 1.0) << s;
  EXPECT_EQ(all->scores[5], all->scores[6]);
  // One at a time gives the same scores: each document is scored on its own.
  for (std::size_t i : {0u, 19u}) {
    auto one = reranker.score(reranker_paths(), {"stress at work", {documents[i]}}, {});
    ASSERT_TRUE(one);
    EXPECT_NEAR(one->scores[0], all->scores[i], 1e-5);
  }
  // The full request and the two single ones share one load.
  EXPECT_EQ(reranker.loads(), 1u);
}

TEST(KnowledgeReranker, RefusesBadInputWithoutTouchingTheResidentModel) {
  KnowledgeReranker reranker;
  ASSERT_TRUE(reranker.score(reranker_paths(), {"warm", {"up"}}, {}));
  // The query limit counts Unicode scalars and not bytes. With a two-byte character, a limit of
  // 1,024 bytes would wrongly refuse this query.
  std::string query_1024;
  for (int i = 0; i < 1024; ++i) query_1024 += "\xC3\xA9";  // é: 1,024 scalars, 2,048 bytes
  EXPECT_TRUE(frames::check_rerank_input(reranker_paths(), {query_1024, {"d"}}));
  struct Case {
    const char* name;
    frames::KnowledgeRerankInput input;
    // Cases that name no fingerprint get a valid one, so their refusal can come only from the
    // query or the documents.
    std::string fingerprint = kFingerprint;
  };
  // The nul case passes its length of 3, because a plain literal would end at the zero byte. The
  // zero-width space literal is split before "b", since b is a hex digit and would be read as part
  // of the \x8B escape.
  const Case cases[] = {
      {"21 documents", {"q", std::vector<std::string>(21, "d")}},
      {"no documents", {"q", {}}},
      {"1,025 scalars", {query_1024 + "e", {"d"}}},
      {"spaces only", {"   ", {"d"}}},
      {"carriage return", {"q", {"a\rb"}}},
      {"nul", {"q", {std::string("a\0b", 3)}}},
      {"zero-width space",
       {"q",
        {"a\xE2\x80\x8B"
         "b"}}},
      {"blank document", {"q", {"d", "\n"}}},
      {"65,537 bytes", {"q", {std::string(65537, 'a')}}},
      {"uppercase fingerprint", {"q", {"d"}}, std::string(64, 'F')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = reranker_paths();
    paths.model_fingerprint = c.fingerprint;
    auto refused = reranker.score(paths, c.input, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(rerank_code(refused.error()), frames::KnowledgeRerankFailure::InvalidRequest);
    EXPECT_TRUE(reranker.resident());
  }
}

TEST(KnowledgeReranker, ALongerPairGrowsTheContextWithoutChangingOtherScores) {
  KnowledgeReranker reranker;
  auto short_first = reranker.score(reranker_paths(), {"sleep", {"The client slept badly."}}, {});
  ASSERT_TRUE(short_first);
  std::string long_document;
  while (long_document.size() < 3500) long_document += "worry about work and sleep ";  // beyond 512 tokens
  auto long_one = reranker.score(reranker_paths(), {"sleep", {long_document}}, {});
  ASSERT_TRUE(long_one) << long_one.error().description();
  EXPECT_TRUE(long_one->scores[0] >= 0.0 && long_one->scores[0] <= 1.0);
  auto short_again = reranker.score(reranker_paths(), {"sleep", {"The client slept badly."}}, {});
  ASSERT_TRUE(short_again);
  // The short pair is scored before and after the long one, so a larger context that changed its
  // result or kept something of the long document would show here.
  EXPECT_NEAR(short_again->scores[0], short_first->scores[0], 1e-5);
  // Growing the context must reuse the loaded weights.
  EXPECT_EQ(reranker.loads(), 1u);
}

TEST(KnowledgeReranker, RefusesAnOverLongPairInsteadOfCuttingItAndUnloads) {
  KnowledgeReranker reranker;
  // The loop stops at 60,000 bytes, under the 65,536-byte input limit. The request therefore
  // passes the input check and fails on its token count, with ScoringFailed and not
  // InvalidRequest.
  std::string document;
  while (document.size() < 60000) document += "word ";
  auto failed = reranker.score(reranker_paths(), {"q", {document}}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(rerank_code(failed.error()), frames::KnowledgeRerankFailure::ScoringFailed);
  EXPECT_FALSE(reranker.resident());
}

TEST(KnowledgeReranker, LoadsOnlyModelsThatGiveANormalisedRelevance) {
  const auto root = models().root;
  struct Case {
    const char* name;
    testing::TinyRerankerShape shape;
    frames::KnowledgeRerankFailure code;
  };
  // Each case changes one property of a model that otherwise loads, so the refusal can be put down
  // to that property. A single layer keeps the extra files smaller.
  const Case cases[] = {
      {"mean pooling", {.layers = 1, .pooling = 1}, frames::KnowledgeRerankFailure::ModelLoadFailed},
      {"no labels", {.layers = 1, .labels = false}, frames::KnowledgeRerankFailure::ModelLoadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder lies under the shared root, so it is still removed at exit when an ASSERT leaves
    // the test early.
    const auto folder = root / c.name;
    testing::write_tiny_reranker(folder, c.shape);
    KnowledgeReranker reranker;
    auto failed = reranker.score({folder.string(), "/k", kFingerprint}, {"q", {"d"}}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(rerank_code(failed.error()), c.code);
    EXPECT_FALSE(reranker.resident());
    fs::remove_all(folder);
  }
  KnowledgeReranker reranker;
  auto relative = reranker.score({"reranker", "/k", kFingerprint}, {"q", {"d"}}, {});
  ASSERT_FALSE(relative);
  EXPECT_EQ(rerank_code(relative.error()), frames::KnowledgeRerankFailure::KernelLibraryUnavailable);
  // The reranker reports an empty folder as ModelLoadFailed, where the embedder reports
  // TokenizerUnavailable for the same folder.
  auto missing = reranker.score({models().empty.string(), "/k", kFingerprint}, {"q", {"d"}}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(rerank_code(missing.error()), frames::KnowledgeRerankFailure::ModelLoadFailed);
  auto embedder = reranker.score({models().embedder.string(), "/k", kFingerprint}, {"q", {"d"}}, {});
  ASSERT_FALSE(embedder);
  EXPECT_EQ(rerank_code(embedder.error()), frames::KnowledgeRerankFailure::ModelLoadFailed);
}

TEST(KnowledgeReranker, AModelWithoutItsOwnPromptUsesTheFamilyFormat) {
  const auto folder = models().root / "no-prompt";
  testing::write_tiny_reranker(folder, {.layers = 1, .own_prompt = false});
  KnowledgeReranker reranker;
  auto scored = reranker.score({folder.string(), "/k", kFingerprint}, {"q", {"d", "e"}}, {});
  // Random weights give no score worth predicting, so the test asks only that scoring succeeds and
  // gives one score per document.
  ASSERT_TRUE(scored) << scored.error().description();
  EXPECT_EQ(scored->scores.size(), 2u);
  fs::remove_all(folder);
}

TEST(KnowledgeReranker, ACancelledRequestKeepsTheModel) {
  KnowledgeReranker reranker;
  std::stop_source stop;
  stop.request_stop();
  // Nothing was loaded beforehand, yet the model is resident afterwards: the first request loads
  // it even with the stop already requested, and the cancellation ends the request without undoing
  // the load.
  auto cancelled = reranker.score(reranker_paths(), {"q", {"d"}}, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(frames::is_knowledge_cancellation(cancelled.error()));
  EXPECT_TRUE(reranker.resident());
}

TEST(KnowledgeScores, OnlyOneFiniteScoreIn0To1PerDocumentPasses) {
  struct Case {
    const char* name;
    std::vector<double> scores;
    std::size_t documents;
    bool valid;
  };
  // A matching count is not enough: 0 scores for 0 documents and 21 for 21 are both refused,
  // because a request holds 1 to 20 documents. The bounds 0.0 and 1.0 themselves pass.
  const Case cases[] = {
      {"bounds", {0.0, 1.0, 0.5}, 3, true},
      {"above one", {1.0000001}, 1, false},
      {"negative", {-0.0001}, 1, false},
      {"not finite", {std::nan("")}, 1, false},
      {"fewer", {0.5}, 2, false},
      {"none", {}, 0, false},
      {"21", std::vector<double>(21, 0.5), 21, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validated_scores(c.scores, c.documents);
    EXPECT_EQ(static_cast<bool>(checked), c.valid);
    // error() may be read only when there is no value, so the code is checked for the refused
    // cases alone.
    if (!c.valid) {
      EXPECT_EQ(rerank_code(checked.error()), frames::KnowledgeRerankFailure::InvalidScores);
    }
  }
}

}  // namespace
}  // namespace speech::language
