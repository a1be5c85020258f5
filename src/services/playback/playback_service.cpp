/*
 * Answers media requests by presenting a recording as one WAV file and decoding the part asked
 * for. respond_with() admits the main window while the vault is open; answer() then resolves the
 * session, works out the WAV size and range, and either slices the header or runs a decoder.
 * PlaybackCache holds one session's media and one decoder, so consecutive ranges can carry on
 * without reopening the recording. A request reads the cache generation before its slow work and
 * passes it back when storing; clear() raises the number, so results begun before it are not kept.
 */
#include "services/playback/playback_service.hpp"

#include "core/audio/seek_index.hpp"
#include "core/audio/wav_view.hpp"
#include "domain/identifier.hpp"

#include <algorithm>
#include <cctype>
#include <variant>

namespace talvorin::services::playback {
namespace {

using desktop::api::SchemeRequest;
using desktop::api::SchemeResponse;
namespace ap = core::audio::playback;

constexpr std::string_view kPrefix = "talvorin-media://";
constexpr std::string_view kPageOrigin = "talvorin://localhost";

// Tab is the one control character allowed; CR and LF are caught, which would otherwise break a
// header line.
bool has_control(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
  }
  return false;
}

SchemeResponse response(int status, std::string body = {}) {
  SchemeResponse out;
  out.status = status;
  out.content_type = "audio/wav";
  out.headers = {{"Cache-Control", "no-store"},
                 {"Accept-Ranges", "bytes"},
                 {"X-Content-Type-Options", "nosniff"},
                 // The page's own origin differs from this scheme's; only it may read the answers.
                 {"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                 {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"}};
  out.body = std::move(body);
  return out;
}

// A value with control characters replaces the whole response by a bare 500, dropping body and
// earlier headers. Callers that add more headers must look at the status first, as range_response
// does.
void set_header(SchemeResponse& out, std::string name, std::string value) {
  if (has_control(value)) {
    out = response(500);
    return;
  }
  out.headers.emplace_back(std::move(name), std::move(value));
}

SchemeResponse range_response(std::uint64_t first, std::uint64_t last, std::uint64_t total, std::string body) {
  SchemeResponse out = response(206, std::move(body));
  set_header(out, "Content-Range",
             "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
  // Both ends of the range are inclusive, hence the added one: bytes 0 to 99 make a length of 100.
  if (out.status == 206) set_header(out, "Content-Length", std::to_string(last - first + 1));
  return out;
}

// The session key of talvorin-media://session/<id>, or none (404).
std::optional<std::string> session_key(std::string_view uri) {
  if (!uri.starts_with(kPrefix) || uri.find('?') != std::string_view::npos) return std::nullopt;
  uri.remove_prefix(kPrefix.size());
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = uri.substr(0, slash);
  // A port after the host is ignored, so "session:80" counts as "session".
  if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host != "session") return std::nullopt;
  // Everything after the first slash must be the ID, so a further path segment ends up in the text
  // being validated.
  const std::string_view id = uri.substr(slash + 1);
  if (!domain::validate_uuid_id(id, "Session ID")) return std::nullopt;
  return std::string(id);
}

// Returns the first header whose name matches without regard to case. The view points into the
// request and must not outlive it.
std::optional<std::string_view> header(const SchemeRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

// The session's media and validated offsets, from the cache or the vault; else a status.
std::variant<PlaybackCache::Media, int> playback_media(vault::Vault& vault, PlaybackCache& cache,
                                                       const std::string& key) {
  if (auto cached = cache.media_for(key)) return *cached;
  // Read before the vault is queried: if clear() runs during the load, keep_media sees a different
  // number and does not store the result. This request still uses what it loaded.
  const std::uint64_t generation = cache.generation();
  auto media = vault::recording::media::playback_media(vault, key);
  if (!media) return 404;
  auto offsets = core::audio::index::validated_offsets(media->seek_index, media->byte_len);
  if (!offsets) return 422;
  PlaybackCache::Media found{key, std::make_shared<const vault::recording::media::PlaybackMedia>(std::move(*media)),
                             std::make_shared<const std::vector<std::uint32_t>>(std::move(*offsets))};
  cache.keep_media(found, generation);
  return found;
}

// Decides whether a cached decoder can serve first_frame by going forward. It must belong to the
// same session, media and revision, the frame must not lie behind it, and the target must fall in
// the decoder's current block of 65,536 frames, counted with the encoder delay. With a delay of
// 1,000 and position 70,000, p is 69,000 and the block ends at 131,072, so frames 69,000 to
// 130,071 continue and others reopen.
bool can_continue(const PlaybackCache::Decoder& d, const std::string& key,
                  const vault::recording::media::PlaybackMedia& media, std::uint64_t first_frame) {
  const std::uint64_t delay = media.encoder_delay_frames;
  const std::uint64_t position = d.pcm.position();
  const std::uint64_t p = position > delay ? position - delay : 0;
  constexpr std::uint64_t kBlock = 65'536;
  return d.key == key && d.media_id == media.media_id && d.revision == media.revision && first_frame >= p &&
         first_frame + delay < ((p + delay) / kBlock) * kBlock + kBlock;
}

// Uses the seek offsets to find a byte position for the frame, opens the media from there, and
// tells the decoder which frame that position stands for. Both halves of the origin must stay
// together, or the decoder would count frames from the wrong place.
Result<PlaybackCache::Decoder> open_decoder(const std::shared_ptr<vault::Vault>& vault, const PlaybackCache::Media& m,
                                            const std::string& key, std::uint64_t first_frame) {
  const auto origin = TRY(ap::seek_origin_validated(*m.offsets, first_frame, m.media->encoder_delay_frames));
  auto reader = TRY(vault::recording::media::open_media_reader(vault, m.media->media_id));
  auto window = TRY(vault::recording::media::OffsetMediaReader::create(std::move(reader), origin.byte_offset));
  auto pcm = TRY(
      ap::NativePcm::open_at_canonical(std::make_unique<vault::recording::media::OffsetMediaReader>(std::move(window)),
                                       m.media->encoder_delay_frames, origin.origin_frame));
  return PlaybackCache::Decoder{key, m.media->media_id, m.media->revision, std::move(pcm)};
}

SchemeResponse answer(const SchemeRequest& request, PlaybackCache& cache, const std::shared_ptr<vault::Vault>& vault) {
  if (request.method != "GET" && request.method != "HEAD") return response(405);
  const auto key = session_key(request.uri);
  if (!key) return response(404);
  auto found = playback_media(*vault, cache, *key);
  if (const int* status = std::get_if<int>(&found)) return response(*status);
  const auto& m = std::get<PlaybackCache::Media>(found);
  const auto header_bytes = ap::wav_header(m.media->sample_rate, m.media->pcm_frames);
  if (!header_bytes) return response(422);
  // Two bytes per frame follow the header, so the size is known without decoding.
  const std::uint64_t total = ap::kWavHeaderBytes + 2 * m.media->pcm_frames;
  if (request.method == "HEAD") {
    SchemeResponse out = response(200);
    set_header(out, "Content-Length", std::to_string(total));
    return out;
  }
  const auto range_header = header(request, "Range");
  if (range_header && has_control(*range_header)) return response(416);
  const auto range = ap::byte_range(range_header, total);
  if (!range) {
    SchemeResponse out = response(416);
    set_header(out, "Content-Range", "bytes */" + std::to_string(total));
    return out;
  }
  const auto [first, last] = *range;
  // A range that ends inside the header is cut from the generated bytes, and no decoder is taken
  // or opened.
  if (last < ap::kWavHeaderBytes) {
    return range_response(first, last, total,
                          std::string(header_bytes->begin() + static_cast<std::ptrdiff_t>(first),
                                      header_bytes->begin() + static_cast<std::ptrdiff_t>(last) + 1));
  }
  // Read before the decoder is taken, so a clear() at any point from here on keeps it from being
  // put back.
  const std::uint64_t generation = cache.generation();
  auto decoder = cache.take_decoder();
  // Converts the byte offset to a frame, rounding down: five bytes past the header gives frame 2.
  // A range that starts inside the header is raised to its end and gives frame 0.
  const std::uint64_t first_frame = (std::max<std::uint64_t>(first, ap::kWavHeaderBytes) - ap::kWavHeaderBytes) / 2;
  if (!decoder || !can_continue(*decoder, *key, *m.media, first_frame)) {
    // Frees the unsuitable decoder before another one is opened.
    decoder.reset();
    auto opened = open_decoder(vault, m, *key, first_frame);
    if (!opened) return response(422);
    decoder.emplace(std::move(*opened));
  }
  auto bytes = decoder->pcm.wav_range(m.media->sample_rate, m.media->pcm_frames, first, last);
  // A decoder that failed is not returned to the cache, so the next request opens a new one.
  if (!bytes) return response(422);
  cache.return_decoder(std::move(*decoder), generation);
  return range_response(first, last, total, std::string(bytes->begin(), bytes->end()));
}

}  // namespace

// Both locks are held while the number changes, so neither storing method can pass its generation
// check and then write after the reset. Code that ever needs both must take them in this order,
// decoder first, to avoid a deadlock.
void PlaybackCache::clear() {
  core::base::MutexLock decoder_lock(decoder_mutex_);
  core::base::MutexLock media_lock(media_mutex_);
  generation_.fetch_add(1);
  decoder_.reset();
  media_.reset();
}

std::optional<PlaybackCache::Media> PlaybackCache::media_for(std::string_view key) {
  core::base::MutexLock lock(media_mutex_);
  if (media_ && media_->key == key) return *media_;
  return std::nullopt;
}

void PlaybackCache::keep_media(Media media, std::uint64_t generation) {
  core::base::MutexLock lock(media_mutex_);
  if (generation_.load() == generation) media_ = std::move(media);
}

// Moves the decoder out and leaves the slot empty, so two requests cannot use one decoder at once.
// A second request meanwhile finds nothing and opens its own; the last one returned stays.
std::optional<PlaybackCache::Decoder> PlaybackCache::take_decoder() {
  core::base::MutexLock lock(decoder_mutex_);
  return std::exchange(decoder_, std::nullopt);
}

void PlaybackCache::return_decoder(Decoder decoder, std::uint64_t generation) {
  core::base::MutexLock lock(decoder_mutex_);
  if (generation_.load() == generation) decoder_ = std::move(decoder);
}

SchemeResponse respond_with(std::string_view window_label, const SchemeRequest& request, PlaybackCache& cache,
                            const std::shared_ptr<vault::Vault>& vault) {
  if (window_label != "main" || !vault) return response(403);
  // Held until the answer is made, so a lock waits for a running media request.
  auto access = vault->try_access();
  if (!access) return response(403);
  return answer(request, cache, vault);
}

}  // namespace talvorin::services::playback
