/*
 * Exercises the rules that decide whether a session may be recorded or analysed: the first set of
 * consents, the later check against the recorded history, and the reading and writing of both as
 * JSON. Consent is held per participant and per scope, and the history is settled by sequence
 * number. Malformed data is refused as InvalidRecord, which is kept apart from consent that is
 * merely Missing. The helpers change() and record() build well-formed entries, so each table row
 * shows just what differs.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "domain/consent/consent_inputs.hpp"
#include "domain/consent/consent_rules.hpp"

namespace talvorin::domain::consent {
namespace {

constexpr const char* kClient = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// Differs from kClient in its first digit only, so both are well-formed ids and only the
// comparison can tell them apart.
constexpr const char* kOtherClient = "9f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kSession = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

ConsentChange change(ConsentParticipant who, ConsentScope scope, ConsentDecision decision = ConsentDecision::Granted) {
  return {std::move(who), scope, decision};
}

TEST(InitialConsents, Table) {
  const auto T = ConsentParticipant::therapist();
  const auto C = ConsentParticipant::client(kClient);
  const auto rec = ConsentScope::Recording;
  const auto ana = ConsentScope::TranscriptionAndAnalysis;
  struct Case {
    const char* name;
    std::vector<ConsentChange> changes;
    std::string client;
    std::optional<ConsentRefusal> want;
  };
  // Both the therapist and the session's client must grant the scope asked for, here Recording. A
  // grant for another scope leaves the consent Missing. A withdrawal has no place in the first set
  // and makes it invalid, and a guest is refused even when the two required grants are there. The
  // id ABC also differs from the session's client but yields InvalidRecord and not NotParticipant,
  // so the form of an id is judged before who it belongs to.
  const std::vector<Case> cases = {
      {"both grant", {change(T, rec), change(C, rec)}, kClient, std::nullopt},
      {"empty", {}, kClient, ConsentRefusal::Missing},
      {"therapist only", {change(T, rec), change(C, ana)}, kClient, ConsentRefusal::Missing},
      {"nil client",
       {change(T, rec), change(C, rec)},
       "00000000-0000-0000-0000-000000000000",
       ConsentRefusal::InvalidRecord},
      {"other client",
       {change(T, rec), change(ConsentParticipant::client(kOtherClient), rec)},
       kClient,
       ConsentRefusal::NotParticipant},
      {"guest",
       {change(T, rec), change(C, rec), change(ConsentParticipant::guest("speaker-3"), rec)},
       kClient,
       ConsentRefusal::NotParticipant},
      {"withdrawal",
       {change(T, rec), change(C, rec, ConsentDecision::Withdrawn)},
       kClient,
       ConsentRefusal::InvalidRecord},
      {"duplicate", {change(T, rec), change(C, rec), change(T, rec)}, kClient, ConsentRefusal::InvalidRecord},
      {"too many", std::vector<ConsentChange>(73, change(T, rec)), kClient, ConsentRefusal::InvalidRecord},
      {"malformed client id",
       {change(T, rec), change(ConsentParticipant::client("ABC"), rec)},
       kClient,
       ConsentRefusal::InvalidRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_initial_consents(c.changes, c.client, rec);
    if (!c.want) {
      EXPECT_TRUE(result.has_value());
      // The yes-or-no form must agree with the detailed one in every row, so callers can use
      // either.
      EXPECT_TRUE(initial_consents_granted(c.changes, c.client, rec));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.want);
      EXPECT_FALSE(initial_consents_granted(c.changes, c.client, rec));
    }
  }
  EXPECT_EQ(message(ConsentRefusal::NotParticipant), "Choose a participant in this session.");
  // The same refusal has a second wording here, so the two message functions are not
  // interchangeable.
  EXPECT_EQ(store_message(ConsentRefusal::NotParticipant), "Choose valid consent for this session's participants.");
  EXPECT_EQ(store_message(ConsentRefusal::Missing), "Record consent before recording.");
}

// Builds a record whose id is derived from its sequence, so different sequences get different ids.
// All records share the time 1000, which means that a test about the latest decision can be
// settled only by sequence.
ConsentRecord record(std::int64_t sequence, ConsentParticipant who, ConsentDecision decision,
                     ConsentScope scope = ConsentScope::TranscriptionAndAnalysis, std::string session = kSession) {
  // The fixed part of the id has 24 characters and the padded number 12, which makes 36 plus the
  // terminating zero. A sequence of more than 12 digits would be cut off.
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012lld", static_cast<long long>(sequence));
  return {sequence, id, session, std::move(who), scope, decision, 1000};
}

TEST(RequireConsent, LatestDecisionPerParticipantAndScope) {
  const auto T = ConsentParticipant::therapist();
  const auto C = ConsentParticipant::client(kClient);
  const auto W = ConsentDecision::Withdrawn;
  const auto Gr = ConsentDecision::Granted;
  const std::vector<ConsentParticipant> both{T, C};
  struct Case {
    const char* name;
    std::vector<ConsentRecord> records;
    std::vector<ConsentParticipant> participants;
    std::optional<ConsentRefusal> want;
  };
  // For each participant the record with the largest sequence in the wanted session and scope
  // decides. In the row about list order, grant 5 stands before withdrawal 3 and still wins. Bad
  // input is reported ahead of missing consent: a sequence of 0 gives InvalidRecord although the
  // client has no record at all. An empty participant list is also invalid, so it cannot pass as
  // everyone having agreed.
  const std::vector<Case> cases = {
      {"both granted", {record(1, T, Gr), record(2, C, Gr)}, both, std::nullopt},
      {"later withdrawal wins", {record(1, T, Gr), record(2, C, Gr), record(3, C, W)}, both, ConsentRefusal::Missing},
      {"regrant after withdrawal", {record(1, T, Gr), record(2, C, W), record(3, C, Gr)}, both, std::nullopt},
      {"largest sequence wins, not list order",
       {record(1, T, Gr), record(5, C, Gr), record(3, C, W)},
       both,
       std::nullopt},
      {"other scope does not count",
       {record(1, T, Gr), record(2, C, Gr, ConsentScope::Recording)},
       both,
       ConsentRefusal::Missing},
      {"other session does not count",
       {record(1, T, Gr),
        record(2, C, Gr, ConsentScope::TranscriptionAndAnalysis, "6ba7b810-9dad-11d1-80b4-00c04fd430c9")},
       both,
       ConsentRefusal::Missing},
      {"no records, valid participant", {}, both, ConsentRefusal::Missing},
      {"no records, invalid participant", {}, {ConsentParticipant::guest("")}, ConsentRefusal::InvalidRecord},
      {"no participants", {record(1, T, Gr)}, {}, ConsentRefusal::InvalidRecord},
      {"too many participants",
       {record(1, T, Gr)},
       std::vector<ConsentParticipant>(25, T),
       ConsentRefusal::InvalidRecord},
      {"duplicate sequence", {record(1, T, Gr), record(1, C, Gr)}, both, ConsentRefusal::InvalidRecord},
      {"sequence below one", {record(0, T, Gr)}, both, ConsentRefusal::InvalidRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = require_consent(c.records, kSession, c.participants, ConsentScope::TranscriptionAndAnalysis);
    if (!c.want) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.want);
    }
  }
  // With no records at all the answer would be Missing, but the nil session id is checked first.
  EXPECT_EQ(require_consent({}, "00000000-0000-0000-0000-000000000000", both, ConsentScope::Recording).error(),
            ConsentRefusal::InvalidRecord);
}

TEST(ConsentRecords, ValidationAndJson) {
  auto valid = record(1, ConsentParticipant::guest("speaker-2"), ConsentDecision::Granted);
  EXPECT_TRUE(valid.validate().has_value());
  EXPECT_EQ(
      valid.to_json().dump(),
      R"({"sequence":1,"id":"00000000-0000-4000-8000-000000000001","sessionId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
      R"("participant":{"kind":"guest","speakerId":"speaker-2"},"scope":"transcriptionAndAnalysis","decision":"granted","atMs":1000})");
  auto negative_time = valid;
  negative_time.at_ms = -1;
  // The nil UUID has the right form and is still refused, for the record's own id and for its
  // session.
  auto nil_id = valid;
  nil_id.id = "00000000-0000-0000-0000-000000000000";
  auto nil_session = valid;
  nil_session.session_id = "00000000-0000-0000-0000-000000000000";
  auto no_session = valid;
  // A record without a session is valid, so an absent session and a nil one must not be treated
  // alike.
  no_session.session_id.reset();
  // Each copy has one defect, and the list holds pointers so that the records are not copied
  // again.
  for (const auto* bad : {&negative_time, &nil_id, &nil_session}) EXPECT_FALSE(bad->validate().has_value());
  EXPECT_TRUE(no_session.validate().has_value());

  // Storage writes a scope with underscores and JSON writes it in camel case. Each reader refuses
  // the other's spelling, so the two sets of words must not be mixed.
  EXPECT_EQ(*parse_stored_scope("transcription_and_analysis"), ConsentScope::TranscriptionAndAnalysis);
  EXPECT_FALSE(parse_stored_scope("transcriptionAndAnalysis").has_value());
  EXPECT_EQ(*parse_stored_decision("withdrawn"), ConsentDecision::Withdrawn);
  EXPECT_FALSE(parse_stored_decision("Granted").has_value());
  // The kind comes before the id in the key, so a client and a guest with the same id text still
  // have different keys.
  EXPECT_EQ(ConsentParticipant::client(kClient).key(), std::string("client:") + kClient);
  EXPECT_EQ(ConsentParticipant::guest("g").key(), "guest:g");
}

TEST(ConsentInputs, StrictReading) {
  using nlohmann::json;
  // The id is sent in capitals and must come out equal to the lower-case kClient. Without that
  // step a client's own consent would not match the session's client.
  const auto change = ConsentChange::from_json(
      json{{"participant", {{"kind", "client"}, {"clientId", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}}},
           {"scope", "voiceRecognition"},
           {"decision", "withdrawn"}});
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->participant, ConsentParticipant::client(kClient));
  // In order: no decision, a therapist carrying a client id, a scope in its stored spelling, an
  // unknown kind and an unknown key. Nothing is ignored or filled in with a default.
  const json bad_inputs[] = {
      json{{"participant", {{"kind", "therapist"}}}, {"scope", "recording"}},
      json{{"participant", {{"kind", "therapist"}, {"clientId", kClient}}},
           {"scope", "recording"},
           {"decision", "granted"}},
      json{{"participant", {{"kind", "therapist"}}}, {"scope", "voice_recognition"}, {"decision", "granted"}},
      json{{"participant", {{"kind", "nurse"}}}, {"scope", "recording"}, {"decision", "granted"}},
      json{{"participant", {{"kind", "therapist"}}}, {"scope", "recording"}, {"decision", "granted"}, {"extra", 1}},
  };
  for (const auto& bad : bad_inputs) EXPECT_FALSE(ConsentChange::from_json(bad).has_value()) << bad.dump();
  // The id is checked while reading, so a malformed one never reaches a later step. The empty list
  // of changes is not the cause, since the last input below has one too and is accepted.
  EXPECT_FALSE(SetSessionConsentInput::from_json(
                   json{{"sessionId", "nope"}, {"expectedRevision", 1}, {"changes", json::array()}})
                   .has_value());
  EXPECT_FALSE(SetSessionConsentInput::from_json(
                   json{{"sessionId", kSession}, {"expectedRevision", -1}, {"changes", json::array()}})
                   .has_value());
  EXPECT_EQ(SetSessionConsentInput::from_json(
                json{{"sessionId", kSession}, {"expectedRevision", 4}, {"changes", json::array()}})
                ->expected_revision,
            4u);
}

}  // namespace
}  // namespace talvorin::domain::consent
