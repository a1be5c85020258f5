// A note draft as the language model sees it: the request and the summaryText reply are the
// protocol's records (protocol/summary.hpp); here is what the worker adds to them, a figure of
// its own and the two reporting callbacks. Free of any JSON library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "frames/wire.hpp"
#include "protocol/summary.hpp"

namespace speech::frames {

// The summaryText reply and what stays in the worker.
struct SummaryDraft : talvorin::protocol::SummaryText {
  // Guided drafts: tokens where the grammar allowed the best-scored token of all.
  std::int64_t first_choice_tokens = 0;
};

// Called on the generating thread; neither may block. A stage with a total of 0 carries no counts.
struct SummaryCallbacks {
  std::function<void(EngineStage stage, std::int64_t completed, std::int64_t total)> progress;
  std::function<void(const std::string& text)> preview;
};

}  // namespace speech::frames
