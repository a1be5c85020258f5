// The cache of the clinician's approved speech vocabulary the vault holds, built by
// `vocabulary::approved_vocabulary` (vocabulary/approved_vocabulary.hpp) and emptied whenever the rows it
// was built from may have changed. Thread-safe: one mutex of its own, a leaf lock; a lock left
// poisoned by a failed holder is used anyway.
#pragma once

#include <memory>
#include <mutex>

#include "domain/vocabulary/vocabulary_list.hpp"

namespace talvorin::vault {

class VocabularyCache {
 public:
  std::shared_ptr<const domain::vocabulary::ApprovedVocabulary> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::shared_ptr<const domain::vocabulary::ApprovedVocabulary> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  void clear() {
    std::shared_ptr<const domain::vocabulary::ApprovedVocabulary> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(value_);
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return value_ == nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const domain::vocabulary::ApprovedVocabulary> value_;
};

}  // namespace talvorin::vault
