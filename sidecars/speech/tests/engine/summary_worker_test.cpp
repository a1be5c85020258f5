// The summary requests answered by the real worker over its pipes, on a random-weight model.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tiny_language_model.hpp"
#include "worker_session.hpp"

namespace speech::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Bytes;
using testing::ResponseFrame;
using testing::WorkerSession;

const char* const kSchema =
    R"({"type":"object","properties":{"kind":{"type":"string","enum":["draft","empty"]},"summary":{"type":"string"}},"required":["kind","summary"],"additionalProperties":false})";

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The frame that ends request `id`: anything but its progress and previews.
std::optional<ResponseFrame> final_reply(WorkerSession& worker, const std::string& id, const std::string& type,
                                         const json& header, const Bytes& payload = {}) {
  worker.send(testing::request(id, type, header, payload));
  return worker.wait_for(
      [&](const ResponseFrame& f) {
        const auto kind = f.header.value("type", "");
        return f.header.value("id", "") == id && kind != "progress" && kind != "summaryPreview";
      },
      0, std::chrono::seconds(120));
}

class SummaryWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("talvorin-summary-worker-" + std::to_string(::getpid()));
    testing::write_tiny_model(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  json paths() const { return {{"modelDir", folder_.string()}, {"metalLibrary", "/unused/kernels"}}; }
  fs::path folder_;
};

TEST_F(SummaryWorker, LoadsDraftsWithProgressAndPreviewsAndUnloads) {
  WorkerSession worker({});
  auto loaded = worker.ask("1", "loadSummaryModel", paths());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->header["type"], "summaryModelLoaded");
  // The same folder again keeps the loaded model.
  EXPECT_EQ(worker.ask("2", "loadSummaryModel", paths())->header["type"], "summaryModelLoaded");

  const std::size_t before = worker.count();
  json parameters = {{"outputSchema", kSchema},   {"maxTokens", 60}, {"temperature", 0},       {"seed", 5},
                     {"precision", "checkpoint"}, {"kvBits", 8},     {"cacheKey", "session-1"}};
  auto text = final_reply(worker, "3", "generateSummary", parameters, text_bytes("Summarise the session."));
  ASSERT_TRUE(text);
  ASSERT_EQ(text->header["type"], "summaryText") << text->text;
  const auto draft = json::parse(text->header["text"].get<std::string>());
  EXPECT_TRUE(draft.is_object());
  EXPECT_TRUE(draft.contains("kind") && draft.contains("summary"));
  for (const char* key : {"promptTokens", "generatedTokens", "prefillMs", "decodeMs", "loadMs", "grammarSetupMs",
                          "firstTokenMs", "cacheLimitBytes", "reachedTokenLimit"})
    EXPECT_TRUE(text->header.contains(key)) << key;
  EXPECT_GT(text->header["promptTokens"].get<int>(), 0);
  EXPECT_EQ(text->header["reachedTokenLimit"], false);

  std::vector<std::string> stages;
  bool previewed = false;
  const auto frames = worker.frames();
  for (std::size_t i = before; i < frames.size(); ++i) {
    const auto& h = frames[i].header;
    if (h["id"] != "3") continue;
    if (h["type"] == "progress") {
      stages.push_back(h["stage"]);
      EXPECT_EQ(h.contains("completedTokens"), h.contains("totalTokens"));
      if (h["stage"] == "loading_summary_model") {
        EXPECT_EQ(h["totalTokens"], 1);
      }
    }
    if (h["type"] == "summaryPreview") previewed = true;
  }
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "loading_summary_model");
  EXPECT_NE(std::ranges::find(stages, "reading_conversation"), stages.end());
  EXPECT_EQ(stages.back(), "writing_draft");
  EXPECT_TRUE(previewed);

  EXPECT_EQ(worker.ask("4", "unloadSummaryModel")->header["type"], "summaryModelUnloaded");
  auto unloaded = final_reply(worker, "5", "generateSummary", parameters, text_bytes("Again."));
  EXPECT_EQ(unloaded->header["type"], "summaryError");
  EXPECT_EQ(unloaded->header["code"], "invalidRequest");
  EXPECT_EQ(worker.finish(), 0);
}

TEST_F(SummaryWorker, FailuresAnswerWithTheirSummaryCode) {
  const fs::path empty = folder_ / "empty";
  fs::create_directories(empty);
  const json good = {{"maxTokens", 20}, {"temperature", 0}, {"seed", 1}, {"precision", "checkpoint"}};
  struct Case {
    const char* name;
    std::string type;
    json header;
    Bytes payload;
    std::string code;
  };
  auto with = [&](json change) {
    json h = good;
    h.update(change);
    return h;
  };
  const Case cases[] = {
      {"prompt not UTF-8", "generateSummary", good, Bytes{'a', 0xC3, 0x28}, "invalidRequest"},
      {"budget over the limit", "generateSummary", with({{"maxTokens", 1537}}), text_bytes("x"), "invalidRequest"},
      {"kv bits 4", "generateSummary", with({{"kvBits", 4}}), text_bytes("x"), "invalidRequest"},
      {"schema with temperature", "generateSummary", with({{"outputSchema", kSchema}, {"temperature", 0.5}}),
       text_bytes("x"), "invalidRequest"},
      {"selective float16", "generateSummary", with({{"precision", "selectiveFloat16"}}), text_bytes("x"),
       "invalidRequest"},
      {"schema that is not JSON", "generateSummary", with({{"outputSchema", "{nope"}}), text_bytes("x"),
       "generationFailed"},
      {"parameters missing", "generateSummary", json::object(), text_bytes("x"), "generationFailed"},
      // Last: a failed load leaves no model behind.
      {"no model file",
       "loadSummaryModel",
       {{"modelDir", empty.string()}, {"metalLibrary", ""}},
       {},
       "tokenizerUnavailable"},
      {"no model loaded", "generateSummary", good, text_bytes("x"), "invalidRequest"},
  };
  WorkerSession worker({});
  ASSERT_EQ(worker.ask("load", "loadSummaryModel", paths())->header["type"], "summaryModelLoaded");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = final_reply(worker, std::to_string(++n), c.type, c.header, c.payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header["type"], "summaryError");
    EXPECT_EQ(reply->header["code"], c.code);
  }
  EXPECT_EQ(worker.finish(), 0);
}

}  // namespace
}  // namespace speech::engine
