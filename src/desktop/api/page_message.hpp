// The page's message to the desktop, {"cmd": name, "args": {...}}, read from the text the web
// view hands over. Every refusal is the bridge's one shape, {code, message}, and never echoes
// the page's text back. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvorin::desktop::api {

struct PageMessage {
  std::string command;
  nlohmann::json args;
};

inline nlohmann::ordered_json page_refusal(std::string_view code, std::string message) {
  return {{"code", std::string(code)}, {"message", std::move(message)}};
}

// What the page hears for a command this build does not have.
inline nlohmann::ordered_json command_not_available() {
  return page_refusal("not_available", "This part of Talvorin is not available yet.");
}

namespace detail {

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the escape `\uXXXX` at `at` (the backslash), or -1.
inline int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The text with every unpaired surrogate escape replaced by U+FFFD, and whether one was found.
// The page's JSON writer escapes a lone surrogate rather than failing, and the JSON reader
// refuses it, which would lose the command's name.
inline std::pair<std::string, bool> without_lone_surrogates(std::string_view text) {
  std::string out;
  bool found = false;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] != 'u') {  // any other escape, kept whole
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const int unit = escaped_unit(text, i);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const int next = escaped_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (high || low) {
      out.append("\\ufffd");
      found = true;
      i += 5;
      continue;
    }
    out.push_back(text[i]);
  }
  return {std::move(out), found};
}

}  // namespace detail

inline std::expected<PageMessage, nlohmann::ordered_json> read_page_message(std::string_view text) {
  auto [repaired, broken] = detail::without_lone_surrogates(text);
  nlohmann::json message = nlohmann::json::parse(repaired, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
    return std::unexpected(page_refusal("invalid_args", "invalid args: the message names no command"));
  PageMessage out{message["cmd"].get<std::string>(),
                  message.contains("args") ? std::move(message["args"]) : nlohmann::json::object()};
  if (broken) {
    // Only a name that could be a command's is repeated back.
    const bool named = !out.command.empty() && out.command.size() <= 40 &&
                       out.command.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
    return std::unexpected(page_refusal(
        "invalid_args", "invalid args" + (named ? " for command `" + out.command + "`" : std::string()) +
                            ": a text holds half of a character (an unpaired surrogate); nothing was changed"));
  }
  return out;
}

}  // namespace talvorin::desktop::api
