// The attribution rules on a real audited vault: which speaker may be analysed as the session's
// client before and after its speakers are reviewed, the clinician's decisions that always
// prevail and take a re-attributed track's voice samples out of everyone else's profile, and the
// roster edits recorded through them.
#include <optional>
#include <string>
#include <vector>

#include "domain/session/session_edit_inputs.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/audited_write.hpp"
#include "vault/sessions/transcript_edits.hpp"
#include "vault/voice/decisions.hpp"
#include "vault/voice/voice_attribution.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dv = domain::voice;
namespace ds = domain::session;
namespace da = domain::audit;
namespace attribution = voice::attribution;
using Kind = dv::SpeakerIdentity::Kind;

constexpr const char* kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// A second stored client, for decisions that name somebody other than the session's own client.
// One check also passes it as a session id, because no session has it.
constexpr const char* kOtherClient = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr const char* kTherapistProfile = "a1b2c3d4-0000-4000-8000-000000000001";
constexpr const char* kClientProfile = "a1b2c3d4-0000-4000-8000-000000000002";
// One sentence covers several refusals: a negative time, a machine method, a track that is no live
// speaker and a roster state that contradicts itself.
const WorkspaceError kChanged = WorkspaceError::conflict("The voice profile changed. Reload it before continuing.");
const WorkspaceError kUnconfirmed =
    WorkspaceError::conflict("Confirm the client's speaker before starting this analysis.");
const WorkspaceError kUnreadable = WorkspaceError::from_database_failure();

// Builds one decision row whose columns agree with each other: a client id only when the person is
// "client", and the score, margin and two version columns only for the machine methods. "client"
// with "suggested" gives the client id and 0.9,0.4,1,1, while "therapist" with "manual" gives NULL
// in all five. The closing semicolon lets setups be joined by plain concatenation.
std::string decision(const std::string& track, const std::string& person, const std::string& method,
                     const std::string& client = kTestClient, int generation = 0) {
  const bool machine = method == "suggested" || method == "automatic";
  return "INSERT INTO session_speaker_decisions(session_id,generation,track,person,client_id,method,score,margin,"
         "profile_revision,policy_version,updated_at) VALUES ('" +
         std::string(kSession) + "'," + std::to_string(generation) + ",'" + track + "','" + person + "'," +
         (person == "client" ? "'" + client + "'" : "NULL") + ",'" + method + "'," +
         (machine ? "0.9,0.4,1,1" : "NULL,NULL,NULL,NULL") + ",0);";
}
std::string role(const std::string& track, const std::string& word) {
  return "UPDATE session_speakers SET role='" + word + "' WHERE speaker_id='" + track + "';";
}
// Marks the speaker as removed but keeps the row, so a decision about that track can still exist
// and has to be ignored by the rules.
std::string gone(const std::string& track) {
  return "UPDATE session_speakers SET deleted_at='t' WHERE speaker_id='" + track + "';";
}

// A transcribed session of the one client with three speakers nobody has named yet.
class AttributionTest : public TranscriptsTest {
 protected:
  // The base fixture has to come first, since it provides the vault and the client that the
  // session belongs to. The roles stay "Unassigned" and no decisions are stored, which is the
  // unreviewed state that the test cases start from.
  void SetUp() override {
    TranscriptsTest::SetUp();
    add_session(kSession, "Needs review");
    std::string sql;
    for (const char* track : {"spk-a", "spk-b", "spk-c"}) {
      sql += "INSERT INTO session_speakers(session_id,speaker_id,ordinal,name,role,updated_at) VALUES ('" +
             std::string(kSession) + "','" + track + "',0,'" + track + "','Unassigned','t');";
    }
    sql +=
        "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
        "VALUES ('" +
        std::string(kOtherClient) + "','Bo','CL-002','','','','','','lilac','t','t');";
    ASSERT_TRUE(exec(sql).has_value());
  }
  // `body` sees the changes of `setup` inside one write that is then rolled back.
  template <class Body>
  void in_rolled_back_write(const std::string& setup, Body body) {
    // Returning an error is what undoes the write, so cases can share one database without
    // cleaning up after each other.
    auto rolled_back = vault_->with_write_connection([&](Connection& tx) -> Status {
      // An empty setup is skipped, and a failing one returns its own error before `body` runs.
      if (!setup.empty()) TRY_VOID(tx.exec_or_error(setup));
      body(tx);
      return std::unexpected(WorkspaceError::internal("roll back"));
    });
    ASSERT_FALSE(rolled_back.has_value());
    // Comparing the error matters: a broken setup statement would also end in a rollback, but with
    // a different error and without `body` having checked anything.
    EXPECT_EQ(rolled_back.error(), WorkspaceError::internal("roll back"));
  }
  std::string stored(const std::string& track) {
    // Joins the row into one string such as "client/<id>/suggested/0.9/1". In SQL a NULL would
    // turn the whole concatenation into NULL, so each nullable column becomes "-". The outer
    // coalesce gives "none" when the track has no decision.
    return text(
        "SELECT coalesce((SELECT person||'/'||coalesce(client_id,'-')||'/'||method||'/'||coalesce(score,'-')||'/'||"
        "coalesce(profile_revision,'-') FROM session_speaker_decisions WHERE track='" +
        track + "'),'none')");
  }
  // Two samples learned from this session in each of the clinician's and the client's profiles.
  void learned_profiles() {
    // Each sample names this session, generation 0 and the track it was cut from. That origin is
    // what ties it to a track when the track is given to another person.
    const auto sample = [](const std::string& id, const std::string& profile, const std::string& track) {
      return "INSERT INTO voice_samples(id,profile_id,vector,origin,source_session_id,source_generation,"
             "source_speaker_revision,source_track,start_sample,end_sample,voiced_samples,rms_dbfs,clipped_samples,"
             "speakers,created_at) VALUES ('" +
             id + "','" + profile + "',zeroblob(768),'confirmed_session','" + kSession + "',0,0,'" + track +
             "',0,32000,1,-20,0,1,1);";
    };
    // The profiles come before the samples that refer to them. Both start at revision 1 with the
    // same two tracks, so a test can tell from the revision and the list which profile was
    // touched.
    ASSERT_TRUE(exec("INSERT INTO voice_profiles(id,subject,client_id,consent_sequence,fingerprint,status,revision,"
                     "created_at,updated_at) VALUES ('" +
                     std::string(kTherapistProfile) + "','therapist',NULL,NULL,'" + std::string(64, 'a') +
                     "','active',1,1,1),('" + kClientProfile + "','client','" + kTestClient + "',1,'" +
                     std::string(64, 'a') + "','active',1,1,1);" +
                     sample("cccccccc-0000-4000-8000-000000000001", kTherapistProfile, "spk-b") +
                     sample("cccccccc-0000-4000-8000-000000000002", kTherapistProfile, "spk-c") +
                     sample("cccccccc-0000-4000-8000-000000000003", kClientProfile, "spk-b") +
                     sample("cccccccc-0000-4000-8000-000000000004", kClientProfile, "spk-c"))
                    .has_value());
  }
  // Profile revision and the tracks its samples came from, e.g. "2:spk-b".
  std::string profile(const std::string& id) {
    // The inner query sorts the tracks so that the list compares reliably. A profile without
    // samples would read "1:", whereas "gone" means that the profile row itself no longer exists.
    return text(
        "SELECT coalesce((SELECT revision||':'||coalesce((SELECT group_concat(source_track) FROM (SELECT "
        "source_track FROM voice_samples WHERE profile_id=p.id ORDER BY source_track)),'') FROM "
        "voice_profiles p WHERE id='" +
        id + "'),'gone')");
  }
  // Runs one decision as its callers would, inside an audited transaction. A refusal leaves
  // through TRY, so the transaction ends with that error and nothing of it is stored.
  Result<attribution::HumanWrite> human(const std::string& track, Kind person, dv::DecisionKind method,
                                        std::int64_t at_ms = 5) {
    return with_audited_transaction(
        *vault_, [&](Connection& tx, da::AuditHead& head) -> Result<attribution::HumanWrite> {
          auto written = TRY(attribution::write_human_decision(tx, kSession, track, person, method, at_ms, head));
          // The write may have added an activity log entry. The transaction has to carry on from
          // the head that came back, or it would finish with one that does not include the entry.
          head = written.head;
          return written;
        });
  }
  // Lists the activity log in sequence order, or an empty string when nothing was logged, so one
  // comparison checks both which events were written and their order.
  std::string kinds() {
    return text("SELECT coalesce(group_concat(kind, ','),'') FROM (SELECT kind FROM audit_events ORDER BY seq)");
  }
};

TEST_F(AttributionTest, ClientTrackIsAnySpeakerUntilReviewedThenOnlyTheConfirmedOne) {
  struct Case {
    const char* name;
    std::string setup;
    std::string track;
    bool allowed;
  };
  // Any speaker is allowed until there is a sign of review in the current generation: an own
  // track, a role or a decision. A mere suggestion already ends that freedom without allowing its
  // track. After that the track needs a live speaker with the Client role, or a manual, confirmed
  // or automatic decision for this very client. With the generation set to 1, decisions stored for
  // generation 0 no longer count either way.
  const std::vector<Case> cases{
      {"never reviewed: any speaker", "", "spk-b", true},
      {"never reviewed: another speaker", "", "spk-c", true},
      {"only a decision of an earlier transcription",
       "UPDATE sessions SET transcription_generation=1;" + decision("spk-a", "therapist", "manual"), "spk-b", true},
      {"the clinician's own track is set", "UPDATE sessions SET self_speaker_id='spk-a'", "spk-b", false},
      {"another speaker was given a role", role("spk-a", "Therapist"), "spk-b", false},
      {"the speaker's role is Client", role("spk-b", "Client"), "spk-b", true},
      {"a removed speaker whose role was Client", role("spk-a", "Therapist") + role("spk-b", "Client") + gone("spk-b"),
       "spk-b", false},
      {"an Other speaker with a confirmed client decision",
       role("spk-b", "Other") + decision("spk-b", "client", "confirmed"), "spk-b", true},
      {"a manual client decision", decision("spk-b", "client", "manual"), "spk-b", true},
      {"an automatic client decision", decision("spk-b", "client", "automatic"), "spk-b", true},
      {"only a suggested client decision", decision("spk-b", "client", "suggested"), "spk-b", false},
      {"a confirmed decision for someone else", decision("spk-b", "unknown", "confirmed"), "spk-b", false},
      {"a client decision naming another client", decision("spk-b", "client", "confirmed", kOtherClient), "spk-b",
       false},
      {"a client decision of an earlier transcription",
       "UPDATE sessions SET transcription_generation=1;" + role("spk-a", "Therapist") +
           decision("spk-b", "client", "confirmed"),
       "spk-b", false},
      {"a client decision for a removed speaker", decision("spk-b", "client", "confirmed") + gone("spk-b"), "spk-b",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_rolled_back_write(c.setup, [&](Connection& tx) {
      EXPECT_EQ(attribution::client_track_allowed(tx, kSession, c.track), Result<bool>(c.allowed));
      // The same rule in its second form, for callers that want to stop with an error: what is
      // false above has to become the sentence about confirming the speaker here.
      const auto required = attribution::require_client_track(tx, kSession, c.track);
      if (c.allowed) {
        EXPECT_TRUE(required.has_value()) << required.error().message();
      } else {
        ASSERT_FALSE(required.has_value());
        EXPECT_EQ(required.error(), kUnconfirmed);
      }
    });
  }
  // A missing or deleted session is a read failure, not a refusal.
  in_rolled_back_write("UPDATE sessions SET deleted_at='t'", [&](Connection& tx) {
    EXPECT_EQ(attribution::client_track_allowed(tx, kSession, "spk-b").error(), kUnreadable);
    EXPECT_EQ(attribution::require_client_track(tx, kSession, "spk-b").error(), kUnreadable);
    // Here the id belongs to a client, so no session row matches it. The answer must be the same
    // read failure as for a deleted session.
    EXPECT_EQ(attribution::client_track_allowed(tx, kOtherClient, "spk-b").error(), kUnreadable);
  });
}

TEST_F(AttributionTest, HumanDecisionsPrevailAndClearTheMachineEvidence) {
  struct Case {
    const char* name;
    std::string setup;
    std::string track;
    Kind person;
    dv::DecisionKind method;
    std::int64_t at_ms;
    Result<bool> want;  // changed, or the refusal
    std::string row;    // the track's stored decision afterwards
  };
  // Wraps an error as the expected outcome, so that a case can hold either a changed flag or a
  // refusal in one field.
  const auto refused = [](const WorkspaceError& e) { return Result<bool>(std::unexpected(e)); };
  const std::string client = std::string("client/") + kTestClient;
  // The clinician's word replaces a machine decision even when both name the same person, and the
  // score and profile revision then read "-". An earlier human decision for the same person stays
  // as it is: confirming over "manual" reports no change and keeps the method. For a different
  // person the newer human decision wins.
  const std::vector<Case> cases{
      {"a negative time", "", "spk-b", Kind::Client, dv::DecisionKind::Confirmed, -1, refused(kChanged), "none"},
      {"a machine method", "", "spk-b", Kind::Client, dv::DecisionKind::Suggested, 5, refused(kChanged), "none"},
      {"a track that is no speaker", "", "spk-x", Kind::Client, dv::DecisionKind::Manual, 5, refused(kChanged), "none"},
      {"a removed speaker", gone("spk-b"), "spk-b", Kind::Client, dv::DecisionKind::Manual, 5, refused(kChanged),
       "none"},
      {"no decision yet", "", "spk-b", Kind::Client, dv::DecisionKind::Confirmed, 5, true, client + "/confirmed/-/-"},
      {"the clinician, without a client id", "", "spk-b", Kind::Therapist, dv::DecisionKind::Manual, 5, true,
       "therapist/-/manual/-/-"},
      {"confirmed over manual for the same person", decision("spk-b", "client", "manual"), "spk-b", Kind::Client,
       dv::DecisionKind::Confirmed, 5, false, client + "/manual/-/-"},
      {"over a suggestion for the same person", decision("spk-b", "client", "suggested"), "spk-b", Kind::Client,
       dv::DecisionKind::Confirmed, 5, true, client + "/confirmed/-/-"},
      {"over an automatic decision for another person", decision("spk-b", "client", "automatic"), "spk-b",
       Kind::Unknown, dv::DecisionKind::Manual, 5, true, "unknown/-/manual/-/-"},
      {"another person over the clinician's decision", decision("spk-b", "therapist", "confirmed"), "spk-b",
       Kind::Client, dv::DecisionKind::Manual, 5, true, client + "/manual/-/-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These writes are committed, unlike those of the test above. Each case therefore first
    // removes the decisions and brings removed speakers back before applying its own setup.
    ASSERT_TRUE(exec("DELETE FROM session_speaker_decisions; UPDATE session_speakers SET deleted_at=NULL;" + c.setup)
                    .has_value());
    const auto written = human(c.track, c.person, c.method, c.at_ms);
    // This asks whether the case expects a success at all, not whether the flag is true. An
    // expected false also enters this branch and is compared inside it.
    if (c.want) {
      ASSERT_TRUE(written.has_value()) << written.error().message();
      EXPECT_EQ(written->changed, *c.want);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), c.want.error());
    }
    // No row can be looked up for a track that is no speaker, so that case checks that spk-b was
    // left without a decision instead.
    EXPECT_EQ(stored(c.track == "spk-x" ? "spk-b" : c.track), c.row);
  }
  // Neither the speaker revision nor the activity log moves: the callers do what their operation needs.
  EXPECT_EQ(count(std::string("SELECT speaker_revision FROM sessions WHERE id='") + kSession + "'"), 0);
  // No voice profiles exist in this test, so no decision could cause one to be forgotten, which is
  // the event the next test sees.
  EXPECT_EQ(kinds(), "");
}

TEST_F(AttributionTest, AReattributedTrackLeavesEveryOtherPersonsProfile) {
  learned_profiles();
  // spk-b is the client's: the clinician's profile loses what it learned from it, the client's keeps it.
  auto written = human("spk-b", Kind::Client, dv::DecisionKind::Confirmed);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_TRUE(written->changed);
  // Losing the spk-b sample moves the clinician's profile from revision 1 to 2. The client's
  // profile below stays at 1, because a track given to the client may remain there.
  EXPECT_EQ(profile(kTherapistProfile), "2:spk-c");
  EXPECT_EQ(profile(kClientProfile), "1:spk-b,spk-c");
  // Said again, nothing moves.
  EXPECT_FALSE(human("spk-b", Kind::Client, dv::DecisionKind::Manual)->changed);
  EXPECT_EQ(profile(kTherapistProfile), "2:spk-c");
  // Someone else: nobody keeps it, and a profile left without samples is forgotten.
  ASSERT_TRUE(human("spk-c", Kind::Unknown, dv::DecisionKind::Manual).has_value());
  // The spk-c sample was the last one in this profile, so the profile row goes with it. The
  // client's profile loses the same track but still has spk-b, so it survives at revision 2.
  EXPECT_EQ(profile(kTherapistProfile), "gone");
  EXPECT_EQ(profile(kClientProfile), "2:spk-b");
  // Two profiles lost samples along the way, but only the forgetting of a whole profile is logged.
  EXPECT_EQ(kinds(), "voice_profile_forgotten");
}

TEST_F(AttributionTest, RosterChangesAreTheClinicianDecisionOfTheAfterView) {
  using R = ds::SpeakerRole;
  struct Case {
    const char* name;
    std::string setup;
    std::string track;
    // A state pairs the speaker's role with whether the track is the clinician's own. The call
    // works from the two states it is given: some cases pass a Client role as the earlier one
    // although the stored role is still Unassigned.
    attribution::RosterState before;
    attribution::RosterState after;
    Result<bool> want;
    std::string row;
  };
  const auto refused = [](const WorkspaceError& e) { return Result<bool>(std::unexpected(e)); };
  const std::string client = std::string("client/") + kTestClient;
  // The state afterwards decides the person. An own track means the therapist when its role is
  // Unassigned or Therapist, and is refused when it is Client or Other. A track that is not the
  // own one means the client when its role is Client, and otherwise "unknown", even for the role
  // Therapist. Equal states write nothing, and an earlier human decision for the same person is
  // kept with its method.
  const std::vector<Case> cases{
      {"nothing changed", "", "spk-b", {R::Client, false}, {R::Client, false}, false, "none"},
      {"an unassigned track becomes the own track",
       "",
       "spk-b",
       {R::Unassigned, false},
       {R::Unassigned, true},
       true,
       "therapist/-/manual/-/-"},
      {"the own track named the therapist",
       "",
       "spk-b",
       {R::Unassigned, true},
       {R::Therapist, true},
       true,
       "therapist/-/manual/-/-"},
      {"the own track as the client",
       "",
       "spk-b",
       {R::Unassigned, false},
       {R::Client, true},
       refused(kChanged),
       "none"},
      {"the own track as someone else",
       "",
       "spk-b",
       {R::Unassigned, false},
       {R::Other, true},
       refused(kChanged),
       "none"},
      {"a track named the client",
       "",
       "spk-b",
       {R::Unassigned, false},
       {R::Client, false},
       true,
       client + "/manual/-/-"},
      {"a track named someone else", "", "spk-b", {R::Client, false}, {R::Other, false}, true, "unknown/-/manual/-/-"},
      {"a track named the therapist but not the own one",
       "",
       "spk-b",
       {R::Unassigned, false},
       {R::Therapist, false},
       true,
       "unknown/-/manual/-/-"},
      {"the own track given up",
       "",
       "spk-b",
       {R::Therapist, true},
       {R::Unassigned, false},
       true,
       "unknown/-/manual/-/-"},
      {"the client confirmed before stays confirmed",
       decision("spk-b", "client", "confirmed"),
       "spk-b",
       {R::Unassigned, false},
       {R::Client, false},
       false,
       client + "/confirmed/-/-"},
      {"a suggestion is replaced",
       decision("spk-b", "client", "suggested"),
       "spk-b",
       {R::Unassigned, false},
       {R::Client, false},
       true,
       client + "/manual/-/-"},
      {"a track that is no live speaker",
       gone("spk-b"),
       "spk-b",
       {R::Unassigned, false},
       {R::Client, false},
       refused(kChanged),
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The writes below are committed, so the decisions and removals of the previous case have to
    // be undone first.
    ASSERT_TRUE(exec("DELETE FROM session_speaker_decisions; UPDATE session_speakers SET deleted_at=NULL;" + c.setup)
                    .has_value());
    const auto written =
        with_audited_transaction(*vault_, [&](Connection& tx, da::AuditHead& head) -> Result<attribution::HumanWrite> {
          auto out = TRY(attribution::record_roster_change(tx, kSession, c.track, c.before, c.after, 5, head));
          // As in human(), the returned head must replace the transaction's own so that entries
          // written along the way are included.
          head = out.head;
          return out;
        });
    if (c.want) {
      ASSERT_TRUE(written.has_value()) << written.error().message();
      EXPECT_EQ(written->changed, *c.want);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), c.want.error());
    }
    // A refused change leaves the setup's decision as it was.
    EXPECT_EQ(stored(c.track), c.row);
  }
}

TEST_F(AttributionTest, SavingTheRosterReattributesThroughTheClinicianDecision) {
  learned_profiles();
  // The clinician had first taken spk-b for themself; its samples then left the client's profile.
  ASSERT_TRUE(exec(decision("spk-b", "therapist", "confirmed") +
                   "DELETE FROM voice_samples WHERE id='cccccccc-0000-4000-8000-000000000003';")
                  .has_value());
  // The names play no part in the decisions. Two tracks are given to the client at once, which is
  // allowed, and spk-a stays Unassigned because the own track is named separately in the call.
  const std::vector<ds::SessionSpeakerRecord> speakers{{"spk-a", "Me", ds::SpeakerRole::Unassigned, std::nullopt},
                                                       {"spk-b", "Ana", ds::SpeakerRole::Client, std::nullopt},
                                                       {"spk-c", "Ana too", ds::SpeakerRole::Client, std::nullopt}};
  auto saved = sessions::update_session_speakers(*vault_, {kSession, speakers, std::string("spk-a")});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // An Unassigned role together with being the own track makes spk-a the therapist's.
  EXPECT_EQ(stored("spk-a"), "therapist/-/manual/-/-");
  // The earlier confirmed decision named the therapist, so the roster replaces it, and the method
  // becomes "manual" because it came from an edit of the roster.
  EXPECT_EQ(stored("spk-b"), std::string("client/") + kTestClient + "/manual/-/-");
  EXPECT_EQ(stored("spk-c"), std::string("client/") + kTestClient + "/manual/-/-");
  // Both client tracks leave the clinician's profile, which is then forgotten; the client's keeps its own.
  EXPECT_EQ(profile(kTherapistProfile), "gone");
  // The spk-b sample was deleted by plain SQL in the setup, which does not move the revision.
  // Saving takes nothing from this profile either, so it is still at 1.
  EXPECT_EQ(profile(kClientProfile), "1:spk-c");
  // The order shows that the decisions, with the profile they cause to be forgotten, are logged
  // before the correction of the transcript itself. Both clients' tracks together forget the
  // profile once, so there is one such entry.
  EXPECT_EQ(kinds(), "voice_profile_forgotten,transcript_corrected");
}

}  // namespace
}  // namespace talvorin::vault::testing
