/*
 * Runs tables of inputs through the validation, decoding and JSON output of the feedback and
 * update records. The shape tests compare whole dumped strings, so they fix key order, spelling
 * and how absent values are written, not just the content. The decoding checks at the end of two
 * tests show which inputs are refused before any validation. The tables run under a trace naming
 * the row, so a failure points at its case.
 */
#include "domain/feedback/feedback.hpp"
#include "domain/feedback/feedback_inputs.hpp"
#include "domain/update/update.hpp"
#include "domain/update/update_inputs.hpp"

#include <gtest/gtest.h>

namespace talvorin::domain {
namespace {

using feedback::FeedbackInput;

// The fill constructor of std::string repeats a single byte, so a multi-byte character needs this
// loop: 120 times a three-byte character gives 360 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FeedbackValidation, Rules) {
  struct Case {
    const char* name;
    std::string subject;
    std::string message;
    // Null means the input must be refused, "x" means accepted without comparing the subject, and
    // other text is the exact subject expected after validation.
    const char* want_subject;
  };
  // The subject is trimmed before its characters are counted: 3 + 120 + 3 passes, 121 does not.
  // The message is counted with its edges: 1 + 4998 + 1 = 5000 passes, 5001 does not. The last row
  // would trim to one character and is still refused, so the byte limit applies to the untrimmed
  // subject.
  const Case cases[] = {
      {"padded word", "  word  ", "hello", "word"},
      {"spaces only", "    ", "hello", nullptr},
      {"120 characters with spaces", "   " + std::string(120, 's') + "   ", "hello", "x"},
      {"121 characters", std::string(121, 's'), "hello", nullptr},
      {"120 three-byte characters", repeat("語", 120), "hello", "x"},
      {"subject ending in a line feed", "word\n", "hello", nullptr},
      {"subject with a tab", "a\tb", "hello", nullptr},
      {"subject with a line separator", "a\u2028b", "hello", nullptr},
      {"subject with a byte-order mark around", "\ufeffword\ufeff", "hello", "word"},
      {"message of 5000 characters with edges", "s", " " + std::string(4998, 'm') + " ", "s"},
      {"message of 5001 characters", "s", " " + std::string(4999, 'm') + " ", nullptr},
      {"message of white space", "s", " \n\t ", nullptr},
      {"message with tabs and line feeds", "s", "a\tb\nc\u2028d", "s"},
      {"message with a carriage return", "s", "a\r\nb", nullptr},
      {"message with U+0085", "s", "a\u0085b", nullptr},
      {"message over 16384 bytes", "s", std::string(16385, 'm'), nullptr},
      {"subject over 16384 bytes", std::string(16385, ' ') + "s", "m", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FeedbackInput input{feedback::FeedbackKind::Bug, c.subject, c.message, true};
    const auto checked = input.validate();
    if (c.want_subject == nullptr) {
      EXPECT_EQ(checked, std::unexpected(feedback::FeedbackFailure::invalid()));
    } else {
      // An assertion, not an expectation, because the lines below dereference the result.
      ASSERT_TRUE(checked.has_value());
      if (std::string_view(c.want_subject) != "x") {
        EXPECT_EQ(checked->subject, c.want_subject);
      }
      // Unlike the subject, an accepted message keeps its outer spaces.
      EXPECT_EQ(checked->message, c.message);
    }
  }
}

TEST(FeedbackRecords, Shapes) {
  EXPECT_EQ(
      feedback::FeedbackFailure::rate_limited(30).to_json().dump(),
      R"({"code":"rate_limited","message":"Too many messages were sent in a short time. Try again in 30 seconds.","retryAfterSeconds":30})");
  // 600 seconds are worded as 10 minutes, while 30 above stay seconds.
  EXPECT_EQ(feedback::FeedbackFailure::rate_limited(600).message(),
            "Too many messages were sent in a short time. Try again in 10 minutes.");
  // The 9 given here must not appear in the output. The extra parentheses keep the commas inside
  // the braces from splitting the macro's arguments.
  EXPECT_EQ(
      (feedback::FeedbackFailure{feedback::FeedbackFailureCode::DailyLimit, 9}.to_json().dump()),
      R"({"code":"daily_limit","message":"The feedback service has taken all the messages it can today. Try again tomorrow."})");
  EXPECT_EQ((feedback::FeedbackReceipt{std::nullopt, true}.to_json().dump()),
            R"({"replyTo":null,"activityRecorded":true})");
  EXPECT_FALSE(FeedbackInput::from_json({{"kind", "Bug"}, {"subject", "s"}, {"message", "m"}, {"allowContact", true}}));
  // Without allowContact the object is refused; there is no default for it.
  EXPECT_FALSE(FeedbackInput::from_json({{"kind", "bug"}, {"subject", "s"}, {"message", "m"}}));
  // An array giving the fields by position is accepted too.
  EXPECT_TRUE(FeedbackInput::from_json(nlohmann::json::array({"other", "s", "m", false})));
}

TEST(FeedbackRecords, OsLabel) {
  struct Case {
    std::string version;
    std::optional<std::string> want;
  };
  // Up to three numeric parts are accepted and at most two are shown, so "12.4.1" becomes "Debian
  // 12.4".
  const Case cases[] = {
      {"12", "Debian 12"}, {"12.4", "Debian 12.4"}, {"12.4.1", "Debian 12.4"}, {"12.4.1.0", std::nullopt},
      {"", std::nullopt},  {"12.", std::nullopt},   {"12a", std::nullopt},     {std::string(33, '1'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(feedback::os_label("Debian", c.version), c.want);
  }
  EXPECT_EQ((feedback::FeedbackContext{"0.1.4", "development", std::nullopt, false}.to_json().dump()),
            R"({"version":"0.1.4","channel":"development","os":null,"available":false})");
}

TEST(UpdateRecords, Shapes) {
  using update::UpdateView;
  struct Case {
    UpdateView view;
    std::string_view want;
  };
  const Case cases[] = {
      {UpdateView::idle(), R"({"state":"idle"})"},
      {UpdateView::up_to_date(1700000000000), R"({"state":"upToDate","checked_at":1700000000000})"},
      {UpdateView::available("1.2.0", "Notes", "2026-12-01", std::nullopt),
       R"({"state":"available","version":"1.2.0","notes":"Notes","date":"2026-12-01","size":null})"},
      {UpdateView::waiting(update::UpdateWaitReason::Unsaved), R"({"state":"waiting","reason":"unsaved"})"},
      {UpdateView::downloading(10, 100), R"({"state":"downloading","done":10,"total":100})"},
      {UpdateView::failed(update::UpdateFailedStage::Verify, "Try again."),
       R"({"state":"failed","stage":"verify","message":"Try again."})"},
      {UpdateView::of(update::UpdateState::Restarting), R"({"state":"restarting"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.view.to_json().dump(), c.want);
  }
  // Leaving out proceed is a refusal, not a silent yes or no.
  EXPECT_FALSE(update::AcknowledgeUpdateInstallInput::from_json({{"nonce", "n"}}));
  EXPECT_TRUE(update::AcknowledgeUpdateInstallInput::from_json({{"nonce", "n"}, {"proceed", true}}));
  EXPECT_FALSE(update::DismissUpdateInput::from_json({{"version", "1"}, {"x", 1}}));
}

}  // namespace
}  // namespace talvorin::domain
