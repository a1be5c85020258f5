/*
 * Decodes the request for a page of the activity log; `beforeSequence` stays text, so its digits
 * are not checked here.
 */
#include "domain/audit/audit_inputs.hpp"

#include "core/base/try.hpp"

namespace talvorin::domain::audit::activity_log {

using nlohmann::json;

domain::Decoded<ActivityLogInput> ActivityLogInput::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(value, {{"beforeSequence", true}}));
  return ActivityLogInput{TRY(reader.optional_string("beforeSequence"))};
}

}  // namespace talvorin::domain::audit::activity_log
