// A dictation run as the worker holds it between its requests; ended by `cancel` or by its own
// stop. Used on the worker's main thread only.
#pragma once

#include "frames/result.hpp"

namespace speech::streaming {

class DictationSession {
 public:
  virtual ~DictationSession() = default;
  virtual frames::Status cancel() = 0;
};

}  // namespace speech::streaming
