// The generated application context as the desktop layer consumes it: the application's names,
// its window definitions, the page's content security policy, the embedded page assets, the
// updater settings and the permission tables. Plain immutable data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace talvorin::desktop::api {

struct WindowDefinition {
  std::string label;
  std::string title;
  std::string url;  // under the application's own scheme
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool decorated = true;
  bool centered = true;
  bool visible = false;
  // The workspace look: a client-side title bar drawn over the page's top edge, carrying the menu.
  bool overlay_title_bar = false;
};

// One embedded page file, gzip-compressed.
struct Asset {
  std::string path;  // "/index.html"
  std::string mime_type;
  std::span<const std::uint8_t> gzip;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;
  bool require_signed_version = true;
};

// Which page capabilities the windows' pages may use.
struct Permission {
  std::string capability;
  std::vector<std::string> windows;
};

struct AppContext {
  std::string name;
  std::string version;
  std::string identifier;
  std::string app_scheme;  // pages are served from <app_scheme>://localhost/
  std::string content_security_policy;
  std::vector<WindowDefinition> windows;
  std::vector<Asset> assets;
  std::string worker_binary;
  UpdaterSettings updater;
  std::vector<Permission> permissions;
};

}  // namespace talvorin::desktop::api
