// One page command invocation as the desktop framework delivers it, and the resolver through
// which exactly one reply is sent. Resolvers may be answered from any thread; the first
// answer wins and later ones are ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace talvorin::desktop::api {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Sends the command's successful value.
  virtual void resolve(nlohmann::ordered_json value) = 0;
  // Sends a successful value already written as its JSON text, the text `resolve` sends for
  // the same value. Resolvers that keep values read it back.
  virtual void resolve_text(std::string json) { resolve(nlohmann::ordered_json::parse(json)); }
  // Rejects the command's promise with `error`, always {code, message}.
  virtual void reject(nlohmann::ordered_json error) = 0;
};

// The text the page receives for an answer: {"ok":true,"value":…} or {"ok":false,"error":…},
// compact, UTF-8 kept, invalid UTF-8 replaced.
inline std::string answer_text(bool ok, nlohmann::ordered_json payload) {
  const nlohmann::ordered_json envelope{{"ok", ok}, {ok ? "value" : "error", std::move(payload)}};
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// The same for a successful value already written as its text; the text is wrapped in place.
inline std::string answer_text(std::string value_json) {
  constexpr std::string_view kHead = R"({"ok":true,"value":)";
  value_json.reserve(value_json.size() + kHead.size() + 1);
  value_json.insert(0, kHead);
  value_json.push_back('}');
  return value_json;
}

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // the page's argument object
  std::string window_label;                        // label of the window whose page sent it
  std::shared_ptr<Resolver> resolver;
};

}  // namespace talvorin::desktop::api
