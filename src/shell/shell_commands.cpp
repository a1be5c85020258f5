/*
 * Answers the shell's own page commands and passes the rest on. An invocation meets the gate
 * first, then the name chain in route_shell_command, then the CommandRoute in managed state. In
 * the shell's own stages true means the command was taken and is answered through the resolver, at
 * once or from a callback; false from route_shell_command leaves the resolver untouched. Arguments
 * are checked before any start-up or shortcut change, so a malformed command alters nothing.
 */
#include "shell/shell_commands.hpp"

#include <cstdint>
#include <limits>

#include "shell/command_gate.hpp"
#include "shortcuts/shortcuts.hpp"
#include "startup/startup.hpp"
#include "tray/tray.hpp"

namespace talvorin::shell {
namespace {

using desktop::Invocation;
using nlohmann::json;

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The named argument, or the "invalid args" text.
std::expected<json, std::string> arg(const Invocation& invocation, std::string_view key) {
  // The arguments may be any JSON value, so the object test comes first; reading a missing key
  // with at would throw.
  if (!invocation.args.is_object() || !invocation.args.contains(key))
    return std::unexpected(invalid_args(invocation.command, key, "missing required key " + std::string(key)));
  return invocation.args.at(key);
}

std::expected<bool, std::string> bool_arg(const Invocation& invocation, std::string_view key) {
  auto value = arg(invocation, key);
  if (!value) return std::unexpected(value.error());
  if (!value->is_boolean()) return std::unexpected(invalid_args(invocation.command, key, "expected a boolean"));
  return value->get<bool>();
}

std::expected<std::uint32_t, std::string> u32_arg(const Invocation& invocation, std::string_view key) {
  auto value = arg(invocation, key);
  if (!value) return std::unexpected(value.error());
  // Compared as 64 bits before the narrowing cast: 4294967295 passes, while 4294967296, -1 and 1.5
  // are refused.
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(invalid_args(invocation.command, key, "expected an unsigned 32-bit number"));
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

void answer(const std::shared_ptr<desktop::Resolver>& resolver, const Status& status) {
  if (status) {
    resolver->resolve(nullptr);
  } else {
    resolver->reject(status.error().to_json());
  }
}

}  // namespace

bool route_shell_command(desktop::AppHandle& app, Invocation& invocation) {
  const std::string& name = invocation.command;
  // A shared copy, so that callbacks can still answer after this function has returned.
  auto resolver = invocation.resolver;
  if (name == "complete_startup") {
    auto done = startup::complete_startup(app, invocation.window_label);
    done ? resolver->resolve(nullptr) : resolver->reject(done.error());
  } else if (name == "license_window_epoch") {
    auto epoch = startup::license_window_epoch(app, invocation.window_label);
    epoch ? resolver->resolve(*epoch) : resolver->reject(epoch.error().to_json());
  } else if (name == "set_license_window") {
    auto open = bool_arg(invocation, "open");
    // The comma expression rejects and still returns true: the name was recognised, so no other
    // route may try it.
    if (!open) return resolver->reject(open.error()), true;
    auto epoch = u32_arg(invocation, "epoch");
    if (!epoch) return resolver->reject(epoch.error()), true;
    // The page gets its answer from the callback, when the change reports its status.
    startup::set_license_window(app, invocation.window_label, *open, *epoch,
                                [resolver](Status status) { answer(resolver, status); });
  } else if (name == "set_recording_focus") {
    auto focused = bool_arg(invocation, "focused");
    if (!focused) return resolver->reject(focused.error()), true;
    startup::set_recording_focus(app, invocation.window_label, *focused,
                                 [resolver](Status status) { answer(resolver, status); });
  } else if (name == "configure_shortcuts") {
    auto raw = arg(invocation, "bindings");
    if (!raw) return resolver->reject(raw.error()), true;
    auto bindings = shortcuts::parse_bindings(*raw);
    if (!bindings) return resolver->reject(invalid_args(name, "bindings", bindings.error())), true;
    // Menu items are only touched on the main thread.
    bool posted = app.try_post_to_main([&app, resolver, label = invocation.window_label, bindings = *bindings] {
      auto native = app.state().try_get<shortcuts::NativeShortcuts>();
      if (!native) return resolver->reject("Shortcut preferences are unavailable.");
      auto app_menu = app.app_menu();
      auto tray_menu = app.state().try_get<tray::TrayMenu>();
      auto applied = shortcuts::configure_shortcuts(*native, label, bindings, app_menu.get(),
                                                    tray_menu ? tray_menu->menu.get() : nullptr);
      applied ? resolver->resolve(nullptr) : resolver->reject(applied.error());
    });
    // Work that was not posted cannot answer, so the page is told here.
    if (!posted) resolver->reject("The desktop shortcuts could not be applied.");
  } else {
    return false;
  }
  return true;
}

bool handle_invocation(desktop::AppHandle& app, Invocation invocation) {
  if (auto gate = app.state().try_get<CommandGate>()) {
    if (auto refused = gate->on_command(invocation)) {
      // True is returned although the command is refused: the resolver has been used, and no route
      // may answer a second time.
      invocation.resolver->reject(refused->to_json());
      return true;
    }
  }
  if (route_shell_command(app, invocation)) return true;
  // The invocation is moved only here, because the gate and the shell's own chain read it first.
  if (auto route = app.state().try_get<CommandRoute>(); route && route->route) return route->route(app, std::move(invocation));
  return false;
}

}  // namespace talvorin::shell
