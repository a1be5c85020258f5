// Where the vault keeps the copy of the activity log's head outside the database.
// Implementations must be callable from any thread; each call is one whole read or
// compare-and-store against the external record.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "domain/audit/audit.hpp"

namespace talvorin::domain::audit {

enum class AuditAnchorError {
  Unavailable,  // the store cannot be read or written
  Changed,      // the stored anchor is not the expected one, or did not read back as written
  Invalid,      // a stored or proposed anchor is malformed or belongs to another owner
};

std::string_view debug_name(AuditAnchorError error);

class AuditAnchorStore {
 public:
  virtual ~AuditAnchorStore() = default;

  // None when no anchor is stored.
  virtual std::expected<std::optional<AuditAnchor>, AuditAnchorError> load() = 0;
  // Stores `next` only if the stored anchor equals `expected` (none: nothing stored).
  virtual std::expected<void, AuditAnchorError> compare_and_store(const std::optional<AuditAnchor>& expected,
                                                                  const AuditAnchor& next) = 0;
};

}  // namespace talvorin::domain::audit
