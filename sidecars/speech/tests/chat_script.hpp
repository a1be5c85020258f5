// A scripted chooser of the assistant's tokens: each turn writes the next text of its script and
// then ends the turn, whatever the random-weight model would say. The grammar still checks every
// token, so a script the grammar refuses fails the turn as a model's would.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "language/chat/chat_engine.hpp"

namespace speech::testing {

struct ChatScript {
  std::deque<std::string> turns;
};

class ScriptedTokens final : public language::chat::TokenSource {
 public:
  explicit ScriptedTokens(std::shared_ptr<ChatScript> script) : script_(std::move(script)) {}
  void begin_turn(const llama_vocab* vocab) override {
    std::string text;
    if (!script_->turns.empty()) {
      text = script_->turns.front();
      script_->turns.pop_front();
    }
    tokens_ = tokenize(vocab, text);
    const auto end = tokenize(vocab, "<|im_end|>");
    end_ = end.empty() ? llama_vocab_eos(vocab) : end.front();
    at_ = 0;
  }
  llama_token propose(const float*, std::int32_t) override { return at_ < tokens_.size() ? tokens_[at_++] : end_; }
  bool substitutes() const override { return false; }

 private:
  static std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
    std::vector<llama_token> out(text.size() + 8);
    const int n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                                 static_cast<std::int32_t>(out.size()), false, true);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
  }
  std::shared_ptr<ChatScript> script_;
  std::vector<llama_token> tokens_;
  std::size_t at_ = 0;
  llama_token end_ = LLAMA_TOKEN_NULL;
};

}  // namespace speech::testing
