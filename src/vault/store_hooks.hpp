// The calls a store makes into a store above it, which it may not include: a client's deletion
// taking the assistant's briefs with it, a withdrawn voice recognition taking the stored voice.
// The lower store declares the hook, a type whose `Fn` is the call's signature; the higher store
// registers itself (see opening::install_store_hooks, run by every open); the vault holds one
// function per hook. A hook runs where the lower store's own call ran, inside its transaction.
//
// Thread safety: a leaf lock, held only while a slot is written or its function's reference copied.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::vault {

// The refusal of a store whose hook nobody registered: nothing is changed without it.
inline WorkspaceError missing_store_hook() { return WorkspaceError::internal("Vault opened without its store hooks."); }

class StoreHooks {
 public:
  template <class Hook>
  void set(typename Hook::Fn fn) {
    auto held = std::make_shared<const typename Hook::Fn>(std::move(fn));
    std::lock_guard lock(mutex_);
    slots_[key<Hook>()] = std::move(held);
  }

  // None until the store above registered it.
  template <class Hook>
  std::shared_ptr<const typename Hook::Fn> get() const {
    std::lock_guard lock(mutex_);
    const auto found = slots_.find(key<Hook>());
    if (found == slots_.end()) return nullptr;
    return std::static_pointer_cast<const typename Hook::Fn>(found->second);
  }

 private:
  // One address per hook type, the same in every translation unit.
  template <class Hook>
  static const void* key() {
    static constexpr char tag = 0;
    return &tag;
  }

  mutable std::mutex mutex_;
  std::unordered_map<const void*, std::shared_ptr<const void>> slots_;
};

}  // namespace talvorin::vault
