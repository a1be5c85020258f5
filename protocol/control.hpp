// The requests about the worker itself, on every channel: the greeting, stopping a running
// request and the orderly end. Plain values, standard library only.
#pragma once

#include <string>

namespace talvorin::protocol::request {

struct Hello {};
// Stops the running request with this id, when it is one of the cancellable ones.
struct CancelRequest {
  std::string target_id;
  friend bool operator==(const CancelRequest&, const CancelRequest&) = default;
};
struct Shutdown {};

}  // namespace talvorin::protocol::request
