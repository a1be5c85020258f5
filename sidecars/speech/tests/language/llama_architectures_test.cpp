// The worker's llama.cpp keeps the graphs of the architectures we run and no others: a model of a
// left-out or unknown architecture is refused by llama.cpp's own check, by name, while each kept
// one is dispatched to its graph (here: a tiny "qwen3" loads; others get past the architecture check
// and fail on the tensors a llama-layout file lacks).
#include <gtest/gtest.h>

#include <string>

#include "compute/cpu_backend.hpp"
#include "llama.h"
#include "tiny_language_model.hpp"

namespace speech::language {
namespace {

namespace fs = std::filesystem;
using testing::TinyModelShape;
using testing::write_tiny_model;

void collect_errors(ggml_log_level level, const char* text, void* errors) {
  if (level == GGML_LOG_LEVEL_ERROR) *static_cast<std::string*>(errors) += text;
}

class LlamaArchitectures : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("talvorin-llama-architectures-" + std::to_string(::getpid()));
    llama_log_set(collect_errors, &errors_);
    llama_backend_init();
    ASSERT_TRUE(compute::load_cpu_backend());
  }
  void TearDown() override {
    llama_log_set(nullptr, nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Loads a tiny model labelled `architecture`; returns whether it loaded, and keeps the errors.
  bool loads(const std::string& architecture) {
    errors_.clear();
    write_tiny_model(root_ / architecture, TinyModelShape{.architecture = architecture});
    auto params = llama_model_default_params();
    llama_model* model = llama_model_load_from_file((root_ / architecture / "model.gguf").c_str(), params);
    llama_model_free(model);
    return model != nullptr;
  }

  fs::path root_;
  std::string errors_;
};

TEST_F(LlamaArchitectures, LeftOutAndUnknownArchitecturesAreRefusedByName) {
  struct Case {
    const char* architecture;
    const char* error;
  };
  const Case cases[] = {
      {"llama", "unsupported model architecture: 'llama'"},
      {"gemma3", "unsupported model architecture: 'gemma3'"},
      {"no-such-architecture", "unknown model architecture: 'no-such-architecture'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.architecture);
    EXPECT_FALSE(loads(c.architecture));
    EXPECT_NE(errors_.find(c.error), std::string::npos) << errors_;
  }
}

TEST_F(LlamaArchitectures, KeptArchitecturesReachTheirGraphs) {
  // The writer knows these layouts in full.
  for (const char* architecture : {"qwen3", "qwen35"}) EXPECT_TRUE(loads(architecture)) << architecture << errors_;
  for (const char* architecture : {"gemma-embedding", "bert"}) {
    SCOPED_TRACE(architecture);
    EXPECT_FALSE(loads(architecture));  // a llama-layout file lacks their tensors or settings
    EXPECT_NE(errors_.find("error loading model"), std::string::npos) << errors_;
    EXPECT_EQ(errors_.find("model architecture"), std::string::npos) << errors_;
  }
}

}  // namespace
}  // namespace speech::language
