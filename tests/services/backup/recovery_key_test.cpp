// The recovery key's keyring record and the step service over a real vault: the record's
// format and generations, the create / reveal / rotate steps with their two-group
// confirmation and activity events, and printing, which only a close of its step cancels.
#include <future>
#include <thread>

#include "tests/services/backup/backup_fixture.hpp"

namespace talvorin::services::backup::testing {
namespace {

using core::secret::SecretString;
using domain::backup::RecoveryKeyAction;

// The one answer for a step that is no longer current, whether it was confirmed, replaced by a
// newer one, closed, or opened before the vault was locked.
constexpr std::string_view kChanged = "The recovery step changed. Open backup settings again.";

// Two lowercase digits a byte, high half first, so 0x2f gives "2f". A 73-byte record therefore
// takes 146 characters in the keyring.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Adds direct access to the keyring record beside the key service, so a test can plant a record
// the service would not write, or see what a step really saved. The short helpers wrap the
// service's calls, and the authorizer counts how often it is asked.
class RecoveryKeyTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    // Each case starts without a saved key.
    const auto address = identity_->address({vault::SecurityItemKind::RecoveryKey, {}});
    // A fatal failure in SetUp keeps the test body from running, so no case goes on with the
    // fixture's key still saved.
    ASSERT_TRUE(keyring_->remove(address.service, address.account).has_value());
  }
  // An empty string stands for no record, which lets a test compare the stored state in one
  // expression.
  std::string stored_hex() {
    const auto address = identity_->address({vault::SecurityItemKind::RecoveryKey, {}});
    auto read = keyring_->read(address.service, address.account).value();
    return read ? std::string(read->view()) : std::string();
  }
  void store_hex(const std::string& text) {
    const auto address = identity_->address({vault::SecurityItemKind::RecoveryKey, {}});
    ASSERT_TRUE(keyring_->write(address.service, address.account, text).has_value());
  }
  // Passes no app lock secret; the authorizer below accepts that and refuses only a wrong one.
  Result<domain::backup::RecoveryKeyReveal> begin(RecoveryKeyAction action, RecoveryContext bound) {
    return keys_->begin(bound, {action, std::nullopt});
  }
  Status confirm(const RecoveryContext& bound, const std::string& id, std::string first, std::string second) {
    return keys_->confirm(bound, {id, SecretString(std::move(first)), SecretString(std::move(second))});
  }
  // The right answers to a reveal's challenge, or swapped.
  static std::pair<std::string, std::string> answers(const domain::backup::RecoveryKeyReveal& reveal,
                                                     bool swapped = false) {
    std::vector<std::string> groups;
    const std::string text(reveal.key.view());
    for (std::size_t at = 0; at < 13; ++at) groups.push_back(text.substr(at * 5, 4));
    auto [first, second] = reveal.confirmation_groups.value();
    if (swapped) std::swap(first, second);
    return {groups[first - 1], groups[second - 1]};
  }
  std::int64_t events(const std::string& kind) {
    return count("SELECT count(*) FROM audit_events WHERE kind='" + kind + "'");
  }
  // Counts each request before judging it, so refused ones are counted too. The returned function
  // holds a pointer to the fixture and must not outlive it.
  Authorizer allow() {
    return [this](std::optional<SecretString> secret) -> Status {
      ++authorizations_;
      if (secret && secret->view() != "right secret")
        return std::unexpected(WorkspaceError::validation("That app lock secret is not correct."));
      return {};
    };
  }
  int authorizations_ = 0;
};

// The record is 73 bytes: the version in byte 0, the 32-byte owner digest, the generation in 8
// bytes, then the key. Each bad record breaks one of these rules, and the good one then shows how
// saving depends on the generation already stored.
TEST_F(RecoveryKeyTest, TheKeyringRecordIsCheckedForFormatOwnerAndGeneration) {
  auto key = RecoveryKey::generate().value();
  const auto mine = identity_->owner_digest();
  auto foreign = mine;
  // One flipped bit is enough to make it another owner's digest while the record keeps its form.
  foreign[0] ^= 1;
  auto record = [&](const std::array<std::uint8_t, 32>& owner, std::uint64_t generation) {
    return encode_record(owner, generation, key);
  };
  const auto good = record(mine, 5);
  struct Case {
    const char* name;
    std::string text;
    RecoveryKeyStoreError error;
  };
  auto with_first = good;
  with_first[0] = 2;
  // The foreign record also has generation 0, which by itself would be Corrupt; the answer
  // DifferentAccount shows that the owner is checked first. The text that is not hex has the right
  // 146 characters, so its length cannot give it away.
  const Case cases[] = {
      {"72 bytes", hex(std::span(good).first(72)), RecoveryKeyStoreError::Corrupt},
      {"74 bytes", hex(good) + "00", RecoveryKeyStoreError::Corrupt},
      {"version 2", hex(with_first), RecoveryKeyStoreError::Corrupt},
      {"another owner's, generation 0", hex(record(foreign, 0)), RecoveryKeyStoreError::DifferentAccount},
      {"generation 0", hex(record(mine, 0)), RecoveryKeyStoreError::Corrupt},
      {"not hex", std::string(146, 'z'), RecoveryKeyStoreError::Corrupt},
  };
  auto store = context().store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_hex(c.text);
    EXPECT_EQ(store->load().error(), c.error);
  }
  store_hex(hex(good));
  EXPECT_EQ(store->load().value()->generation, 5u);
  // Generation 5 is stored. A replacement that expects 4 comes from a stale view, and a save
  // passing false with 0 meets an existing record; both are refused and the record stays as it
  // was. Expecting 5 succeeds and yields 6.
  EXPECT_EQ(store->save(key, true, 4).error(), RecoveryKeyStoreError::Changed);
  EXPECT_EQ(store->save(key, false, 0).error(), RecoveryKeyStoreError::Changed);
  EXPECT_EQ(stored_hex(), hex(good));
  EXPECT_EQ(store->save(key, true, 5).value(), 6u);
}

// Until the confirmation the new key exists only in the open step: nothing is in the keyring after
// the reveal, and a wrong answer leaves the step open for another try under the same id.
TEST_F(RecoveryKeyTest, AFirstKeyIsSavedOnlyAfterItsTwoGroupsAreConfirmed) {
  const auto bound = context(allow());
  EXPECT_FALSE(keys_->configured(bound).value());
  EXPECT_EQ(keys_->backup_key(bound).error().message(), "Set up a recovery key before backing up.");
  auto reveal = begin(RecoveryKeyAction::Create, bound).value();
  EXPECT_EQ(authorizations_, 0);  // creating asks nothing of the app lock
  EXPECT_EQ(reveal.id.size(), 36u);
  EXPECT_EQ(reveal.key.size(), 69u);
  const auto [first, second] = reveal.confirmation_groups.value();
  EXPECT_NE(first, second);
  EXPECT_TRUE(first >= 1 && first <= 13 && second >= 1 && second <= 13);
  EXPECT_EQ(stored_hex(), "");

  const auto [swapped_first, swapped_second] = answers(reveal, true);
  // Both groups are genuine but in the wrong order, so each must match its own position.
  auto wrong = confirm(bound, reveal.id, swapped_first, swapped_second);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Those groups do not match. Check the saved recovery key and try again.");
  const auto [right_first, right_second] = answers(reveal);
  auto lower = right_first;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  // Groups are compared with their case. One without letters looks the same in lower case, and
  // sending it would be a right answer that ends the step, so it is left out.
  if (lower != right_first) {
    EXPECT_FALSE(confirm(bound, reveal.id, lower, right_second).has_value());
  }
  ASSERT_TRUE(confirm(bound, reveal.id, right_first, right_second).has_value());
  EXPECT_TRUE(keys_->configured(bound).value());
  // In the hex text the version and owner take the first 33 bytes, or 66 characters; the next 16
  // are the generation, highest byte first, and a first key has generation 1.
  EXPECT_EQ(stored_hex().substr(66, 16), "0000000000000001");
  EXPECT_EQ(events("recovery_key_created"), 1);
  // A confirmed step is spent, so the same right answers do not save or record a second time.
  EXPECT_EQ(confirm(bound, reveal.id, right_first, right_second).error().message(), kChanged);
  EXPECT_EQ(begin(RecoveryKeyAction::Create, bound).error().message(),
            "Backups already have a recovery key. Reveal it or create a replacement.");
  // The saved key derives the backup key the shown text derives.
  auto shown = RecoveryKey::decode(reveal.key.clone()).value();
  EXPECT_TRUE(
      std::ranges::equal(keys_->backup_key(bound).value().first.bytes(), shown.derive_backup_key().value().bytes()));
}

// Follows one key through its life. The app lock is asked by the reveal with no key saved, the
// refused reveal, the accepted one and the rotation, which makes four; creating does not ask.
TEST_F(RecoveryKeyTest, RevealAndRotateAskTheAppLockAndRecordTheirEvents) {
  const auto bound = context(allow());
  EXPECT_EQ(begin(RecoveryKeyAction::Reveal, bound).error().message(),
            "Set up backups before revealing a recovery key.");
  auto created = begin(RecoveryKeyAction::Create, bound).value();
  const auto [a, b] = answers(created);
  ASSERT_TRUE(confirm(bound, created.id, a, b).has_value());

  auto refused = keys_->begin(bound, {RecoveryKeyAction::Reveal, SecretString::copy_of("wrong")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "That app lock secret is not correct.");
  EXPECT_EQ(events("recovery_key_revealed"), 0);

  auto revealed = keys_->begin(bound, {RecoveryKeyAction::Reveal, SecretString::copy_of("right secret")}).value();
  EXPECT_EQ(revealed.key.view(), created.key.view());
  // The key is already saved, so there is nothing to confirm, and the step serves only to show,
  // export or print it.
  EXPECT_FALSE(revealed.confirmation_groups.has_value());
  EXPECT_EQ(events("recovery_key_revealed"), 1);
  EXPECT_EQ(confirm(bound, revealed.id, "AAAA", "BBBB").error().message(), "This recovery key is already saved.");
  EXPECT_EQ(keys_->export_key(bound, revealed.id).value().first.view(), created.key.view());

  auto rotated = begin(RecoveryKeyAction::Rotate, bound).value();
  EXPECT_NE(rotated.key.view(), created.key.view());
  // The newer step replaced the revealed one.
  EXPECT_EQ(keys_->export_key(bound, revealed.id).error().message(), kChanged);
  // Closing goes by id: a stranger's id succeeds without effect, and the confirmation just after
  // proves that the rotation step is still open.
  ASSERT_TRUE(keys_->close_key(bound, vault::random_uuid_v4()).has_value());  // another id changes nothing
  const auto [c, d] = answers(rotated);
  ASSERT_TRUE(confirm(bound, rotated.id, c, d).has_value());
  // Rotation replaces the record under the next generation, 1 to 2, in place of starting again.
  EXPECT_EQ(stored_hex().substr(66, 16), "0000000000000002");
  EXPECT_EQ(events("recovery_key_rotated"), 1);
  EXPECT_EQ(authorizations_, 4);  // the refused reveal before any key was saved asked as well
}

// Reopening the same workspace does not bring the step back. The old context is refused even for a
// plain question, and a fresh context cannot confirm the old id, so both the context and the step
// end with the lock.
TEST_F(RecoveryKeyTest, AStepOpenedBeforeALockIsRefusedAfterIt) {
  const auto bound = context(allow());
  auto reveal = begin(RecoveryKeyAction::Create, bound).value();
  ASSERT_TRUE(vault_->lock().has_value());
  ASSERT_TRUE(open().has_value());
  const auto [a, b] = answers(reveal);
  EXPECT_EQ(confirm(bound, reveal.id, a, b).error().message(), kChanged);
  EXPECT_EQ(keys_->configured(bound).error().message(), kChanged);
  EXPECT_EQ(confirm(context(), reveal.id, a, b).error().message(), kChanged);
}

TEST_F(RecoveryKeyTest, ClosingTheStepCancelsItsPrintAndForgetsTheKey) {
  const auto bound = context(allow());
  auto reveal = begin(RecoveryKeyAction::Create, bound).value();
  std::promise<void> started;
  // Printing runs on a thread of its own because it blocks until the step is closed, and this
  // thread has to do the closing.
  auto printing = std::async(std::launch::async, [&] {
    return keys_->print_key(bound, reveal.id, [&](SecretString text, std::stop_token stop) -> Result<bool> {
      EXPECT_EQ(text.view(), reveal.key.view());
      started.set_value();
      std::mutex mutex;
      std::condition_variable_any stopped;
      std::unique_lock lock(mutex);
      // The predicate is never true, so only the stop request ends the wait. It stands for a print
      // dialog left open until it is cancelled.
      stopped.wait(lock, stop, [] { return false; });
      return false;
    });
  });
  // Waits until the print callback is running; otherwise the refusals below could be tried before
  // the step is busy.
  started.get_future().wait();
  EXPECT_EQ(begin(RecoveryKeyAction::Create, bound).error().message(), "Finish the current recovery-key step first.");
  EXPECT_EQ(confirm(bound, reveal.id, "AAAA", "BBBB").error().message(), "Finish the current recovery-key step first.");
  ASSERT_TRUE(keys_->close_key(bound, reveal.id).has_value());
  // The answer is the reverse of the callback's: false from the callback, nothing printed, comes
  // back as true, and the successful print below comes back as false.
  EXPECT_TRUE(printing.get().value());  // nothing was printed
  EXPECT_EQ(keys_->export_key(bound, reveal.id).error().message(), kChanged);
  // A print that reports the key printed answers so.
  auto next = begin(RecoveryKeyAction::Create, bound).value();
  EXPECT_FALSE(
      keys_->print_key(bound, next.id, [](SecretString, std::stop_token) -> Result<bool> { return true; }).value());
}

}  // namespace
}  // namespace talvorin::services::backup::testing
