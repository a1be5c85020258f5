/*
 * Decodes two page answers about updates: each reader opens the object with its own key list, then
 * takes the fields in turn, and TRY hands the first decode error back in place of a partly filled
 * input.
 */
#include "domain/update/update_inputs.hpp"

#include "core/base/try.hpp"

namespace talvorin::domain::update {

using nlohmann::json;

domain::Decoded<DismissUpdateInput> DismissUpdateInput::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(value, {{"version"}}));
  return DismissUpdateInput{TRY(reader.string("version"))};
}

domain::Decoded<AcknowledgeUpdateInstallInput> AcknowledgeUpdateInstallInput::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(value, {{"nonce"}, {"proceed"}}));
  AcknowledgeUpdateInstallInput input;
  input.nonce = TRY(reader.string("nonce"));
  input.proceed = TRY(reader.boolean("proceed"));
  return input;
}

}  // namespace talvorin::domain::update
