// The status item (an icon with a menu in the desktop's status area), seen without the toolkit.
// Main thread only. A desktop without a status-area host shows nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/api/menu.hpp"
#include "desktop/api/window.hpp"

namespace talvorin::desktop::api {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row by row, 4 bytes a pixel
};

struct StatusItemSpec {
  std::string id;
  RgbaImage icon;
  bool icon_is_template = true;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = true;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual const std::string& id() const = 0;
  virtual Outcome set_title(const std::string& title) = 0;
  // Whether a status-area host shows the item at the moment.
  virtual bool shown_by_host() const = 0;
};

}  // namespace talvorin::desktop::api
