// How the app lock is unlocked; its stored/JSON words and the display word used in messages.
#pragma once

#include <optional>
#include <string_view>

namespace talvorin::domain::app_lock {

enum class AppLockMethod { Off, Pin, Password };

constexpr std::string_view as_str(AppLockMethod method) {
  switch (method) {
    case AppLockMethod::Off:
      return "off";
    case AppLockMethod::Pin:
      return "pin";
    case AppLockMethod::Password:
      return "password";
  }
  return "off";
}

constexpr std::string_view display_word(AppLockMethod method) {
  switch (method) {
    case AppLockMethod::Off:
      return "app lock";
    case AppLockMethod::Pin:
      return "PIN";
    case AppLockMethod::Password:
      return "password";
  }
  return "app lock";
}

// Exact, case-sensitive match; anything else is refused.
constexpr std::optional<AppLockMethod> parse_app_lock_method(std::string_view word) {
  for (AppLockMethod m : {AppLockMethod::Off, AppLockMethod::Pin, AppLockMethod::Password}) {
    if (as_str(m) == word) return m;
  }
  return std::nullopt;
}

}  // namespace talvorin::domain::app_lock
