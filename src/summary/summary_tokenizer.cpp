/*
 * Counts the tokens a summary prompt takes once it is wrapped in the model's own chat template.
 * Loading reads the vocabulary and template from the single model file in a folder, and counting
 * renders the prompt and tokenizes the result. The cache shares one loaded tokenizer per folder
 * path among its callers. Failures to load, render or tokenize all surface as the same
 * tokenizer_unavailable error.
 */
#include "summary/summary_tokenizer.hpp"

#include <climits>
#include <exception>
#include <filesystem>
#include <vector>

#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/value.h"
#include "json.h"
#include "llama.h"
#include "protocol/summary_prompt_framing.hpp"

namespace talvorin::summary {
namespace {

namespace fs = std::filesystem;

struct ModelFree {
  void operator()(llama_model* model) const { llama_model_free(model); }
};

void quiet_llama_log(ggml_log_level, const char*, void*) {}

// Can be called before every load; concurrent first callers wait until the one initialisation is
// done.
void init_llama_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set before the backend starts, so that its start-up messages are silenced too.
    llama_log_set(quiet_llama_log, nullptr);
    llama_backend_init();
  });
}

// A model may define no such token; the template then gets an empty string.
std::string vocab_token_text(const llama_vocab* vocab, llama_token token) {
  if (token == LLAMA_TOKEN_NULL) return {};
  const char* text = llama_vocab_get_text(vocab, token);
  return text ? text : "";
}

class ModelTokenizer final : public SummaryTokenizer {
 public:
  Result<std::size_t> count(std::string_view prompt) const override {
    std::string rendered;
    // Rendering runs the model's template, which can throw; the exception is turned into an error
    // result here.
    try {
      rendered =
          talvorin::protocol::render_summary_prompt(chat_template, template_source, std::string(prompt), bos, eos);
    } catch (const std::exception&) {
      return std::unexpected(tokenizer_unavailable());
    }
    if (rendered.size() > INT32_MAX) return std::unexpected(tokenizer_unavailable());
    const auto length = static_cast<std::int32_t>(rendered.size());
    // Counting only: a negative answer is the number of tokens that did not fit.
    std::vector<llama_token> tokens(rendered.size() + 8);
    // The flags add no special tokens, since the template receives bos and eos and places them
    // itself, but do parse special token text in the rendered prompt as tokens.
    const std::int32_t n = llama_tokenize(vocab, rendered.data(), length, tokens.data(),
                                          static_cast<std::int32_t>(tokens.size()), false, true);
    if (n < 0) return std::unexpected(tokenizer_unavailable());
    return static_cast<std::size_t>(n);
  }

  std::unique_ptr<llama_model, ModelFree> model;
  // Points into the model above and is valid only as long as that model is held.
  const llama_vocab* vocab = nullptr;
  jinja::program chat_template;
  std::string template_source;
  std::string bos;
  std::string eos;
};

}  // namespace

WorkspaceError tokenizer_unavailable() {
  return WorkspaceError::model_unavailable(
      "The summary tokenizer could not be loaded. Reinstall Talvorin and try again.");
}

// The tokenizer is filled step by step and handed out as const only when complete; an early return
// frees the model through its deleter.
Result<std::shared_ptr<const SummaryTokenizer>> load_model_tokenizer(const std::string& model_dir) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".gguf" && it->is_regular_file(ec)) found.push_back(it->path());
  }
  // A folder that cannot be read, has no model file or has several is refused, so the choice of
  // file is never ambiguous.
  if (ec || found.size() != 1) return std::unexpected(tokenizer_unavailable());
  init_llama_once();
  auto tokenizer = std::make_shared<ModelTokenizer>();
  auto params = llama_model_default_params();
  // Counting needs no weights, so only the vocabulary is loaded, which keeps time and memory low.
  params.vocab_only = true;
  tokenizer->model.reset(llama_model_load_from_file(found.front().c_str(), params));
  if (!tokenizer->model) return std::unexpected(tokenizer_unavailable());
  tokenizer->vocab = llama_model_get_vocab(tokenizer->model.get());
  const char* source = llama_model_chat_template(tokenizer->model.get(), nullptr);
  // Without a template the prompt cannot be framed, and without tokens it cannot be counted.
  if (source == nullptr || llama_vocab_n_tokens(tokenizer->vocab) <= 0) return std::unexpected(tokenizer_unavailable());
  try {
    jinja::lexer lexer;
    auto lexed = lexer.tokenize(source);
    tokenizer->chat_template = jinja::parse_from_tokens(lexed);
    // Keeps the source as the lexer returned it, next to the program parsed from the same tokens;
    // rendering takes both.
    tokenizer->template_source = lexed.source;
  } catch (const std::exception&) {
    return std::unexpected(tokenizer_unavailable());
  }
  tokenizer->bos = vocab_token_text(tokenizer->vocab, llama_vocab_bos(tokenizer->vocab));
  tokenizer->eos = vocab_token_text(tokenizer->vocab, llama_vocab_eos(tokenizer->vocab));
  return std::shared_ptr<const SummaryTokenizer>(std::move(tokenizer));
}

Result<std::shared_ptr<const SummaryTokenizer>> SummaryTokenizerCache::open(const std::string& model_dir) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = loaded_.find(model_dir); it != loaded_.end()) return it->second;
  }
  // Loaded outside the lock: a slow read of one folder holds up no other caller.
  auto tokenizer = TRY(loader_(model_dir));
  std::lock_guard lock(mutex_);
  // Two callers may have loaded the same folder at once. The first entry stays and the later copy
  // is dropped, so both get the same tokenizer. A failed load adds no entry, and the next call
  // tries again.
  return loaded_.try_emplace(model_dir, std::move(tokenizer)).first->second;
}

}  // namespace talvorin::summary
