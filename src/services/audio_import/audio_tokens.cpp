/*
 * Swaps a probed audio file for a random token and hands the probe back once. issue() stores the
 * probe with a clock reading, and redeem() takes it out again and judges its age, both on one map
 * under the mutex.
 */
#include "services/audio_import/audio_tokens.hpp"

#include "vault/time_text.hpp"

namespace talvorin::services::audio_import {

nlohmann::ordered_json PickedAudioInfo::to_json() const {
  return {{"token", token}, {"name", name}, {"sizeBytes", size_bytes}, {"durationSeconds", duration_seconds}};
}

AudioTokenManager::AudioTokenManager(Clock clock) : clock_(std::move(clock)) {}

PickedAudioInfo AudioTokenManager::issue(core::audio::probe::ProbedAudio probed) {
  PickedAudioInfo info{vault::random_uuid_v4(), probed.display_name, probed.identity.size, probed.duration_seconds};
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Expired entries are swept only when a new token is issued, so outstanding() can count some
  // that are past their lifetime.
  std::erase_if(entries_, [&](const auto& entry) { return expired(entry.second, now); });
  entries_.emplace(info.token, Picked{std::move(probed), now});
  return info;
}

Result<core::audio::probe::ProbedAudio> AudioTokenManager::redeem(const std::string& token) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(token);
  if (found == entries_.end()) return std::unexpected(WorkspaceError::validation(kSelectionExpired));
  // Taken out before its age is judged, so a late token is forgotten too; at exactly 1,800 s it is
  // still accepted.
  Picked picked = std::move(found->second);
  entries_.erase(found);
  if (expired(picked, now)) return std::unexpected(WorkspaceError::validation(kSelectionExpired));
  return std::move(picked.probed);
}

void AudioTokenManager::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t AudioTokenManager::outstanding() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace talvorin::services::audio_import
