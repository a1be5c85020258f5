/*
 * Counts tokens by rendering a prompt or a conversation through a chat template, cutting the
 * rendered text into pieces, tokenizing these on several threads and adding up the counts. Loading
 * reads the vocabulary and the template from the single model file of a folder and settles once
 * whether texts may be cut at all. The counter for inserted text uses the same text count twice
 * and takes the difference. The cache keeps one folder's tokenizer behind a mutex. A failed load,
 * render or tokenization is reported as the one tokenizer_unavailable error.
 */
#include "services/language_model/language_model_tokenizer.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/value.h"
#include "json.h"
#include "llama.h"
#include "domain/notes/prompt_texts.hpp"
#include "protocol/assistant_chat_template.hpp"
#include "protocol/summary_prompt_framing.hpp"
#include "services/language_model/llama_library.hpp"

namespace talvorin::services::language_model {
namespace {

namespace fs = std::filesystem;

struct ModelFree {
  void operator()(llama_model* model) const { llama_model_free(model); }
};

std::string vocab_token_text(const llama_vocab* vocab, llama_token token) {
  if (token == LLAMA_TOKEN_NULL) return {};
  // The library may answer with a null pointer, from which a std::string must not be built.
  const char* text = llama_vocab_get_text(vocab, token);
  return text ? text : "";
}

// Counting only: a negative answer is the number of tokens that did not fit.
std::optional<std::size_t> count_tokens(const llama_vocab* vocab, std::string_view text) {
  if (text.empty()) return 0;
  // The size is cast to a 32-bit signed integer below and would not fit beyond this limit.
  if (text.size() > INT32_MAX) return std::nullopt;
  // One slot for each byte and eight to spare: a text of 10 bytes gets 18 slots. A text that needs
  // more counts as a failure.
  std::vector<llama_token> tokens(text.size() + 8);
  // Adding special tokens is off, since a text cut in three could otherwise gain its start token
  // three times. Parsing them is on, so a marker the template wrote is read as its special token
  // and not as plain characters.
  const std::int32_t n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                                        static_cast<std::int32_t>(tokens.size()), false, true);
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// Where a piece may end: just after a line break that a visible ASCII character follows. The
// pre-tokenizer always ends a piece of text there (line breaks join only whitespace before them
// and punctuation after them), so no token spans the cut.
bool safe_cut(std::string_view text, std::size_t at) {
  // The bounds are tested first because both neighbours of the cut are read. In "a\nb" the only
  // place accepted is 2.
  if (at == 0 || at >= text.size() || text[at - 1] != '\n') return false;
  const auto next = static_cast<unsigned char>(text[at]);
  return next > 0x20 && next < 0x7F;
}

// Cuts of roughly `piece_bytes` each, at safe places; none when the text is short.
std::vector<std::size_t> piece_ends(std::string_view text, std::size_t piece_bytes) {
  std::vector<std::size_t> ends;
  // With a size of zero the loop would stay at its first cut for ever, so zero skips it and leaves
  // the text whole.
  if (piece_bytes > 0) {
    // The next step starts from the cut that was found: with pieces of 10 bytes and a first safe
    // place at 13, the search goes on from 23. Every piece but the last therefore has at least
    // `piece_bytes` bytes.
    for (std::size_t at = piece_bytes; at < text.size(); at += piece_bytes) {
      while (at < text.size() && !safe_cut(text, at)) ++at;
      if (at >= text.size()) break;
      ends.push_back(at);
    }
  }
  // Pushed in every case, so the list is never empty and its last end is the text's size; an empty
  // text gives a single 0.
  ends.push_back(text.size());
  return ends;
}

std::optional<std::size_t> count_in_pieces(const llama_vocab* vocab, std::string_view text, std::size_t piece_bytes) {
  const auto ends = piece_ends(text, piece_bytes);
  // A single piece is counted on the calling thread, which saves starting one.
  if (ends.size() == 1) return count_tokens(vocab, text);
  // hardware_concurrency may answer 0 when it can't tell, hence the lower bound; the upper one
  // avoids threads with no piece to count.
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, ends.size());
  std::vector<std::optional<std::size_t>> counts(ends.size());
  {
    // Leaving this block joins the threads, so all counts are written before they are summed. The
    // vector stands after `counts` and `ends`, which the threads use by reference.
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        // Pieces are dealt out in strides: with 3 workers and 8 pieces, worker 1 takes 1, 4 and 7.
        // No two workers write the same element, so no lock is needed.
        for (std::size_t i = w; i < ends.size(); i += workers) {
          const std::size_t begin = i == 0 ? 0 : ends[i - 1];
          counts[i] = count_tokens(vocab, text.substr(begin, ends[i] - begin));
        }
      });
    }
  }
  std::size_t total = 0;
  for (const auto& count : counts) {
    // One failed piece voids the whole count; a partial sum would pass for a smaller prompt.
    if (!count) return std::nullopt;
    total += *count;
  }
  return total;
}

// No control or added token may hold a line break, or a cut could split one.
bool special_tokens_allow_cuts(const llama_vocab* vocab) {
  const std::int32_t n = llama_vocab_n_tokens(vocab);
  for (llama_token token = 0; token < n; ++token) {
    const auto attr = llama_vocab_get_attr(vocab, token);
    // Tokens of these two kinds are matched in the raw text before the pre-tokenizer splits it, so
    // the rule in `safe_cut` does not cover them.
    if ((attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED)) == 0) continue;
    const char* text = llama_vocab_get_text(vocab, token);
    if (text != nullptr && std::string_view(text).find('\n') != std::string_view::npos) return false;
  }
  return true;
}

// Pieces worth a thread of their own: the tokenizer reads about two megabytes a second.
constexpr std::size_t kPieceBytes = 16 * 1024;

class ModelTokenizer final : public LanguageModelTokenizer {
 public:
  Result<std::size_t> count(std::string_view prompt) const override {
    std::string rendered;
    try {
      rendered =
          talvorin::protocol::render_summary_prompt(chat_template, template_source, std::string(prompt), bos, eos);
    } catch (const std::exception&) {
      return std::unexpected(tokenizer_unavailable());
    }
    const auto n = count_in_pieces(vocab, rendered, piece_bytes);
    if (!n) return std::unexpected(tokenizer_unavailable());
    return *n;
  }

  Result<std::size_t> count_chat(const nlohmann::json& messages, const nlohmann::json& tool_schemas) const override {
    std::string rendered;
    try {
      if (!messages.is_array() || !tool_schemas.is_array()) return std::unexpected(tokenizer_unavailable());
      // A copy, because the caller's messages are const and each call gains an `arguments_json`
      // member.
      nlohmann::json history = messages;
      for (auto& message : history) {
        auto calls = message.find("tool_calls");
        // A message without a `tool_calls` array stays as it is, while a malformed call inside
        // such an array fails the whole count.
        if (calls == message.end() || !calls->is_array()) continue;
        for (auto& call : *calls) {
          auto fn = call.find("function");
          if (fn == call.end() || !fn->is_object()) return std::unexpected(tokenizer_unavailable());
          auto arguments = fn->find("arguments");
          if (arguments == fn->end() || !arguments->is_string()) return std::unexpected(tokenizer_unavailable());
          // Arguments arrive as JSON text and are parsed and written again, so that spacing and
          // member order don't change the count: {"b": 1, "a": 2} becomes {"a":2,"b":1}. Text that
          // is not JSON throws and ends in the catch below.
          const auto parsed = nlohmann::json::parse(arguments->get<std::string>());
          if (!parsed.is_object()) return std::unexpected(tokenizer_unavailable());
          (*fn)["arguments_json"] = canonical(parsed);
        }
      }
      std::vector<std::string> schemas;
      for (const auto& schema : tool_schemas) schemas.push_back(canonical(schema));
      rendered = talvorin::protocol::render_assistant_chat(assistant, common_json::parse(history.dump()), schemas);
    } catch (const std::exception&) {
      return std::unexpected(tokenizer_unavailable());
    }
    return count_text(rendered);
  }

  Result<std::size_t> count_text(std::string_view text) const override {
    const auto n = count_in_pieces(vocab, text, piece_bytes);
    if (!n) return std::unexpected(tokenizer_unavailable());
    return *n;
  }

  // Members sorted at every depth, no whitespace, "/" as is: the worker's text for the same value.
  static std::string canonical(const nlohmann::json& value) {
    // The sorting comes from nlohmann::json, which keeps its members in an ordered map. The strict
    // handler throws on invalid UTF-8, which `count_chat` turns into an error.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  }

  std::unique_ptr<llama_model, ModelFree> model;
  // Points into `model` and is valid only as long as that lives.
  const llama_vocab* vocab = nullptr;
  jinja::program chat_template;
  std::string template_source;
  std::string bos;
  std::string eos;
  std::size_t piece_bytes = 0;
  talvorin::protocol::AssistantChatTemplate assistant = talvorin::protocol::AssistantChatTemplate::parse();
};

}  // namespace

// These defaults let an implementation supply `count` alone; the other counts then report an
// error, not a made-up number.
Result<std::size_t> LanguageModelTokenizer::count_chat(const nlohmann::json&, const nlohmann::json&) const {
  return std::unexpected(tokenizer_unavailable());
}

Result<std::size_t> LanguageModelTokenizer::count_text(std::string_view) const {
  return std::unexpected(tokenizer_unavailable());
}

Result<std::size_t> raw_count(const LanguageModelTokenizer& tokenizer, std::string_view text) {
  return tokenizer.count_text(text);
}

Result<OptionalTokenCounter> optional_counter(const LanguageModelTokenizer& tokenizer, std::string_view prompt) {
  constexpr std::size_t kTailBytes = 64;
  const std::string_view closing = domain::notes::summary::kClosingInstructions;
  std::string_view body = prompt;
  std::string_view suffix;
  if (prompt.size() >= closing.size() && prompt.substr(prompt.size() - closing.size()) == closing) {
    suffix = closing;
    body = prompt.substr(0, prompt.size() - closing.size());
  }
  // A body of 100 bytes is cut at 36, a body of 64 bytes or fewer is kept whole.
  std::size_t from = body.size() > kTailBytes ? body.size() - kTailBytes : 0;
  // Never from inside a character: forward to the next character's first byte.
  while (from < body.size() && (static_cast<unsigned char>(body[from]) & 0xC0) == 0x80) ++from;
  OptionalTokenCounter counter(tokenizer, std::string(body.substr(from)), std::string(suffix));
  // The count without any inserted text, which `count` later subtracts.
  counter.base_ = TRY(raw_count(tokenizer, counter.tail_ + counter.suffix_));
  return counter;
}

Result<std::size_t> OptionalTokenCounter::count(std::string_view text) const {
  // The line break is added only between two non-empty parts, so an empty text gives the same
  // string as the base and adds 0 tokens.
  const std::string separator = !text.empty() && !suffix_.empty() ? "\n" : "";
  const std::size_t n = TRY(raw_count(*tokenizer_, tail_ + std::string(text) + separator + suffix_));
  // With a base of 20, a count of 27 means 7 added tokens. Merges across the boundary can bring
  // the count below the base, where an unsigned subtraction would wrap to a huge number.
  return n > base_ ? n - base_ : 0;
}

WorkspaceError tokenizer_unavailable() {
  return WorkspaceError::model_unavailable(
      "The summary tokenizer could not be loaded. Reinstall Talvorin and try again.");
}

Result<std::shared_ptr<const LanguageModelTokenizer>> load_model_tokenizer(const std::string& model_dir) {
  return load_model_tokenizer_in_pieces(model_dir, kPieceBytes);
}

Result<std::shared_ptr<const LanguageModelTokenizer>> load_model_tokenizer_in_pieces(const std::string& model_dir,
                                                                                     std::size_t piece_bytes) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".gguf" && it->is_regular_file(ec)) found.push_back(it->path());
  }
  // Two model files are refused like none, so the choice never depends on the order of the
  // directory listing.
  if (ec || found.size() != 1) return std::unexpected(tokenizer_unavailable());
  open_llama_library();
  auto tokenizer = std::make_shared<ModelTokenizer>();
  auto params = llama_model_default_params();
  // Counting needs no weights, so they are not loaded.
  params.vocab_only = true;
  tokenizer->model.reset(llama_model_load_from_file(found.front().c_str(), params));
  if (!tokenizer->model) return std::unexpected(tokenizer_unavailable());
  tokenizer->vocab = llama_model_get_vocab(tokenizer->model.get());
  const char* source = llama_model_chat_template(tokenizer->model.get(), nullptr);
  if (source == nullptr || llama_vocab_n_tokens(tokenizer->vocab) <= 0) return std::unexpected(tokenizer_unavailable());
  try {
    jinja::lexer lexer;
    auto lexed = lexer.tokenize(source);
    tokenizer->chat_template = jinja::parse_from_tokens(lexed);
    tokenizer->template_source = lexed.source;
  } catch (const std::exception&) {
    return std::unexpected(tokenizer_unavailable());
  }
  tokenizer->bos = vocab_token_text(tokenizer->vocab, llama_vocab_bos(tokenizer->vocab));
  tokenizer->eos = vocab_token_text(tokenizer->vocab, llama_vocab_eos(tokenizer->vocab));
  // Zero makes `count_in_pieces` count every text whole.
  tokenizer->piece_bytes = special_tokens_allow_cuts(tokenizer->vocab) ? piece_bytes : 0;
  return std::shared_ptr<const LanguageModelTokenizer>(std::move(tokenizer));
}

namespace {

// Component by component, empty ones (doubled or trailing separators) skipped.
bool same_folder(const std::string& a, const std::string& b) {
  // Only the spelling is compared: a symbolic link or a relative path to the same folder counts as
  // another folder and costs a new load.
  const auto parts = [](const std::string& text) {
    std::vector<fs::path> out;
    for (const auto& part : fs::path(text))
      if (!part.empty()) out.push_back(part);
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

Result<std::shared_ptr<const LanguageModelTokenizer>> LanguageModelTokenizerCache::open(const std::string& model_dir) {
  // The lock is held through a cold load: concurrent first uses wait for the one load.
  std::lock_guard lock(mutex_);
  if (loaded_ && same_folder(loaded_->folder, model_dir)) return loaded_->tokenizer;
  // A failed load returns here, before `loaded_` is touched: the earlier entry stays, and the next
  // call tries again.
  auto tokenizer = TRY(loader_(model_dir));
  loaded_ = Entry{model_dir, tokenizer};
  return tokenizer;
}

void LanguageModelTokenizerCache::clear() {
  // Declared before the lock and so destroyed after it is released: if this was the last
  // reference, the model is freed without holding up other callers.
  std::optional<Entry> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(loaded_);
}

bool LanguageModelTokenizerCache::empty() const {
  std::lock_guard lock(mutex_);
  return !loaded_.has_value();
}

}  // namespace talvorin::services::language_model
