/*
 * Record text is fitted in two steps: evidence_probe builds the running text plus a header with
 * the widest id, and fit_evidence measures that probe with each candidate body behind it. The
 * budget therefore covers the running text too, not the new evidence alone. evidence_entry then
 * writes the real entry from the fitted `shown` text.
 */
#include "domain/assistant/grounding/evidence_fit.hpp"

#include "domain/assistant/grounding/source_text.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant::grounding {

Measure byte_measure() {
  return [](std::string_view candidate) -> Result<std::size_t> { return candidate.size(); };
}

Measure prepare_evidence(std::string label, TokenCounter count) {
  return [label = std::move(label), count = std::move(count)](std::string_view candidate) -> Result<std::size_t> {
    return count(data_block(label, candidate));
  };
}

std::string evidence_probe(std::string_view running, std::string_view label) {
  std::string probe(running);
  probe += "\n[";
  probe += kWidestSourceId;
  probe += "] ";
  probe += label;
  probe += '\n';
  return probe;
}

// For "aé" in UTF-8 this gives 0, 1, 3; empty text gives just 0, so the result is never empty.
std::vector<std::size_t> character_cut_points(std::string_view text) {
  std::vector<std::size_t> points;
  points.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    points.push_back(i);
    decode_at(text, i);
  }
  points.push_back(text.size());
  return points;
}

Result<std::optional<FittedEvidence>> fit_evidence(std::string_view probe, std::string_view raw, bool never_shorten,
                                                   std::size_t budget, const Measure& measure) {
  const std::string text = neutral_record_text(raw);
  if (trim(text).empty()) return std::nullopt;
  auto fits = [&](std::string_view body, std::string_view tail) -> Result<bool> {
    std::string candidate(probe);
    candidate += body;
    candidate += tail;
    return TRY(measure(candidate)) <= budget;
  };
  FittedEvidence fitted;
  if (TRY(fits(text, ""))) {
    fitted = {text, text};
  } else if (never_shorten) {
    return std::nullopt;
  } else if (!TRY(fits("", kShorteningMarker))) {
    return std::nullopt;
  } else {
    const auto points = character_cut_points(text);
    std::size_t low = 0;
    // Index `low` is known to fit, since the marker alone did at index 0; the search relies on
    // counts not falling as text grows.
    std::size_t high = points.size() - 1;
    while (low < high) {
      // Rounds up so that `low = middle` advances: low 3 and high 4 give 4, where rounding down
      // would repeat 3 forever.
      const std::size_t middle = (low + high + 1) / 2;
      if (TRY(fits(std::string_view(text).substr(0, points[middle]), kShorteningMarker))) {
        low = middle;
      } else {
        high = middle - 1;
      }
    }
    fitted.kept = text.substr(0, points[low]);
    fitted.shown = fitted.kept + std::string(kShorteningMarker);
  }
  // A cut may leave only white space or nothing, and a marker without evidence is no entry.
  if (trim(fitted.kept).empty()) return std::nullopt;
  return fitted;
}

std::string evidence_entry(std::string_view running, std::string_view source_id, std::string_view label,
                           std::string_view shown) {
  std::string entry(running);
  if (!entry.empty()) entry += '\n';
  entry += '[';
  entry += source_id;
  entry += "] ";
  entry += label;
  entry += '\n';
  entry += shown;
  return entry;
}

}  // namespace talvorin::domain::assistant::grounding
