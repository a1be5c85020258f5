// The clipboard of the desktop session through GTK: the item is offered under the text targets
// and, with HTML, "text/html". GTK serves it for as long as this process owns the clipboard.
// A call from another thread runs on the GTK main context and waits for it.
#pragma once

#include "clipboard.hpp"

namespace talvorin::platform::clipboard {

class GtkClipboardWriter final : public ClipboardWriter {
 public:
  std::expected<void, std::string> write(ClipboardContents contents) override;
};

}  // namespace talvorin::platform::clipboard
