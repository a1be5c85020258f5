// Writes a capability's preparation receipt into a models folder as a successful preparation on
// this computer would have: the current inputs and a worker report that passes the receipt's
// checks. The worker digest is recorded, never compared, so the tool's own program stands in
// when no scripted engine is named.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "ondevice/models/preparation_receipts.hpp"

namespace talvorin::e2e {

inline bool write_planted_receipt(const std::filesystem::path& folder, domain::speech::ModelCapability capability) {
  namespace receipts = talvorin::ondevice::models::receipts;
  const char* scripted = std::getenv("TALVORIN_TEST_ENGINE_WORKER");
  const std::filesystem::path worker =
      scripted != nullptr && *scripted != '\0' ? std::filesystem::path(scripted) : "/proc/self/exe";
  auto preparation = receipts::CapabilityPreparation::current(capability, worker);
  if (!preparation) return false;
  const std::string units(
      ondevice::worker_codec::wire_name(receipts::kPlatformComputeUnits, ondevice::worker_codec::kComputeUnits));
  receipts::PreparedCapability prepared;
  switch (preparation->inputs().index()) {
    case 0: {
      ondevice::worker_codec::LoadTimings timings;
      timings.compute_units = timings.encoder_compute_units = timings.live_encoder_compute_units = units;
      prepared = receipts::PreparedEngine{timings, 1};
      break;
    }
    case 1:
      prepared = ondevice::worker_codec::EmotionPreparation{1, 1, 1, units, "cpu"};
      break;
    case 2:
      prepared = receipts::SummaryWarmup{1, 1, 1, 1};
      break;
    case 3:
      prepared = receipts::SearchWarmup{1, 1, 1, 1, 1, 1};
      break;
    default:
      prepared = receipts::VoiceWarmup{1, 1, 1};
      break;
  }
  return preparation->write(folder, prepared).has_value();
}

}  // namespace talvorin::e2e
