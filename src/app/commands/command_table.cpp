/*
 * Registers command handlers against the known list, looks them up by name, and words the refusals
 * a failed command answers with. An insert is checked against the known entry before it reaches
 * the map that find and names read. Refusal texts are built from an argument error or a decoding
 * exception, and bounded_refusal cuts a long message to the byte limit.
 */
#include "app/commands/command_table.hpp"

namespace talvorin::app::commands {

std::string invalid_args_text(std::string_view command, const ArgsError& error) {
  return "invalid args `" + error.key + "` for command `" + std::string(command) + "`: " + error.reason;
}

nlohmann::ordered_json invalid_args_refusal(std::string_view command, const ArgsError& error) {
  return {{"code", "invalid_args"}, {"message", invalid_args_text(command, error)}};
}

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kGeneralRefusal = "Talvorin could not complete this. Try again.";

// The limit counts bytes, ellipsis included. If an "é" has its second byte at the cut, the loop
// steps back one byte and the whole letter goes, so no half character stays in front of the
// ellipsis.
void bound_text(std::string& text) {
  if (text.size() <= kMaxRefusalMessageBytes) return;
  std::size_t cut = kMaxRefusalMessageBytes - kEllipsis.size();
  // Back to the first byte of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kEllipsis;
}

}  // namespace

nlohmann::ordered_json bounded_refusal(nlohmann::ordered_json refusal) {
  if (refusal.is_string()) {
    auto text = refusal.get<std::string>();
    bound_text(text);
    return text;
  }
  // Null, numbers and arrays pass through unchanged, and so does an object with neither a text
  // message nor a code.
  if (!refusal.is_object()) return refusal;
  const auto message = refusal.find("message");
  if (message == refusal.end() || !message->is_string()) {
    if (refusal.contains("code")) refusal["message"] = kGeneralRefusal;
    return refusal;
  }
  auto text = message->get<std::string>();
  if (text.size() > kMaxRefusalMessageBytes) {
    bound_text(text);
    *message = std::move(text);
  }
  return refusal;
}

namespace detail {

std::string decode_reason(std::string_view form, const nlohmann::json& value, const nlohmann::json::exception& error) {
  // 403 is a record's missing key; the library quotes its name.
  if (error.id == 403) {
    const std::string_view text = error.what();
    const auto open = text.find('\'');
    // Without an opening quote the search is skipped, because npos + 1 would wrap to 0 and start
    // again from the front.
    const auto close = open == std::string_view::npos ? open : text.find('\'', open + 1);
    if (close != std::string_view::npos)
      return "missing field `" + std::string(text.substr(open + 1, close - open - 1)) + "`";
  }
  const bool record = form == "a record";
  // The value is an object as wanted, so the fault lies in one of its fields, and "expected a
  // record, got object" would mislead.
  if (record && value.is_object()) return "a field holds the wrong kind of value";
  return "expected " + std::string(form) + ", got " + (value.is_null() ? std::string("nothing") : value.type_name());
}

}  // namespace detail

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

Status CommandTable::insert(std::string_view name, std::size_t arity, Binder bind) {
  const KnownCommand* known = find_known_command(name);
  if (known == nullptr) return std::unexpected(WorkspaceError::internal(std::string(name) + " is not a known command"));
  // A mismatch is caught at registration, before any call could bind the wrong number of
  // arguments.
  if (arity != known->keys.size()) {
    return std::unexpected(WorkspaceError::internal(std::string(name) + " takes " + std::to_string(known->keys.size()) +
                                                    " page arguments, the handler " + std::to_string(arity)));
  }
  // The key views the listed name, which lives for the whole process.
  if (!commands_.try_emplace(known->name, Command{known, std::move(bind)}).second) {
    return std::unexpected(WorkspaceError::internal(std::string(name) + " already has a handler"));
  }
  return {};
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  // The map has no order of its own, so the walk follows the known list.
  for (const KnownCommand& known : known_commands()) {
    if (commands_.contains(known.name)) out.push_back(known.name);
  }
  return out;
}

}  // namespace talvorin::app::commands
