// Writing a copy to the system clipboard: plain text, optionally with an HTML rendition of the
// same content, as one item that replaces what the clipboard held. Implementations may be
// called from any thread; the texts are clinical and are wiped when the clipboard lets them go.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/secret/secret_bytes.hpp"

namespace talvorin::platform::clipboard {

struct ClipboardContents {
  talvorin::core::secret::SecretString plain_text;
  std::optional<talvorin::core::secret::SecretString> html;
};

class ClipboardWriter {
 public:
  virtual ~ClipboardWriter() = default;
  // Fails with a diagnostic text when the clipboard refuses the item; nothing is written then.
  virtual std::expected<void, std::string> write(ClipboardContents contents) = 0;
};

}  // namespace talvorin::platform::clipboard
