// Session audio for the page: the `talvorin-media` scheme answers
// talvorin-media://session/<session id> with the WAV view of the stored audio, in byte ranges of
// at most 1 MiB. `PlaybackCache` keeps the last session's media description and one open
// decoder between requests, so continuous playback decodes each range only once; the vault
// clears it whenever the workspace opens, locks, closes or changes.
//
// Thread-safe. Requests may overlap; a decoder taken out of the cache belongs to one request.
// Each slot is guarded by the mutex before it (GUARDED_BY, checked by clang's build). Lock
// order: the decoder slot before the media slot (only `clear` takes both).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/thread_annotations.hpp"
#include "desktop/api/uri_scheme.hpp"
#include "core/audio/native_pcm.hpp"
#include "vault/playback_cache.hpp"
#include "vault/recording/media.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::playback {

class PlaybackCache final : public vault::PlaybackCache {
 public:
  struct Media {
    std::string key;
    std::shared_ptr<const vault::recording::media::PlaybackMedia> media;
    std::shared_ptr<const std::vector<std::uint32_t>> offsets;
  };
  struct Decoder {
    std::string key;
    std::string media_id;
    std::int64_t revision = 0;
    core::audio::playback::NativePcm pcm;
  };

  void clear() override;

  std::uint64_t generation() const { return generation_.load(); }
  std::optional<Media> media_for(std::string_view key);
  void keep_media(Media media, std::uint64_t generation);
  std::optional<Decoder> take_decoder();
  void return_decoder(Decoder decoder, std::uint64_t generation);

 private:
  core::base::Mutex decoder_mutex_ ACQUIRED_BEFORE(media_mutex_);
  std::optional<Decoder> decoder_ GUARDED_BY(decoder_mutex_);
  core::base::Mutex media_mutex_;
  std::optional<Media> media_ GUARDED_BY(media_mutex_);
  // Moved on by each clear: a request that began before it keeps nothing in the cache.
  std::atomic<std::uint64_t> generation_{0};
};

// Answers one request of the window `window_label`; never fails, always one response.
desktop::api::SchemeResponse respond_with(std::string_view window_label, const desktop::api::SchemeRequest& request,
                                          PlaybackCache& cache, const std::shared_ptr<vault::Vault>& vault);

}  // namespace talvorin::services::playback
