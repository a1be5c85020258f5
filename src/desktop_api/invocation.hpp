// One page command invocation as the desktop framework delivers it, and the resolver through
// which exactly one reply is sent. Resolvers may be answered from any thread; the first
// answer wins and later ones are ignored.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace talvorin::desktop {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Sends the command's successful value.
  virtual void resolve(nlohmann::ordered_json value) = 0;
  // Rejects the command's promise with `error` (a WorkspaceError object, or a plain string).
  virtual void reject(nlohmann::ordered_json error) = 0;
};

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // the page's argument object
  std::string window_label;                        // label of the window whose page sent it
  std::shared_ptr<Resolver> resolver;
};

}  // namespace talvorin::desktop
