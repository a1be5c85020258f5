// The main-window gate in front of every workspace command.
#include "security/workspace_gate/workspace_gate.hpp"

#include "tests/vault/vault_fixture.hpp"

namespace talvorin::security::workspace_gate {
namespace {

using vault::testing::VaultTest;

// Adds nothing of its own; vault_ and open() come from the shared vault fixture.
class WorkspaceGateTest : public VaultTest {};

TEST_F(WorkspaceGateTest, OnlyTheMainWindowGetsAShareOfTheGate) {
  desktop::api::ManagedState state;
  // The label must match exactly: another case, a trailing space and an empty label are all
  // refused.
  for (const char* label : {"splash", "Main", "main ", ""}) {
    SCOPED_TRACE(label);
    auto refused = require_workspace_window(label, state);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow,
                                              "Workspace commands are only available from the main window."));
  }
  // The window is accepted here, but no vault is managed yet; the message differs from that of a
  // managed vault that is locked.
  EXPECT_EQ(require_workspace_window("main", state).error(),
            WorkspaceError::vault_locked("Open the workspace before continuing."));
  ASSERT_TRUE(state.manage(vault_));
  EXPECT_EQ(require_workspace_window("main", state).error(), WorkspaceError::vault_locked("The workspace is locked."));
  open();
  EXPECT_EQ(require_workspace_window("splash", state).error().code(), WorkspaceErrorCode::UnauthorizedWindow);
  auto access = require_workspace_window("main", state);
  ASSERT_TRUE(access.has_value());
  // A copy is a second holder of the same share, not a second request to the gate.
  auto second_holder = *access;
  // The share keeps the vault from being taken for a transition until every holder lets go.
  std::optional<vault::Vault::WriteGuard> writer;
  // The callback does not run yet. It moves the guard into writer, so the access lasts beyond the
  // callback once granted.
  vault_->exclusive_access([&](vault::Vault::WriteGuard guard) { writer.emplace(std::move(guard)); });
  EXPECT_FALSE(writer.has_value());
  // A waiting writer already turns new requests away, while the existing holders keep their share.
  EXPECT_EQ(require_workspace_window("main", state).error().message(), "The workspace is locked.");
  access->reset();
  EXPECT_FALSE(writer.has_value());
  second_holder.reset();
  EXPECT_TRUE(writer.has_value());
}

}  // namespace
}  // namespace talvorin::security::workspace_gate
