/*
 * Checks how assistant commands and records are read from JSON, validated and written back. Most
 * tests are tables whose outcome is reduced by sentence() to the error text, so one string
 * comparison covers both acceptance and the exact refusal. Reading and validating are separate
 * stages: from_json refuses a wrong shape, while validate judges the values of an object that has
 * already been read. Several inputs break more than one rule at once, which pins the order in
 * which the rules are reported.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/assistant/brief_records.hpp"
#include "domain/assistant/chat_records.hpp"
#include "domain/assistant/command_inputs.hpp"
#include "domain/assistant/draft_records.hpp"
#include "domain/assistant/message_checks.hpp"
#include "domain/assistant/source_permissions.hpp"
#include "domain/json_input.hpp"

namespace talvorin::domain::assistant {
namespace {

// Used for both chatId and sessionId in draft_input, so the two identifier checks pass unless a
// case overwrites one of them.
constexpr const char* kUuid = "5d0a3c1e-8f1b-4c7e-9a55-0e6f4b2d9c11";

// Counts pieces, not bytes, so a multi-byte character is repeated whole: 45 times the two bytes of
// an e-acute gives 45 characters in 90 bytes. Zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The sentence of a failed check, or "" when it passed.
template <class R>
std::string sentence(const R& result) {
  // The error is read only on the failed branch. A refusal with an empty message would look like a
  // pass here, so the tables depend on each refusal carrying a sentence.
  return result ? std::string() : result.error().message();
}

// The length limit is in bytes: 24001 e-acutes are 24001 characters but 48002 bytes, over the
// 48000 that still pass. Line feed and tab are allowed, while carriage return, bell, DEL and the
// two-byte C1 character U+0085 are refused. The row of 48001 letters plus a carriage return breaks
// two rules and must report the length.
TEST(MessageText, EachRuleHasItsSentenceAndLengthWinsFirst) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {std::string(48000, 'a'), ""},
      {std::string(48001, 'a'), "Use a shorter assistant message."},
      {repeat(e_acute, 24001), "Use a shorter assistant message."},
      {std::string(48001, 'a') + "\r", "Use a shorter assistant message."},
      {"", "Write a message before sending it."},
      {"  \n\n \t", "Write a message before sending it."},
      {"line one\n\tline two", ""},
      {"line one\r\nline two", "Remove unsupported control characters from the message."},
      {"bell\x07", "Remove unsupported control characters from the message."},
      {"c1 \xC2\x85 next line", "Remove unsupported control characters from the message."},
      {"del\x7F", "Remove unsupported control characters from the message."},
  };
  // The size labels a failure instead of the text, which runs to tens of thousands of bytes in the
  // length rows.
  for (const auto& c : cases) EXPECT_EQ(sentence(validate_message_text(c.text)), c.expected) << c.text.size();
}

// Trimming comes before both checks. 100 letters with spaces around them still fit, and the tabs
// at the ends of "\tSleep plan\t" vanish, while the tab inside "Sleep\tplan" is refused.
TEST(ChatTitle, TrimsAndChecksLengthBeforeCharacters) {
  const struct {
    std::string title;
    std::string expected_sentence;
    std::string cleaned;
  } cases[] = {
      {"   ", "Enter a chat title.", ""},
      {"  " + std::string(100, 'x') + " ", "", std::string(100, 'x')},
      {std::string(101, 'x'), "Chat title must be 100 characters or fewer.", ""},
      {std::string(101, 'x') + "\t1", "Chat title must be 100 characters or fewer.", ""},
      {"Sleep\tplan", "Chat title cannot contain control characters.", ""},
      {"\tSleep plan\t", "", "Sleep plan"},
  };
  for (const auto& c : cases) {
    const auto result = validated_chat_title(c.title);
    EXPECT_EQ(sentence(result), c.expected_sentence) << c.title;
    // A refused title has no value to dereference, so the empty cleaned text in those rows is a
    // filler that is never compared.
    if (result) {
      EXPECT_EQ(*result, c.cleaned);
    }
  }
}

// The cut counts characters: 45 e-acutes become 40, which is 80 bytes and never half a character.
// Runs of blanks and line breaks turn into one space, and blank text gives an empty title rather
// than an error.
TEST(FirstQuestionTitle, JoinsWordsAndCutsAtFortyCharacters) {
  const struct {
    std::string text;
    std::string title;
  } cases[] = {
      {"  How   did\n\tsleep change ", "How did sleep change"},
      {std::string(100, 'q'), std::string(40, 'q')},
      {" \n\t ", ""},
      {repeat("\xC3\xA9", 45), repeat("\xC3\xA9", 40)},
  };
  for (const auto& c : cases) EXPECT_EQ(first_question_title(c.text), c.title);
}

// The name and organization hold up to 200 characters and the address up to 1000. 200 e-acutes
// pass although they take 400 bytes. Line feed and tab pass in the address, but a carriage return
// is refused there too. Empty fields are valid, and so is a name with spaces around it.
TEST(RecipientFields, CountsCharactersAndAllowsLinesOnlyInTheAddress) {
  // One sentence serves each recipient failure, so a row proves that the fields were refused, not
  // which field or rule caused it.
  const std::string bad = "Shorten the recipient details and remove unsupported characters.";
  const struct {
    RecipientFields fields;
    std::string expected;
  } cases[] = {
      {{"", "", ""}, ""},
      {{std::string(200, 'n'), "", ""}, ""},
      {{std::string(201, 'n'), "", ""}, bad},
      {{repeat("\xC3\xA9", 200), "", ""}, ""},
      {{"", std::string(201, 'o'), ""}, bad},
      {{"", "", std::string(1000, 'a')}, ""},
      {{"", "", std::string(1001, 'a')}, bad},
      {{"", "", "1 High St\n\tTown"}, ""},
      {{"1 High St\n\tTown", "", ""}, bad},
      {{"", "", "1 High St\r\nTown"}, bad},
      {{" Dr Lee ", "", ""}, ""},
  };
  // Only the name labels a failure, so rows that vary the organization or address show an empty
  // label.
  for (const auto& c : cases) EXPECT_EQ(sentence(c.fields.validate()), c.expected) << c.fields.name;
}

// Stored words are written with underscores and JSON words in camel case. Each parser must refuse
// the other's spelling, otherwise a stored value could slip in through a command or the reverse.
TEST(StoredAndJsonWords, EachFormOnlyWhereItBelongs) {
  EXPECT_EQ(parse_draft_kind("referral"), AssistantDraftKind::Referral);
  EXPECT_EQ(parse_draft_kind("gp_update"), AssistantDraftKind::GpUpdate);
  // "gpUpdate" is the JSON spelling, and the space at the end of "gp_update " shows that the word
  // is matched without trimming.
  for (const char* word : {"Referral", "REFERRAL", "gpUpdate", "gp_update "}) EXPECT_FALSE(parse_draft_kind(word));
  EXPECT_FALSE(parse_draft_kind_json("gp_update"));
  EXPECT_EQ(document_title(AssistantDraftKind::BetweenSessionSheet), "Between-session sheet");
  EXPECT_EQ(parse_scope_stored("workspace_and_general"), AssistantScope::WorkspaceAndGeneral);
  EXPECT_FALSE(parse_scope_stored("WORKSPACE_ONLY"));
  EXPECT_FALSE(parse_scope_stored("workspaceOnly"));
  EXPECT_FALSE(parse_scope_json("workspace_only"));
}

// Gives a draft that passes each rule for "gpUpdate". For "referral" the same draft is refused
// until a case adds referralReason, because that key is left out here.
nlohmann::json draft_input(std::string_view kind) {
  return nlohmann::json{
      {"requestId", "r"},   {"chatId", kUuid},
      {"sessionId", kUuid}, {"sourceNoteVersion", 1},
      {"kind", kind},       {"recipient", {{"name", "Dr Lee"}, {"organization", ""}, {"address", ""}}}};
}

// The chat ID is reported before the session ID and the recipient, and the recipient before the
// version. Versions run from 1 to 4294967295. Values outside that range, such as -1 and
// 4294967296, are still read by from_json and refused by validate.
TEST(GenerateDraftInput, RulesInOrderFirstFailureWins) {
  // Each call edits its own fresh draft, so a change made for one row cannot leak into another.
  const auto with = [](std::string_view kind, auto edit) {
    nlohmann::json value = draft_input(kind);
    edit(value);
    return value;
  };
  // The reason may hold 2000 characters including line feeds: 1000 + 1 + 999 passes and 2001 does
  // not. For a gpUpdate a null reason counts as absent, but an empty string is a given reason and
  // is refused. A referral treats a blank reason like a missing one.
  const struct {
    const char* name;
    nlohmann::json value;
    std::string expected;
  } cases[] = {
      {"plain gp update", draft_input("gpUpdate"), ""},
      {"version 0", with("gpUpdate", [](auto& v) { v["sourceNoteVersion"] = 0; }),
       "Choose a saved finalised note version."},
      {"version -1", with("gpUpdate", [](auto& v) { v["sourceNoteVersion"] = -1; }),
       "Choose a saved finalised note version."},
      {"version 2^32", with("gpUpdate", [](auto& v) { v["sourceNoteVersion"] = 4294967296LL; }),
       "Choose a saved finalised note version."},
      {"version 2^32-1", with("gpUpdate", [](auto& v) { v["sourceNoteVersion"] = 4294967295LL; }), ""},
      {"referral blank", with("referral", [](auto& v) { v["referralReason"] = "  "; }),
       "Enter the reason for referral."},
      {"referral absent", draft_input("referral"), "Enter the reason for referral."},
      {"referral 2000 with lines",
       with("referral", [](auto& v) { v["referralReason"] = std::string(1000, 'r') + "\n" + std::string(999, 'r'); }),
       ""},
      {"referral 2001", with("referral", [](auto& v) { v["referralReason"] = std::string(2001, 'r'); }),
       "Shorten the referral reason and remove unsupported characters."},
      {"referral carriage return", with("referral", [](auto& v) { v["referralReason"] = "a\rb"; }),
       "Shorten the referral reason and remove unsupported characters."},
      {"gp update empty reason", with("gpUpdate", [](auto& v) { v["referralReason"] = ""; }),
       "Shorten the referral reason and remove unsupported characters."},
      {"gp update null reason", with("gpUpdate", [](auto& v) { v["referralReason"] = nullptr; }), ""},
      {"everything wrong",
       with("gpUpdate",
            [](auto& v) {
              v["chatId"] = "nope";
              v["sessionId"] = "nope";
              v["recipient"]["name"] = std::string(300, 'n');
            }),
       "Chat ID is not a valid identifier."},
      {"bad session", with("gpUpdate", [](auto& v) { v["sessionId"] = "nope"; }),
       "Session ID is not a valid identifier."},
      {"bad recipient before version",
       with("gpUpdate",
            [](auto& v) {
              // Both this tab and the zero version below are invalid; the recipient's sentence
              // must win.
              v["recipient"]["name"] = "a\tb";
              v["sourceNoteVersion"] = 0;
            }),
       "Shorten the recipient details and remove unsupported characters."},
  };
  for (const auto& c : cases) {
    const auto input = GenerateDraftInput::from_json(c.value);
    // Each row has to be readable, since the rules under test belong to validate. ASSERT stops the
    // test here because the next line dereferences input.
    ASSERT_TRUE(input.has_value()) << c.name << ": " << input.error();
    const auto checked = input->validate();
    EXPECT_EQ(sentence(checked), c.expected) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().code(), WorkspaceErrorCode::Validation) << c.name;
    }
  }
}

// Unknown keys, missing flags and wrong types are refused. An array is accepted as the positional
// form if each field has its place: a message without context needs null in fourth position, and
// three elements are too few. Identifiers are not checked at this stage, so "x" is enough.
TEST(CommandInputs, ReadStrictly) {
  const struct {
    const char* name;
    // Lambdas without captures convert to a plain function pointer, which lets inputs of different
    // types share one table. Only acceptance survives; the error text is dropped.
    bool (*read)(const nlohmann::json&);
    const char* text;
    bool accepted;
  } cases[] = {
      {"delete chat", [](const nlohmann::json& v) { return DeleteChatInput::from_json(v).has_value(); },
       R"({"id":"x"})", true},
      {"delete chat with title", [](const nlohmann::json& v) { return DeleteChatInput::from_json(v).has_value(); },
       R"({"id":"x","title":"t"})", false},
      {"rename as array", [](const nlohmann::json& v) { return RenameChatInput::from_json(v).has_value(); },
       R"(["x","t"])", true},
      {"rename short array", [](const nlohmann::json& v) { return RenameChatInput::from_json(v).has_value(); },
       R"(["x"])", false},
      {"send with context", [](const nlohmann::json& v) { return SendMessageInput::from_json(v).has_value(); },
       R"({"requestId":"r","chatId":"c","text":"t","attachedContext":{"kind":"clientHistory","client_id":"c"}})", true},
      {"send camelCase context id", [](const nlohmann::json& v) { return SendMessageInput::from_json(v).has_value(); },
       R"({"requestId":"r","chatId":"c","text":"t","attachedContext":{"kind":"thisSession","sessionId":"s"}})", false},
      {"send array with null", [](const nlohmann::json& v) { return SendMessageInput::from_json(v).has_value(); },
       R"(["r","c","t",null])", true},
      {"send array short", [](const nlohmann::json& v) { return SendMessageInput::from_json(v).has_value(); },
       R"(["r","c","t"])", false},
      {"draft stored kind", [](const nlohmann::json& v) { return GenerateDraftInput::from_json(v).has_value(); },
       R"({"requestId":"r","chatId":"c","sessionId":"s","sourceNoteVersion":1,"kind":"gp_update",)"
       R"("recipient":{"name":"","organization":"","address":""}})",
       false},
      {"draft fractional version", [](const nlohmann::json& v) { return GenerateDraftInput::from_json(v).has_value(); },
       R"({"requestId":"r","chatId":"c","sessionId":"s","sourceNoteVersion":1.5,"kind":"referral",)"
       R"("recipient":{"name":"","organization":"","address":""}})",
       false},
      {"settings stored scope",
       [](const nlohmann::json& v) { return SaveAssistantSettingsInput::from_json(v).has_value(); },
       R"({"scope":"workspace_only","expectedRevision":1})", false},
      {"settings json scope",
       [](const nlohmann::json& v) { return SaveAssistantSettingsInput::from_json(v).has_value(); },
       R"({"scope":"workspaceAndGeneral","expectedRevision":1})", true},
      {"new chat string flag", [](const nlohmann::json& v) { return NewChatInput::from_json(v).has_value(); },
       R"({"incognito":"true"})", false},
      {"proof missing flag",
       [](const nlohmann::json& v) { return AssistantCitationProofInput::from_json(v).has_value(); },
       R"({"chatId":"c","messageId":"m","sourceId":"S1"})", false},
      {"save draft recipient extra key",
       [](const nlohmann::json& v) { return SaveDraftInput::from_json(v).has_value(); },
       R"({"id":"d","document":{"type":"doc","content":[]},"recipient":{"name":"","organization":"","address":"",)"
       R"("phone":""}})",
       false},
  };
  for (const auto& c : cases) {
    const auto value = parse_text(c.text);
    // Without this check, broken JSON in a row would pass unnoticed as the refusal that the row
    // expects.
    ASSERT_TRUE(value.has_value()) << c.name;
    EXPECT_EQ(c.read(*value), c.accepted) << c.name;
  }
}

// The id is "nope" in all three texts, yet it is reported only once the document and the recipient
// pass.
TEST(SaveDraftInput, ChecksDocumentThenRecipientThenId) {
  const auto read = [](const char* text) { return SaveDraftInput::from_json(parse_text(text).value()).value(); };
  const auto bad_doc = read(R"({"id":"nope","document":{"type":"paragraph"},"recipient":{"name":"a\tb",)"
                            R"("organization":"","address":""}})");
  EXPECT_EQ(sentence(bad_doc.validate()), "The draft contains unsupported formatting or is too large.");
  const auto bad_recipient = read(R"({"id":"nope","document":{"type":"doc","content":[]},"recipient":)"
                                  R"({"name":"a\tb","organization":"","address":""}})");
  EXPECT_EQ(sentence(bad_recipient.validate()), "Shorten the recipient details and remove unsupported characters.");
  // The recipient key is left out: reading accepts that, and validate goes on to the identifier.
  const auto bad_id = read(R"({"id":"nope","document":{"type":"doc","content":[]}})");
  EXPECT_EQ(sentence(bad_id.validate()), "Draft ID is not a valid identifier.");
}

TEST(ReplyRecords, WriteTheirKeysInOrder) {
  EXPECT_EQ(to_json(PreparedBriefLookup{}), R"({"brief":null,"stale":false,"staleReason":null})");
  EXPECT_EQ(to_json(AssistantSettings{AssistantScope::WorkspaceAndGeneral, 4}),
            R"({"scope":"workspaceAndGeneral","revision":4})");
  AssistantCitationProof proof;
  proof.session_id = "s";
  const std::string text = to_json(proof);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"({"sessionId":"s","sessionType":"","sessionDate":"","part":"","label":"",)", 0), 0u);
  EXPECT_NE(text.find(R"("hasAudio":false,"before":[],"after":[]})"), std::string::npos);
  AssistantDraftRecord draft;
  EXPECT_EQ(to_json(draft).rfind(R"({"provenance":null,"id":"","kind":"gpUpdate")", 0), 0u);
  EXPECT_EQ(to_json(AssistantSourcePermissions{{"S1"}, {"S1", "S2"}}), R"({"quoteIds":["S1"],"proseIds":["S1","S2"]})");
  // The tree must keep insertion order as well. One that sorted its keys would put proseIds before
  // quoteIds.
  EXPECT_EQ(to_tree(AssistantSourcePermissions{{"S1"}, {}}).dump(), R"({"quoteIds":["S1"],"proseIds":[]})");
}

}  // namespace
}  // namespace talvorin::domain::assistant
