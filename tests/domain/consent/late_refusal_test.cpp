// Readers that refuse an input on a later field, after earlier text fields were already read:
// the refusal is reported and nothing read before it is left behind (the sanitizer build's
// leak check fails the test otherwise).
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/mood/mood_inputs.hpp"
#include "domain/recording/live_transcript.hpp"
#include "domain/recording/microphone.hpp"
#include "domain/session/session_inputs.hpp"
#include "domain/vocabulary/vocabulary_inputs.hpp"
#include "domain/vocabulary/vocabulary_replacement.hpp"
#include "domain/workspace/workspace.hpp"

namespace talvorin::domain {
namespace {

using nlohmann::json;

struct LateRefusal {
  std::string reader;
  std::string text;
  std::function<bool(const json&)> accepted;
};

template <class Read>
std::function<bool(const json&)> reads(Read read) {
  return [read](const json& value) { return read(value).has_value(); };
}

TEST(LateRefusal, IsReportedAndLeavesNothingBehind) {
  const std::string long_text(64, 'x');  // beyond any short-string buffer
  const LateRefusal cases[] = {
      {"microphone", R"({"id":"L","name":"L","isDefault":"yes"})", reads(recording::Microphone::from_json)},
      {"live transcript line", R"({"id":"L","startSeconds":1.5,"text":"L","confirmed":1})",
       reads(recording::LiveTranscriptLine::from_json)},
      {"notes session", R"({"clientId":"L","type":"no such type","date":"2026-12-17"})",
       reads(session::CreateNotesSessionInput::from_json)},
      {"notes session date", R"({"clientId":"L","type":"Follow-up","date":7})",
       reads(session::CreateNotesSessionInput::from_json)},
      {"mood analysis", R"({"sessionId":"L","speakerId":false})", reads(mood::StartMoodAnalysisInput::from_json)},
      {"vocabulary entry", R"({"id":"L","expectedRevision":"1"})", reads(vocabulary::VocabularyEntryInput::from_json)},
      {"vocabulary replacement", R"({"source":"clinician","original":"L","term":[]})",
       reads(vocabulary::replacement_from_json)},
  };
  for (const LateRefusal& c : cases) {
    std::string text = c.text;
    for (std::size_t at = text.find("\"L\""); at != std::string::npos; at = text.find("\"L\"", at)) {
      text.replace(at, 3, "\"" + long_text + "\"");
      at += long_text.size() + 2;
    }
    EXPECT_FALSE(c.accepted(json::parse(text))) << c.reader;
  }
  // The stored clinician profile: a name followed by a role that is not text.
  EXPECT_FALSE(workspace::ClinicianProfile::from_stored_text(R"({"name":")" + long_text + R"(","role":3})"));
}

}  // namespace
}  // namespace talvorin::domain
