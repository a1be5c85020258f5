// One registered page command: its entry in the command list and a type-erased handler that first decodes the
// page's arguments and then runs. Handlers are written as plain functions
//   Result<T> handler(const CommandContext&, Arg1, Arg2...)
// taking one decoded value per page key, and may be called on any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/commands/known_commands.hpp"
#include "desktop/api/app_handle.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::commands {

// What every handler receives besides its page arguments: the application (for managed
// state and events) and the label of the calling window, which the handler checks itself.
struct CommandContext {
  desktop::api::AppHandle* app;
  std::string window_label;

  // The one object of type T in managed state, or null when none is registered.
  template <class T>
  std::shared_ptr<T> state() const {
    return app->state().try_get<T>();
  }
};

// A reply value already written as the JSON text the page receives (long lists are written
// straight to text rather than built as a tree first).
struct JsonText {
  std::string text;
};

// A finished call: the value sent to the page, as a tree or as text, or the error payload it
// is rejected with: always {code, message}, whatever refused the call.
using ReplyValue = std::variant<nlohmann::ordered_json, JsonText>;
using Reply = std::expected<ReplyValue, nlohmann::ordered_json>;

// The refusal of the shell's few commands that keep a sentence only; the page gets {code, message}.
struct TextRefusal {
  WorkspaceError error;
  nlohmann::ordered_json to_json() const { return error.to_json(); }
};
template <class T>
using TextResult = std::expected<T, TextRefusal>;

// Registers a Result<T> outcome as a plain-text refusal.
template <class T>
TextResult<T> refuse_as_text(Result<T> result) {
  if (!result) return std::unexpected(TextRefusal{std::move(result).error()});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The form a value of T takes on the page, in words.
template <class T>
constexpr std::string_view page_form() {
  if constexpr (IsOptional<T>::value) {
    return page_form<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return "true or false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "a number";
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return "text";
  } else {
    return "a record";
  }
}

// The reader's reason in words of our own: the JSON library's text never reaches the page.
std::string decode_reason(std::string_view form, const nlohmann::json& value, const nlohmann::json::exception& error);

}  // namespace detail

// Decodes one page argument. Specialise it for a type whose page form is not its nlohmann
// from_json; the error's message is the decoder's reason in the "invalid args" reply.
template <class T>
struct ArgDecoder {
  static Result<T> decode(const nlohmann::json& value) {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(WorkspaceError::validation(detail::decode_reason(detail::page_form<T>(), value, e)));
    }
  }
};

struct ArgsError {
  std::string key;
  std::string reason;
};

// "invalid args `<key>` for command `<name>`: <reason>"
std::string invalid_args_text(std::string_view command, const ArgsError& error);
// The page's refusal of arguments it sent wrong: {code: "invalid_args", message: the text above}.
nlohmann::ordered_json invalid_args_refusal(std::string_view command, const ArgsError& error);
// "Command <name> not found"
std::string not_found_text(std::string_view command);

// The longest message a refusal carries: a refusal may quote what the page sent, never all of it.
inline constexpr std::size_t kMaxRefusalMessageBytes = 1024;
// Every refusal on its way to the page: {code, message, ...} with a message of at most
// kMaxRefusalMessageBytes (cut between characters, ending in "…"); one with a code and no message
// gets the general sentence.
nlohmann::ordered_json bounded_refusal(nlohmann::ordered_json refusal);

using BoundCall = std::move_only_function<Reply()>;
// Decodes the page arguments against the keys and returns the call that runs the handler.
using Binder = std::function<std::expected<BoundCall, ArgsError>(const CommandContext&, const nlohmann::json& args,
                                                                 std::span<const std::string_view> keys)>;

namespace detail {

template <class F>
struct HandlerTraits : HandlerTraits<decltype(&std::decay_t<F>::operator())> {};
template <class C, class R, class Ctx, class... A>
struct HandlerTraits<R (C::*)(Ctx, A...) const> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class Ctx, class... A>
struct HandlerTraits<R (C::*)(Ctx, A...)> : HandlerTraits<R (C::*)(Ctx, A...) const> {};
template <class R, class Ctx, class... A>
struct HandlerTraits<R (*)(Ctx, A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class Ctx, class... A>
struct HandlerTraits<R(Ctx, A...)> : HandlerTraits<R (*)(Ctx, A...)> {};

template <class R>
Reply to_reply(R&& result) {
  if (!result) return std::unexpected(result.error().to_json());
  using T = typename std::decay_t<R>::value_type;
  constexpr auto tree = std::in_place_type<nlohmann::ordered_json>;
  if constexpr (std::is_void_v<T>) {
    return ReplyValue(tree, nullptr);
  } else if constexpr (std::is_same_v<T, JsonText>) {
    return ReplyValue(std::in_place_type<JsonText>, std::move(*result));
  } else {
    return ReplyValue(tree, std::move(*result));
  }
}

template <class T>
std::expected<T, ArgsError> decode_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object() || !args.contains(key)) {
    return std::unexpected(ArgsError{std::string(key), "missing required key " + std::string(key)});
  }
  auto decoded = ArgDecoder<T>::decode(args.at(key));
  if (!decoded) return std::unexpected(ArgsError{std::string(key), decoded.error().message()});
  return std::move(*decoded);
}

// Decodes the arguments in key order and stops at the first one that fails. Each value is
// passed on as it is decoded, so no value is ever held in a maybe-empty slot.
template <class Tuple, std::size_t I = 0, class... Done>
std::expected<Tuple, ArgsError> decode_args(const nlohmann::json& args, std::span<const std::string_view> keys,
                                            Done&&... done) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return Tuple{std::forward<Done>(done)...};
  } else {
    auto value = decode_arg<std::tuple_element_t<I, Tuple>>(args, keys[I]);
    if (!value) return std::unexpected(std::move(value).error());
    return decode_args<Tuple, I + 1>(args, keys, std::forward<Done>(done)..., std::move(*value));
  }
}

}  // namespace detail

// Number of page arguments a handler takes.
template <class F>
inline constexpr std::size_t handler_arity_v = std::tuple_size_v<typename detail::HandlerTraits<F>::Args>;

// Wraps a typed handler into a Binder.
template <class F>
Binder make_binder(F handler) {
  using Args = typename detail::HandlerTraits<F>::Args;
  return [handler = std::move(handler)](const CommandContext& context, const nlohmann::json& args,
                                        std::span<const std::string_view> keys) -> std::expected<BoundCall, ArgsError> {
    auto decoded = detail::decode_args<Args>(args, keys);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return BoundCall([handler, context, values = std::move(*decoded)]() mutable -> Reply {
      return detail::to_reply(std::apply([&](auto&... a) { return handler(context, std::move(a)...); }, values));
    });
  };
}

}  // namespace talvorin::app::commands
