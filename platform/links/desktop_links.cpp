#include "platform/links/desktop_links.hpp"

#include <gio/gio.h>

#include "platform/log/log.hpp"

namespace talvorin::platform::links {

bool open_with_desktop(const std::string& link) {
  GError* error = nullptr;
  const gboolean opened = g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error);
  if (error != nullptr) {
    // The message may name the link; the domain and code say enough.
    log::warning("desktop link handler failed code={}", static_cast<int>(error->code));
    g_error_free(error);
  }
  return opened != FALSE;
}

}  // namespace talvorin::platform::links
