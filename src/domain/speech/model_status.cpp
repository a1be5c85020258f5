/*
 * Turns the model status values into the JSON the page reads, and answers whether a capability is
 * ready. ModelStatus::to_json() is the outermost encoder and calls those of the capabilities, the
 * state and each model.
 */
#include "domain/speech/model_status.hpp"

namespace talvorin::domain::speech {

bool ModelCapabilities::has(ModelCapability capability) const {
  switch (capability) {
    case ModelCapability::Transcription:
      return transcription;
    case ModelCapability::MoodAnalysis:
      return mood_analysis;
    case ModelCapability::Summary:
      return summary;
    case ModelCapability::SearchAndLearning:
      return search_and_learning;
    case ModelCapability::VoiceRecognition:
      return voice_recognition;
  }
  // Reached only for a value outside the listed enumerators, which counts as not ready.
  return false;
}

nlohmann::ordered_json ModelCapabilities::to_json() const {
  nlohmann::ordered_json out;
  out["transcription"] = transcription;
  out["moodAnalysis"] = mood_analysis;
  out["summary"] = summary;
  out["searchAndLearning"] = search_and_learning;
  out["voiceRecognition"] = voice_recognition;
  return out;
}

nlohmann::ordered_json to_json(const ModelState& state) {
  nlohmann::ordered_json out;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        // `s` is a const reference, so T has to be the decayed type for these comparisons to
        // match.
        if constexpr (std::is_same_v<T, ModelChecking>) {
          out["kind"] = "checking";
        } else if constexpr (std::is_same_v<T, ModelUnsupported>) {
          out["kind"] = "unsupported";
          out["reason"] = s.reason;
        } else if constexpr (std::is_same_v<T, ModelDownloading> || std::is_same_v<T, ModelPaused>) {
          // Both alternatives have the same two byte counts and differ only in the tag.
          out["kind"] = std::is_same_v<T, ModelDownloading> ? "downloading" : "paused";
          out["bytesDownloaded"] = s.bytes_downloaded;
          out["totalBytes"] = s.total_bytes;
        } else if constexpr (std::is_same_v<T, ModelPreparing>) {
          out["kind"] = "preparing";
        } else if constexpr (std::is_same_v<T, ModelReady>) {
          out["kind"] = "ready";
        } else {
          // The last branch takes whatever is left, today ModelFailed. A new alternative needs its
          // own branch above, or it is encoded as failed if it happens to have these two fields
          // and does not compile if it lacks them.
          out["kind"] = "failed";
          out["message"] = s.message;
          out["retryable"] = s.retryable;
        }
      },
      state);
  return out;
}

nlohmann::ordered_json ModelInfo::to_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["name"] = name;
  out["repoId"] = repo_id;
  out["revision"] = revision;
  out["license"] = license;
  out["totalBytes"] = total_bytes;
  return out;
}

nlohmann::ordered_json ModelStatus::to_json() const {
  nlohmann::ordered_json out;
  out["capabilities"] = capabilities.to_json();
  // The qualifier is needed: inside this member, a plain to_json would find the member function
  // and hide the free one.
  out["state"] = speech::to_json(state);
  out["totalBytes"] = total_bytes;
  // Starting from an explicit array makes an empty model list come out as [] and not null.
  auto list = nlohmann::ordered_json::array();
  for (const auto& model : models) list.push_back(model.to_json());
  out["models"] = std::move(list);
  return out;
}

nlohmann::ordered_json PickedAudioInfo::to_json() const {
  nlohmann::ordered_json out;
  out["token"] = token;
  out["name"] = name;
  out["sizeBytes"] = size_bytes;
  out["durationSeconds"] = duration_seconds;
  return out;
}

}  // namespace talvorin::domain::speech
