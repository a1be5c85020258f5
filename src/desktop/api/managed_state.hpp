// Managed state: one shared object per type, registered once by the application builder
// or the setup hook and handed to command handlers and framework callbacks.
// Thread-safe: registration and lookup may happen from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace talvorin::desktop::api {

class ManagedState {
 public:
  // Registers `value` for type T; false (and nothing changes) when T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered object of type T, or null when none is.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace talvorin::desktop::api
