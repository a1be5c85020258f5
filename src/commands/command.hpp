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

#include <nlohmann/json.hpp>

#include "commands/known_commands.hpp"
#include "desktop_api/app_handle.hpp"
#include "ipc/workspace_error.hpp"

namespace talvorin::commands {

// What every handler receives besides its page arguments: the application (for managed
// state and events) and the label of the calling window, which the handler checks itself.
struct CommandContext {
  desktop::AppHandle* app;
  std::string window_label;

  // The one object of type T in managed state, or null when none is registered.
  template <class T>
  std::shared_ptr<T> state() const {
    return app->state().try_get<T>();
  }
};

// A finished call: the value sent to the page, or the error payload it is rejected with
// (a WorkspaceError's {code, message}, or the sentence alone for a TextRefusal).
using Reply = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

// The refusal of the few commands whose page contract is the sentence alone, not {code, message}.
struct TextRefusal {
  WorkspaceError error;
  nlohmann::ordered_json to_json() const { return error.message(); }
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

// Decodes one page argument. Specialise it for a type whose page form is not its nlohmann
// from_json; the error's message is the decoder's reason in the "invalid args" reply.
template <class T>
struct ArgDecoder {
  static Result<T> decode(const nlohmann::json& value) {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(WorkspaceError::validation(e.what()));
    }
  }
};

struct ArgsError {
  std::string key;
  std::string reason;
};

// "invalid args `<key>` for command `<name>`: <reason>"
std::string invalid_args_text(std::string_view command, const ArgsError& error);
// "Command <name> not found"
std::string not_found_text(std::string_view command);

using BoundCall = std::move_only_function<Reply()>;
// Decodes the page arguments against the keys and returns the call that runs the handler.
using Binder = std::function<std::expected<BoundCall, ArgsError>(
    const CommandContext&, const nlohmann::json& args, std::span<const std::string_view> keys)>;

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
  if constexpr (std::is_void_v<T>) {
    return nlohmann::ordered_json(nullptr);
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return std::move(*result);
  } else {
    return nlohmann::ordered_json(std::move(*result));
  }
}

template <class Tuple, std::size_t... I>
std::expected<Tuple, ArgsError> decode_args([[maybe_unused]] const nlohmann::json& args,
                                            [[maybe_unused]] std::span<const std::string_view> keys,
                                            std::index_sequence<I...>) {
  std::optional<ArgsError> failure;
  [[maybe_unused]] auto one = [&]<class T>(std::type_identity<T>, std::string_view key) -> std::optional<T> {
    if (failure) return std::nullopt;
    if (!args.is_object() || !args.contains(key)) {
      failure = ArgsError{std::string(key), "missing required key " + std::string(key)};
      return std::nullopt;
    }
    auto decoded = ArgDecoder<T>::decode(args.at(key));
    if (!decoded) {
      failure = ArgsError{std::string(key), decoded.error().message()};
      return std::nullopt;
    }
    return std::move(*decoded);
  };
  std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> values{
      one(std::type_identity<std::tuple_element_t<I, Tuple>>{}, keys[I])...};
  if (failure) return std::unexpected(std::move(*failure));
  return Tuple{std::move(*std::get<I>(values))...};
}

}  // namespace detail

// Number of page arguments a handler takes.
template <class F>
inline constexpr std::size_t handler_arity_v =
    std::tuple_size_v<typename detail::HandlerTraits<F>::Args>;

// Wraps a typed handler into a Binder.
template <class F>
Binder make_binder(F handler) {
  using Args = typename detail::HandlerTraits<F>::Args;
  return [handler = std::move(handler)](const CommandContext& context, const nlohmann::json& args,
                                        std::span<const std::string_view> keys)
             -> std::expected<BoundCall, ArgsError> {
    auto decoded = detail::decode_args<Args>(args, keys,
                                             std::make_index_sequence<std::tuple_size_v<Args>>{});
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return BoundCall([handler, context, values = std::move(*decoded)]() mutable -> Reply {
      return detail::to_reply(std::apply(
          [&](auto&... a) { return handler(context, std::move(a)...); }, values));
    });
  };
}

}  // namespace talvorin::commands
