#include "domain/audit/audit.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "fakes/audit_anchor_memory.hpp"

namespace talvorin::domain::audit {
namespace {

const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}();

Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

const Uuid kClient = uuid("6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10");
const Uuid kNil{};

AuditHead head(std::uint64_t sequence, std::uint8_t fill) {
  AuditHead h{sequence, {}};
  h.hash.fill(fill);
  return h;
}

std::vector<AuditRecord> chain_of(const std::vector<AuditEvent>& events) {
  std::vector<AuditRecord> out;
  AuditHead last;
  for (const AuditEvent& e : events) {
    auto record = seal_event(kKey, last, e);
    EXPECT_TRUE(record.has_value());
    last = record->head();
    out.push_back(*record);
  }
  return out;
}

std::expected<AuditHead, AuditRefusal> walk(const std::vector<AuditRecord>& records) {
  AuditVerifier verifier(kKey);
  for (const AuditRecord& r : records) {
    auto pushed = verifier.push(r);
    if (!pushed) return std::unexpected(pushed.error());
  }
  return verifier.last();
}

const std::vector<AuditEvent> kEvents{
    {1000, std::nullopt, AuditEventKind::SignedIn},
    {2000, kClient, AuditEventKind::ClientCreated},
    {3000, std::nullopt, AuditEventKind::Unlocked},
    {4000, kClient, AuditEventKind::ClientUpdated},
};

TEST(AuditKinds, TableFollowsDeclarationOrderAndNamesRoundTrip) {
  for (std::size_t i = 0; i < kAuditEventKinds.size(); ++i) {
    const auto& row = kAuditEventKinds[i];
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i) << row.name;
    EXPECT_EQ(parse_stored_event_kind(row.name), row.kind);
    EXPECT_GE(row.name.size(), 6u);
    EXPECT_LE(row.name.size(), 28u);
  }
  EXPECT_EQ(as_str(AuditObjectKind::VoiceProfile), "voice_profile");
  EXPECT_EQ(object_kind(AuditEventKind::ConsentWithdrawn), AuditObjectKind::Consent);
}

TEST(AuditKinds, StoredNamesParseExactly) {
  for (std::string_view bad : {"Unlocked", " unlocked", "unlocked ", "UNLOCKED", "unlock", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_stored_event_kind(bad), std::unexpected(AuditRefusal::UnknownKind));
  }
}

TEST(AuditHead, Validation) {
  struct Case {
    const char* name;
    AuditHead head;
    bool valid;
  };
  AuditHead zero_with_byte;
  zero_with_byte.hash[31] = 1;
  const Case cases[] = {
      {"empty", AuditHead::empty(), true},
      {"sequence 0 with a non-zero byte", zero_with_byte, false},
      {"largest sequence", head(kMaxAuditSequence, 3), true},
      {"above the largest sequence", head(kMaxAuditSequence + 1, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.head.validate(), c.valid);
  }
}

TEST(AuditSealing, RefusalsAndFirstEntry) {
  struct Case {
    const char* name;
    AuditHead previous;
    AuditEvent event;
    std::optional<AuditRefusal> refusal;
  };
  const Case cases[] = {
      {"first entry", AuditHead::empty(), {5, std::nullopt, AuditEventKind::Unlocked}, std::nullopt},
      {"client event without object",
       AuditHead::empty(),
       {5, std::nullopt, AuditEventKind::ClientCreated},
       AuditRefusal::InvalidEvent},
      {"workspace event with object",
       AuditHead::empty(),
       {5, kClient, AuditEventKind::Unlocked},
       AuditRefusal::InvalidEvent},
      {"nil object", AuditHead::empty(), {5, kNil, AuditEventKind::NoteEdited}, AuditRefusal::InvalidEvent},
      {"negative time", AuditHead::empty(), {-1, std::nullopt, AuditEventKind::Locked}, AuditRefusal::InvalidEvent},
      {"malformed previous head", head(0, 9), {5, std::nullopt, AuditEventKind::Locked}, AuditRefusal::InvalidHead},
      {"sequence overflow",
       head(kMaxAuditSequence, 9),
       {5, std::nullopt, AuditEventKind::Locked},
       AuditRefusal::SequenceOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = seal_event(kKey, c.previous, c.event);
    if (c.refusal) {
      EXPECT_EQ(sealed, std::unexpected(*c.refusal));
    } else {
      ASSERT_TRUE(sealed.has_value());
      EXPECT_EQ(sealed->sequence, 1u);
      EXPECT_EQ(sealed->prev_hash, AuditHash{});
    }
  }
  const std::array<std::uint8_t, 31> short_key{};
  EXPECT_EQ(seal_event(short_key, AuditHead::empty(), {5, std::nullopt, AuditEventKind::Locked}),
            std::unexpected(AuditRefusal::InvalidKey));
}

TEST(AuditSealing, ObjectPresenceChangesTheMac) {
  const AuditEvent without{7, std::nullopt, AuditEventKind::ClientCreated};
  const AuditEvent with{7, kClient, AuditEventKind::ClientCreated};
  auto a = std::move(*entry_mac(kKey, AuditHash{}, 1, without)).finish();
  auto b = std::move(*entry_mac(kKey, AuditHash{}, 1, with)).finish();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(AuditSealing, MacMatchesAnIndependentComputation) {
  // HMAC-SHA256 of the documented byte layout, computed here from the raw parts.
  const AuditEvent event{1700000000000, std::nullopt, AuditEventKind::Unlocked};
  std::vector<std::uint8_t> input(32, 0);
  auto u32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) input.push_back(std::uint8_t(v >> s));
  };
  auto u64 = [&](std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) input.push_back(std::uint8_t(v >> s));
  };
  auto text = [&](std::string_view t) {
    u32(std::uint32_t(t.size()));
    input.insert(input.end(), t.begin(), t.end());
  };
  text("talvorin-audit-mac1");
  u32(8);
  u64(1);
  u32(8);
  u64(1700000000000);
  text("unlocked");
  text("workspace");
  u32(0);
  AuditHash expected{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), kKey.data(), int(kKey.size()), input.data(), input.size(), expected.data(), &length);
  auto sealed = seal_event(kKey, AuditHead::empty(), event);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->hash, expected);
}

TEST(AuditVerification, AcceptsTheSealedChain) {
  const auto records = chain_of(kEvents);
  auto last = walk(records);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, records.back().head());
  EXPECT_EQ(walk({}), AuditHead::empty());
}

TEST(AuditVerification, DetectsTamperingReorderingAndTruncation) {
  const auto records = chain_of(kEvents);
  struct Case {
    const char* name;
    std::function<void(std::vector<AuditRecord>&)> change;
    AuditRefusal refusal;
  };
  const Case cases[] = {
      {"time changed", [](auto& r) { r[1].at += 1; }, AuditRefusal::MacMismatch},
      {"kind changed", [](auto& r) { r[1].kind = AuditEventKind::ClientDeleted; }, AuditRefusal::MacMismatch},
      {"object byte changed", [](auto& r) { r[1].object->bytes[15] ^= 1; }, AuditRefusal::MacMismatch},
      {"hash byte changed", [](auto& r) { r[2].hash[0] ^= 1; }, AuditRefusal::MacMismatch},
      {"previous hash byte changed", [](auto& r) { r[2].prev_hash[31] ^= 1; }, AuditRefusal::PreviousHashMismatch},
      {"sequence changed", [](auto& r) { r[2].sequence = 4; }, AuditRefusal::SequenceMismatch},
      {"two entries swapped", [](auto& r) { std::swap(r[1], r[2]); }, AuditRefusal::SequenceMismatch},
      {"swapped with sequences renumbered",
       [](auto& r) {
         std::swap(r[1], r[2]);
         std::swap(r[1].sequence, r[2].sequence);
       },
       AuditRefusal::PreviousHashMismatch},
      {"an entry removed from the middle", [](auto& r) { r.erase(r.begin() + 1); }, AuditRefusal::SequenceMismatch},
      {"the first entry removed", [](auto& r) { r.erase(r.begin()); }, AuditRefusal::SequenceMismatch},
      {"shape broken", [](auto& r) { r[0].object = kClient; }, AuditRefusal::InvalidEvent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = records;
    c.change(changed);
    EXPECT_EQ(walk(changed), std::unexpected(c.refusal));
  }
}

TEST(AuditVerification, TruncatedChainIsCaughtByTheAnchor) {
  // Cutting newest entries leaves a valid chain; only the head kept outside reveals it.
  const auto records = chain_of(kEvents);
  const AuditAnchor anchor = AuditAnchor::committed(records.back().head());
  auto truncated = records;
  truncated.pop_back();
  auto head = walk(truncated);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(reconcile_anchor(anchor, *head), std::unexpected(ReconcileRefusal::Mismatch));
  EXPECT_EQ(reconcile_anchor(anchor, *walk(records)), records.back().head());
}

TEST(AuditAnchor, ReconciliationOutcomes) {
  const AuditHead h1 = head(1, 1), h2 = head(2, 2), h3 = head(3, 3), bad = head(0, 5);
  struct Case {
    const char* name;
    AuditAnchor anchor;
    AuditHead head;
    std::expected<AuditHead, ReconcileRefusal> want;
  };
  const Case cases[] = {
      {"malformed head", AuditAnchor::committed(h1), bad, std::unexpected(ReconcileRefusal::Malformed)},
      {"committed malformed", AuditAnchor::committed(bad), h1, std::unexpected(ReconcileRefusal::Malformed)},
      {"committed equal", AuditAnchor::committed(h2), h2, h2},
      {"committed other", AuditAnchor::committed(h2), h3, std::unexpected(ReconcileRefusal::Mismatch)},
      {"committed same sequence other hash", AuditAnchor::committed(h2), head(2, 9),
       std::unexpected(ReconcileRefusal::Mismatch)},
      {"committed empty", AuditAnchor::committed(AuditHead::empty()), AuditHead::empty(), AuditHead::empty()},
      {"pending reached next", AuditAnchor::pending(h1, h3), h3, h3},
      {"pending still at previous", AuditAnchor::pending(h1, h3), h1,
       std::unexpected(ReconcileRefusal::HeadEqualsPrevious)},
      {"pending other", AuditAnchor::pending(h1, h3), h2, std::unexpected(ReconcileRefusal::Mismatch)},
      {"pending malformed head", AuditAnchor::pending(bad, h3), h3, std::unexpected(ReconcileRefusal::Malformed)},
      {"pending same sequences", AuditAnchor::pending(head(3, 1), h3), h3,
       std::unexpected(ReconcileRefusal::Malformed)},
      {"pending backwards", AuditAnchor::pending(h3, h1), h1, std::unexpected(ReconcileRefusal::Malformed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reconcile_anchor(c.anchor, c.head), c.want);
  }
}

TEST(AuditAnchor, JsonRoundTripsAndRefusals) {
  const AuditAnchor committed = AuditAnchor::committed(head(4, 0xAB));
  const AuditAnchor pending = AuditAnchor::pending(head(4, 1), head(6, 2));
  for (const AuditAnchor& anchor : {committed, pending}) {
    const auto text = anchor.to_json().dump();
    EXPECT_EQ(AuditAnchor::from_json(nlohmann::json::parse(text)), anchor) << text;
  }
  EXPECT_TRUE(committed.to_json().dump().starts_with(R"({"state":"committed","sequence":4,"hash":[171,)"));
  EXPECT_TRUE(pending.to_json().dump().starts_with(R"({"state":"pending","previous":{"sequence":4,"hash":[1,)"));

  auto with = [](nlohmann::json j, auto edit) {
    edit(j);
    return j;
  };
  const nlohmann::json base = nlohmann::json::parse(committed.to_json().dump());
  const nlohmann::json refused[] = {
      with(base, [](auto& j) { j["state"] = "Committed"; }),
      with(base, [](auto& j) { j["extra"] = 1; }),
      with(base, [](auto& j) { j.erase("hash"); }),
      with(base, [](auto& j) { j["hash"].erase(0); }),
      with(base, [](auto& j) { j["hash"][0] = 256; }),
      with(base, [](auto& j) { j["sequence"] = -1; }),
      with(nlohmann::json::parse(pending.to_json().dump()), [](auto& j) { j["next"]["extra"] = 0; }),
  };
  for (const auto& j : refused) {
    SCOPED_TRACE(j.dump());
    EXPECT_FALSE(AuditAnchor::from_json(j).has_value());
  }
}

TEST(AuditHead, PositionalJsonForm) {
  const AuditHead h = head(9, 7);
  nlohmann::json positional = nlohmann::json::array({9, nlohmann::json::parse(h.to_json()["hash"].dump())});
  EXPECT_EQ(AuditHead::from_json(positional), h);
  EXPECT_EQ(AuditHead::from_json(nlohmann::json::parse(h.to_json().dump())), h);
}

TEST(AuditAnchorStoreFake, CompareAndStore) {
  fakes::AuditAnchorMemory store;
  const AuditAnchor first = AuditAnchor::committed(head(1, 1));
  const AuditAnchor second = AuditAnchor::pending(head(1, 1), head(2, 2));
  EXPECT_EQ(store.load().value(), std::optional<AuditAnchor>{});
  EXPECT_TRUE(store.compare_and_store(std::nullopt, first));
  EXPECT_EQ(store.compare_and_store(std::nullopt, second), std::unexpected(AuditAnchorError::Changed));
  EXPECT_TRUE(store.compare_and_store(first, second));
  EXPECT_EQ(store.load().value(), std::optional<AuditAnchor>{second});
}

TEST(PendingSignInReceipt, JsonForm) {
  const PendingSignInReceipt receipt{*Uuid::parse("6F1C1D3E-2B9A-4C41-8E57-0B8F5D2E9A10"), 3, 1700000000000};
  EXPECT_EQ(receipt.to_json().dump(),
            R"({"batchId":"6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10","sequence":3,"atMs":1700000000000})");
  EXPECT_EQ(PendingSignInReceipt::from_json(nlohmann::json::parse(receipt.to_json().dump())), receipt);
}

}  // namespace
}  // namespace talvorin::domain::audit
