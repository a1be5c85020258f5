#include "desktop/context/desktop_context.hpp"

namespace talvorin::desktop::context {

api::AppContext inner() {
  api::AppContext context;
  context.name = "Talvorin";
  context.version = TALVORIN_VERSION;
  context.identifier = TALVORIN_BUNDLE_IDENTIFIER;
  context.app_scheme = "talvorin";
  // Only the application's own files run; session audio comes from its media scheme, read by the page
  // and played from memory (blob: URLs the page itself makes; the media engine does not load the scheme).
  context.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: talvorin-media:; "
      "media-src 'self' blob: talvorin-media:; connect-src 'self' talvorin-media:; font-src 'self'; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'";
  context.windows = {
      api::WindowDefinition{"main", "Talvorin", "talvorin://localhost/index.html", 1280, 820, true, true, true, false,
                            true},
      api::WindowDefinition{"splash", "Talvorin", "talvorin://localhost/splash.html", 420, 300, false, false, true,
                            false, false},
  };
  context.assets = web_assets();
  context.worker_binary = "talvorin-speech";
  context.updater = api::UpdaterSettings{{TALVORIN_UPDATE_ENDPOINT}, TALVORIN_UPDATER_PUBLIC_KEY, true};
  context.permissions = {
      {"commands", {"main", "splash"}},
      {"events", {"main", "splash"}},
      {"dialogs", {"main"}},
  };
  return context;
}

}  // namespace talvorin::desktop::context
