// Printing the backup recovery key on one sheet: the key text's form is checked, the page
// text built (title, key, notice) and handed to a printer. The GTK printer shows the print
// dialog and prints through the printing system; it runs on the worker's one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace speech::documents {

enum class RecoveryKeyPrintError : std::uint8_t { InvalidKey, PrintingFailed };

inline constexpr std::size_t kRecoveryKeyTextBytes = 69;

enum class PageFont : std::uint8_t { Title, Key, Notice };

struct PageSpan {
  std::string text;
  PageFont font = PageFont::Notice;
};

// The page's text in order; its buffers are wiped when it is released.
class RecoveryKeyPage {
 public:
  explicit RecoveryKeyPage(std::string_view key);
  RecoveryKeyPage(const RecoveryKeyPage&) = delete;
  RecoveryKeyPage& operator=(const RecoveryKeyPage&) = delete;
  ~RecoveryKeyPage();

  const PageSpan (&spans() const)[3] { return spans_; }

 private:
  PageSpan spans_[3];
};

class RecoveryKeyPrintWriting {
 public:
  virtual ~RecoveryKeyPrintWriting() = default;
  // True when printed, false when the user cancelled the dialog.
  virtual std::expected<bool, RecoveryKeyPrintError> print(const RecoveryKeyPage& page) = 0;
};

class GtkRecoveryKeyPrinter final : public RecoveryKeyPrintWriting {
 public:
  std::expected<bool, RecoveryKeyPrintError> print(const RecoveryKeyPage& page) override;
};

// 69 ASCII bytes: "-" at positions 5, 10, ..., 65, a Crockford base-32 symbol elsewhere.
bool is_recovery_key_text(std::span<const std::uint8_t> payload);

std::expected<bool, RecoveryKeyPrintError> print_recovery_key(std::span<const std::uint8_t> payload,
                                                              RecoveryKeyPrintWriting& printer);

}  // namespace speech::documents
