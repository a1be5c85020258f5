// The knowledge requests answered by the real worker over its pipes, on random-weight models.
#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include "tiny_knowledge_models.hpp"
#include "worker_session.hpp"

namespace speech::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Bytes;
using testing::WorkerSession;

// The knowledge requests carry their input as JSON text in the frame's payload, apart from the
// JSON header. This builds such a payload, and payload_json reads the one in a reply.
Bytes json_bytes(const json& value) {
  const auto text = value.dump();
  return Bytes(text.begin(), text.end());
}

json payload_json(const testing::ResponseFrame& frame) {
  return json::parse(frame.payload.begin(), frame.payload.end());
}

// The model folders are written once and shared by all tests of the suite, which only read them.
// Each test starts its own worker. The folder "empty" exists but holds no model, for the cases
// where loading must fail.
class KnowledgeWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("talvorin-knowledge-worker-" + std::to_string(::getpid()));
    testing::write_tiny_embedder(root_ / "embedder");
    testing::write_tiny_reranker(root_ / "reranker", {.layers = 1});
    fs::create_directories(root_ / "empty");
  }
  static void TearDownTestSuite() {
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // turn passed tests into a failure.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The header part shared by both request types. The fingerprint is 64 letters c, an easy value
  // to recognise when the embedding reply returns it.
  static json paths(const std::string& folder) {
    return {{"modelDir", (root_ / folder).string()},
            {"metalLibrary", "/unused/kernels"},
            {"modelFingerprint", std::string(64, 'c')}};
  }
  // The header is taken by value, so the caller's object stays as it was. Keys in extra replace
  // equal ones. It also serves to add a key to a payload body.
  static json with(json header, const json& extra) {
    header.update(extra);
    return header;
  }
  static fs::path root_;
};

fs::path KnowledgeWorker::root_;

TEST_F(KnowledgeWorker, EmbedsAndReranksWithJsonPayloads) {
  WorkerSession worker({});
  // The inner braces hold two plain strings, so they become a JSON array. A brace list becomes an
  // object only if each of its elements is a pair that starts with a string.
  const json input = {{"role", "query"}, {"texts", {"sleep and mood", "work stress"}}};
  // The number in the header must equal the number of texts in the payload. The refusal table
  // below shows what happens when they differ.
  auto embedded = worker.ask("1", "knowledge.embed", with(paths("embedder"), {{"texts", 2}}), json_bytes(input));
  ASSERT_TRUE(embedded);
  ASSERT_EQ(embedded->header["type"], "knowledgeEmbedded") << embedded->text;
  EXPECT_EQ(embedded->header["texts"], 2);
  // The declared size must match the bytes that really arrived, since a reader relies on it to
  // find the end of the payload.
  EXPECT_EQ(embedded->header["payloadBytes"].get<std::size_t>(), embedded->payload.size());
  const auto result = payload_json(*embedded);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(embedded->payload.begin(), embedded->payload.end());
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"modelFingerprint", "vectors", "tokenCounts", "loadMs", "embeddingMs"}));
  EXPECT_EQ(result["modelFingerprint"], std::string(64, 'c'));
  ASSERT_EQ(result["vectors"].size(), 2u);
  for (const auto& vector : result["vectors"]) {
    ASSERT_EQ(vector.size(), 512u);
    double sum = 0;
    // The squares are summed in double, so rounding over 512 terms stays far below the tolerance.
    // The weights are random, so the test checks the unit length of a vector and not its values.
    for (const auto& v : vector) sum += v.get<float>() * static_cast<double>(v.get<float>());
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
  }
  EXPECT_EQ(result["tokenCounts"].size(), 2u);

  const json documents = {{"query", "stress"}, {"documents", {"first passage", "second passage", "third"}}};
  // One query with three documents makes three pairs, and the reply must hold one score for each.
  auto reranked = worker.ask("2", "knowledge.rerank", with(paths("reranker"), {{"pairs", 3}}), json_bytes(documents));
  ASSERT_TRUE(reranked);
  ASSERT_EQ(reranked->header["type"], "knowledgeReranked") << reranked->text;
  EXPECT_EQ(reranked->header["pairs"], 3);
  const auto scores = payload_json(*reranked);
  ASSERT_EQ(scores["scores"].size(), 3u);
  // Random weights give no meaningful ranking, so only the range from 0 to 1 is checked.
  for (const auto& s : scores["scores"]) EXPECT_TRUE(s.get<double>() >= 0.0 && s.get<double>() <= 1.0);
  EXPECT_TRUE(scores.contains("loadMs") && scores.contains("rerankMs"));
}

// The two request types report failure in different ways. An embedding failure comes as
// knowledgeError with a short code, a rerank failure as a general error whose message names it.
// The key column says which header field to compare.
TEST_F(KnowledgeWorker, RoutesEachRefusalToItsReply) {
  struct Case {
    const char* name;
    std::string type;
    json header;
    Bytes payload;
    std::string reply, key, value;
  };
  const json one = {{"role", "document"}, {"texts", {"text"}}};
  const json rerank = {{"query", "q"}, {"documents", {"d"}}};
  // The first row declares 3 texts but sends 2. Roles are matched by exact case, so "Document" is
  // refused. A text of two spaces counts as an invalid request, not as empty input to embed. In
  // the rerank row, the unknown key alone makes an otherwise valid body fail.
  const Case cases[] = {
      {"count differs", "knowledge.embed", with(paths("embedder"), {{"texts", 3}}),
       json_bytes({{"role", "document"}, {"texts", {"a", "b"}}}), "knowledgeError", "code", "invalidRequest"},
      {"unknown role", "knowledge.embed", with(paths("embedder"), {{"texts", 1}}),
       json_bytes({{"role", "Document"}, {"texts", {"a"}}}), "knowledgeError", "code", "embeddingFailed"},
      {"not JSON", "knowledge.embed", with(paths("embedder"), {{"texts", 1}}), Bytes{'{'}, "knowledgeError", "code",
       "embeddingFailed"},
      {"no model", "knowledge.embed", with(paths("empty"), {{"texts", 1}}), json_bytes(one), "knowledgeError", "code",
       "tokenizerUnavailable"},
      {"too long", "knowledge.embed", with(paths("embedder"), {{"texts", 1}}),
       json_bytes({{"role", "document"}, {"texts", {std::string(30000, 'x') + " " + std::string(30000, 'y')}}}),
       "knowledgeError", "code", "inputTooLong"},
      {"blank text", "knowledge.embed", with(paths("embedder"), {{"texts", 1}}),
       json_bytes({{"role", "document"}, {"texts", {"  "}}}), "knowledgeError", "code", "invalidRequest"},
      {"rerank extra key", "knowledge.rerank", with(paths("reranker"), {{"pairs", 1}}),
       json_bytes(with(rerank, {{"top", 1}})), "error", "message",
       "The operation could not be completed (KnowledgeRerankFailure.invalidRequest)."},
      {"rerank no model", "knowledge.rerank", with(paths("empty"), {{"pairs", 1}}), json_bytes(rerank), "error",
       "message", "The operation could not be completed (KnowledgeRerankFailure.modelLoadFailed)."},
  };
  WorkerSession worker({});
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request gets a new id, so a reply can only belong to the case that is being checked.
    auto reply = worker.ask(std::to_string(++id), c.type, c.header, c.payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header["type"], c.reply) << reply->text;
    EXPECT_EQ(reply->header[c.key], c.value) << reply->text;
  }
  // The worker goes on answering after every refusal.
  EXPECT_EQ(worker.ask("last", "hello")->header["type"], "hello");
}

}  // namespace
}  // namespace speech::engine
