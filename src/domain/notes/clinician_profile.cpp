/*
 * Turns a name and role into ordered JSON and reads them back from text, giving an error value
 * when the text does not parse.
 */
#include "domain/notes/clinician_profile.hpp"

#include "core/base/try.hpp"

namespace talvorin::domain::notes {

nlohmann::ordered_json ClinicianProfile::to_json() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["role"] = role;
  return out;
}

domain::Decoded<ClinicianProfile> ClinicianProfile::from_stored_text(std::string_view text) {
  using nlohmann::json;
  // Without exceptions a parse failure comes back as a discarded value, so it must be tested
  // before the reader opens it.
  const json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(domain::DecodeError("expected a profile object"));
  const auto reader = TRY(domain::FieldReader::open(value, {{"name"}, {"role"}}, domain::UnknownKeys::Ignore));
  std::string name = TRY(reader.string("name"));
  std::string role = TRY(reader.string("role"));
  return ClinicianProfile{std::move(name), std::move(role)};
}

}  // namespace talvorin::domain::notes
