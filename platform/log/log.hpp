// The diagnostic log of both programs: one line per call on standard error, written whole as
// "<process>: <level>: <text>". Only text fixed at compile time reaches it: the format is a string
// literal with `{}` placeholders and the arguments are numbers, bools, enums and literal names, so
// no clinical or user text can be passed. Any thread; lines are serialised by one internal lock.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace talvorin::platform::log {

enum class Level : std::uint8_t { Debug, Info, Warning, Error };

namespace detail {
// Called only from a consteval check that failed: its name is the compiler's message.
void format_is_not_a_string_literal();
void format_placeholders_do_not_match_the_arguments();
void format_has_a_brace_outside_a_placeholder();
void format_has_a_line_break();

template <std::size_t N>
consteval std::string_view literal_text(const char (&text)[N]) {
  if (text[N - 1] != '\0') format_is_not_a_string_literal();
  return std::string_view(text, N - 1);
}

consteval std::string_view one_line(std::string_view text) {
  for (const char c : text) {
    if (c == '\n' || c == '\r') format_has_a_line_break();
  }
  return text;
}
}  // namespace detail

// A fixed name known when the program is compiled: an operation, a stage, a code's name. It can
// only be made in a constant expression, so its text is always part of the program.
class Token {
 public:
  constexpr Token() = default;
  template <std::size_t N>
  consteval Token(const char (&text)[N]) : text_(detail::one_line(detail::literal_text(text))) {}  // NOLINT
  // A constant of the program, e.g. an entry of a constexpr name table.
  consteval explicit Token(std::string_view constant) : text_(detail::one_line(constant)) {}

  constexpr std::string_view view() const { return text_; }
  friend constexpr bool operator==(Token a, Token b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

namespace detail {
template <const auto& Table>
using TableValue = typename std::remove_cvref_t<decltype(Table)>::value_type::first_type;

template <class Value>
struct NamedValue {
  Value value{};
  Token name;
};

template <const auto& Table>
consteval auto tokens_of() {
  std::array<NamedValue<TableValue<Table>>, std::tuple_size_v<std::remove_cvref_t<decltype(Table)>>> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {Table[i].first, Token(Table[i].second)};
  return out;
}

template <class T>
inline constexpr bool kIsCharacter =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;
}  // namespace detail

// The name of `value` in a constant table of (value, name) pairs, or `fallback` for a value
// outside it. The table's names become tokens when the program is compiled.
template <const auto& Table>
Token name_in(detail::TableValue<Table> value, Token fallback = "unknown") {
  static constexpr auto kNames = detail::tokens_of<Table>();
  for (const auto& named : kNames) {
    if (named.value == value) return named.name;
  }
  return fallback;
}

// An enum whose values have fixed names: `log_name(value)`, found by argument-dependent lookup in
// the enum's namespace, gives a Token. Other enums are written as their number.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E value) {
  { log_name(value) } -> std::same_as<Token>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// What a placeholder may show: a number (not a character), a bool, an enum, a Token, or an
// optional of one of these ("none" when empty). Never a string, a character or a pointer.
template <class T>
concept Value = (std::is_arithmetic_v<T> && !detail::kIsCharacter<std::remove_cv_t<T>>) || std::is_enum_v<T> ||
                std::same_as<T, Token>;
template <class T>
concept OptionalValue = IsOptional<T>::value && Value<typename T::value_type>;
template <class T>
concept Argument = Value<T> || OptionalValue<T>;

namespace detail {
consteval std::size_t placeholders(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') format_has_a_line_break();
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}') {
      ++count;
      ++i;
    } else if (text[i] == '{' || text[i] == '}') {
      format_has_a_brace_outside_a_placeholder();
    }
  }
  return count;
}
}  // namespace detail

// A line's format: a string literal whose `{}` count matches the arguments, checked when the
// program is compiled. No other brace and no line break may appear in it.
template <class... Args>
class Format {
 public:
  template <std::size_t N>
  consteval Format(const char (&text)[N]) : text_(detail::literal_text(text)) {  // NOLINT
    if (detail::placeholders(text_) != sizeof...(Args)) detail::format_placeholders_do_not_match_the_arguments();
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Names this process in every line ("talvorin", "talvorin-speech") and sets the lowest level
// written. Called once at start, before other threads log; lines before it use "talvorin", Info.
void start(Token process, Level minimum = Level::Info) noexcept;
void set_minimum(Level minimum) noexcept;
bool enabled(Level level) noexcept;

// The text of one line being formatted; a text longer than the buffer is cut and ends in "...".
class Line {
 public:
  static constexpr std::size_t kCapacity = 2048;

  void append(std::string_view text) noexcept;
  void append(bool value) noexcept;
  void append(std::int64_t value) noexcept;
  void append(std::uint64_t value) noexcept;
  void append(double value) noexcept;
  std::string_view text() const noexcept;

 private:
  char buffer_[kCapacity];
  std::size_t size_ = 0;
  bool cut_ = false;
};

// Writes "<process>: <level>: <text>\n" with one write under the log's lock.
void write_line(Level level, const Line& line) noexcept;

namespace detail {
template <class T>
void append_value(Line& line, const T& value) noexcept {
  if constexpr (std::same_as<T, Token>) {
    line.append(value.view());
  } else if constexpr (std::same_as<T, bool>) {
    line.append(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      append_value(line, *value);
    } else {
      line.append(std::string_view("none"));
    }
  } else if constexpr (NamedEnum<T>) {
    line.append(log_name(value).view());
  } else if constexpr (std::is_enum_v<T>) {
    append_value(line, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::floating_point<T>) {
    line.append(static_cast<double>(value));
  } else if constexpr (std::is_signed_v<T>) {
    line.append(static_cast<std::int64_t>(value));
  } else {
    line.append(static_cast<std::uint64_t>(value));
  }
}

// Appends the text before the next placeholder and steps over it.
inline void append_up_to_placeholder(Line& line, std::string_view format, std::size_t& at) noexcept {
  const std::size_t open = format.find("{}", at);
  line.append(format.substr(at, open - at));
  at = open + 2;
}

template <class... Args>
void emit(Level level, std::string_view format, const Args&... args) noexcept {
  if (!enabled(level)) return;
  Line line;
  std::size_t at = 0;
  ((append_up_to_placeholder(line, format, at), append_value(line, args)), ...);
  line.append(format.substr(at));
  write_line(level, line);
}
}  // namespace detail

template <Argument... Args>
void debug(Format<std::type_identity_t<Args>...> format, const Args&... args) noexcept {
  detail::emit(Level::Debug, format.text(), args...);
}
template <Argument... Args>
void info(Format<std::type_identity_t<Args>...> format, const Args&... args) noexcept {
  detail::emit(Level::Info, format.text(), args...);
}
template <Argument... Args>
void warning(Format<std::type_identity_t<Args>...> format, const Args&... args) noexcept {
  detail::emit(Level::Warning, format.text(), args...);
}
template <Argument... Args>
void error(Format<std::type_identity_t<Args>...> format, const Args&... args) noexcept {
  detail::emit(Level::Error, format.text(), args...);
}

}  // namespace talvorin::platform::log
