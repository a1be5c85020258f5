// Custom URI schemes answered asynchronously: the handler gets the request and a responder that
// any thread may answer later, exactly once (later answers are ignored; a responder dropped
// without an answer fails the request).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace talvorin::desktop::api {

class AppHandle;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string uri;
  std::string method;
  HeaderList headers;  // including Range
  std::string body;
  std::string window_label;  // label of the requesting web view's window
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  HeaderList headers;
  std::string body;
};

class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  virtual void respond(SchemeResponse response) = 0;
  virtual void fail(std::string message) = 0;
};

using SchemeHandler = std::function<void(AppHandle&, SchemeRequest, std::shared_ptr<SchemeResponder>)>;

}  // namespace talvorin::desktop::api
