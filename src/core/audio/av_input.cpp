/*
 * Lets FFmpeg read a file descriptor through custom read and seek callbacks, picks one audio
 * stream and decodes it to mono floats. open() prepares the container; the codec context is
 * created when decoded_format() or decode_mono() first needs it. Both advance one shared read
 * position and nothing here rewinds it, so decode_mono() covers the whole track only while its
 * packets are still unread. Read errors are remembered in the I/O state, which lets a failing file
 * be told apart from an unknown format.
 */
#include "core/audio/av_input.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <limits>
#include <vector>

namespace talvorin::core::audio::av {
// Outside the anonymous namespace: the reader state below holds one.
struct AvInputIo {
  // Borrowed: nothing here closes it, so it must stay open as long as the AvInput reads.
  int fd = -1;
  std::int64_t position = 0;
  // The caller's figure, used to answer size queries and seeks from the end; reads stop where
  // pread() does, not here.
  std::int64_t size = 0;
  // Set by a failed pread() and not cleared again.
  bool failed = false;
};

namespace {

constexpr int kReadAhead = 65536;
// Counts packets of all streams, so interleaved video or data packets use up the allowance too.
constexpr int kFormatPackets = 64;

WorkspaceError unreadable() { return WorkspaceError::audio_unreadable(); }

// FFmpeg's read callback. A short read is fine, but the end must be reported as AVERROR_EOF, since
// 0 is not a valid answer. The position moves by the bytes actually read and stays put on error.
int read_file(void* opaque, std::uint8_t* buffer, int size) {
  auto* io = static_cast<AvInputIo*>(opaque);
  const ssize_t got = ::pread(io->fd, buffer, static_cast<std::size_t>(size), io->position);
  if (got < 0) {
    io->failed = true;
    return AVERROR(EIO);
  }
  if (got == 0) return AVERROR_EOF;
  io->position += got;
  return static_cast<int>(got);
}

// FFmpeg's seek callback, which also answers size queries without moving. No system call is made:
// the new position takes effect at the next pread(), and one past the end simply reads as end of
// file.
std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  auto* io = static_cast<AvInputIo*>(opaque);
  if (whence & AVSEEK_SIZE) return io->size;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = io->position;
      break;
    case SEEK_END:
      base = io->size;
      break;
    default:
      return -1;
  }
  // The subtraction tests for overflow before the sum is formed, as signed overflow is undefined.
  // With a size of 1,000, an offset of -128 from the end gives 872, while -1,001 is refused and
  // leaves the position alone.
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0) return -1;
  io->position = base + offset;
  return io->position;
}

// Works in double because a 32-bit integer does not fit a float exactly. An unsigned 8-bit 192
// becomes (192 - 128) / 128 = 0.5.
template <class T>
float scaled(T value, double scale, double offset = 0.0) {
  return static_cast<float>((static_cast<double>(value) - offset) * scale);
}

// Sample `i` of channel `c`, whatever the decoder's sample format.
float sample_at(const AVFrame& frame, int channels, int c, int i) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  // Planar audio has one array per channel, packed audio one interleaved array: in stereo, sample
  // 3 of channel 1 sits at 3 * 2 + 1 = 7. extended_data is needed because data holds just eight
  // pointers, too few for planar audio with more channels.
  const std::uint8_t* data = planar ? frame.extended_data[c] : frame.extended_data[0];
  const std::size_t at =
      planar ? static_cast<std::size_t>(i)
             : static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c);
  // Mapping to the packed name lets one case serve both the planar and the packed variant.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      return scaled(data[at], 1.0 / 128.0, 128.0);
    case AV_SAMPLE_FMT_S16:
      return scaled(reinterpret_cast<const std::int16_t*>(data)[at], 1.0 / 32768.0);
    case AV_SAMPLE_FMT_S32:
      return scaled(reinterpret_cast<const std::int32_t*>(data)[at], 1.0 / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
      return scaled(reinterpret_cast<const std::int64_t*>(data)[at], 1.0 / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(data)[at];
    case AV_SAMPLE_FMT_DBL:
      return static_cast<float>(reinterpret_cast<const double*>(data)[at]);
    default:
      // No error can be returned from here, so NaN stands in for one: the finite check in
      // decode_mono() turns it into a failure.
      return std::numeric_limits<float>::quiet_NaN();
  }
}

// When true, decode_mono() neither cuts its output to the declared duration nor checks against it.
// AAC in an MP4 container carries its configuration as extradata; AAC without any is treated as
// raw ADTS.
bool declares_no_length(AVCodecID codec, const AVCodecParameters& parameters) {
  // MPEG audio and raw ADTS only estimate their length from the bit rate.
  if (codec == AV_CODEC_ID_MP1 || codec == AV_CODEC_ID_MP2 || codec == AV_CODEC_ID_MP3) return true;
  return codec == AV_CODEC_ID_AAC && parameters.extradata_size == 0;
}

}  // namespace

WorkspaceError unsupported_format() {
  return WorkspaceError(WorkspaceErrorCode::AudioUnsupported, "Choose a WAV, MP3, M4A, FLAC, AIFF or OGG file.");
}
WorkspaceError too_large() {
  return WorkspaceError(WorkspaceErrorCode::AudioTooLarge, "Choose a file smaller than 2 GB.");
}

struct AvInput::State {
  // The I/O context keeps this member's address, so it must not move. State lives behind a
  // unique_ptr, which lets an AvInput be moved freely.
  AvInputIo io;
  AVIOContext* pb = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  const AVCodec* decoder = nullptr;
  // open() hands out no AvInput while this is -1, so the other methods index the streams without
  // checking.
  int stream = -1;

  // Also cleans up after a half-finished open(), as these calls accept null pointers. The
  // container goes before the I/O context it reads through. The buffer is freed through pb because
  // FFmpeg may have replaced the one allocated in open().
  ~State() {
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (pb != nullptr) av_freep(&pb->buffer);
    avio_context_free(&pb);
  }

  Status open_decoder() {
    if (codec != nullptr) return {};
    // open() accepts a track that has no decoder, so its name and declared length can still be
    // asked for; the lack becomes an error here.
    if (decoder == nullptr) return std::unexpected(unreadable());
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr || avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) < 0) {
      return std::unexpected(unreadable());
    }
    // Packets keep the stream's time base, and the decoder needs it to interpret their timestamps.
    codec->pkt_timebase = format->streams[stream]->time_base;
    if (avcodec_open2(codec, decoder, nullptr) < 0) return std::unexpected(unreadable());
    return {};
  }
};

AvInput::AvInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
AvInput::AvInput(AvInput&&) noexcept = default;
AvInput& AvInput::operator=(AvInput&&) noexcept = default;
AvInput::~AvInput() = default;

Result<AvInput> AvInput::open(int fd, std::uint64_t size, const std::string& hint) {
  auto state = std::make_unique<State>();
  state->io = AvInputIo{fd, 0, static_cast<std::int64_t>(size), false};
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadAhead));
  if (buffer == nullptr) return std::unexpected(unreadable());
  // On success the context takes over the buffer and ~State() frees it; only a failed allocation
  // leaves it to be freed here. The zero and the missing write callback make the context
  // read-only.
  state->pb = avio_alloc_context(buffer, kReadAhead, 0, &state->io, read_file, nullptr, seek_file);
  if (state->pb == nullptr) {
    av_free(buffer);
    return std::unexpected(unreadable());
  }
  state->format = avformat_alloc_context();
  if (state->format == nullptr) return std::unexpected(unreadable());
  state->format->pb = state->pb;
  // Tells FFmpeg that pb belongs to the caller, so closing the container leaves it for ~State().
  state->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The name only lends the probe its extension.
  const std::string name = hint.empty() ? std::string("audio") : "audio." + hint;
  if (avformat_open_input(&state->format, name.c_str(), nullptr, nullptr) < 0) {
    // avformat_open_input frees the context on failure.
    return std::unexpected(state->io.failed ? unreadable() : unsupported_format());
  }
  // An error alone is tolerated, since the streams found so far may still decode; combined with a
  // failed read it is final.
  if (avformat_find_stream_info(state->format, nullptr) < 0 && state->io.failed) {
    return std::unexpected(unreadable());
  }
  // The first audio stream with a known codec id wins, even if no decoder exists for it; later
  // tracks are not tried.
  for (unsigned i = 0; i < state->format->nb_streams; ++i) {
    const AVCodecParameters* p = state->format->streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE) {
      state->stream = static_cast<int>(i);
      state->decoder = avcodec_find_decoder(p->codec_id);
      break;
    }
  }
  if (state->stream < 0) return std::unexpected(unreadable());
  return AvInput(std::move(state));
}

std::string AvInput::codec_name() const { return state_->decoder != nullptr ? state_->decoder->name : "unknown"; }

// Prefers the track's own duration, counted in its time base (441,000 at 1/44,100 is 10 s), and
// falls back to the container's, counted in microseconds.
std::optional<double> AvInput::declared_seconds() const {
  const AVStream* st = state_->format->streams[state_->stream];
  std::optional<double> seconds;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den != 0) {
    seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
  } else if (state_->format->duration != AV_NOPTS_VALUE && state_->format->duration > 0) {
    seconds = static_cast<double>(state_->format->duration) / AV_TIME_BASE;
  }
  const AVCodecParameters& p = *st->codecpar;
  const bool mpeg = p.codec_id == AV_CODEC_ID_MP1 || p.codec_id == AV_CODEC_ID_MP2 || p.codec_id == AV_CODEC_ID_MP3;
  if (seconds && mpeg && p.sample_rate > 0) {
    // MPEG audio declares whole coded frames: the coder's priming (the stream's start time) and
    // its end padding, at most two frames, are not audio.
    const double priming = st->start_time != AV_NOPTS_VALUE && st->start_time > 0
                               ? static_cast<double>(st->start_time) * av_q2d(st->time_base)
                               : 0.0;
    // For 10 s at 44,100 Hz with a start time of 1,105 samples, this takes off 0.025 s and 2,304 /
    // 44,100 = 0.052 s, leaving about 9.923 s.
    seconds = *seconds - priming - 2.0 * 1152.0 / p.sample_rate;
  }
  return seconds;
}

// Decodes up to the first usable frame instead of trusting the header, whose rate can differ from
// the decoder's output, as with HE-AAC. Reaching the end of the file first counts as failure.
Result<DecodedFormat> AvInput::decoded_format() {
  State& s = *state_;
  TRY_VOID(s.open_decoder());
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::optional<DecodedFormat> found;
  // Failures set this flag instead of returning, so packet and frame are freed below on each way
  // out of the loops.
  bool failed = packet == nullptr || frame == nullptr;
  for (int read = 0; !failed && !found && read < kFormatPackets; ++read) {
    if (av_read_frame(s.format, packet) < 0) {
      failed = true;
      break;
    }
    if (packet->stream_index == s.stream) {
      if (avcodec_send_packet(s.codec, packet) < 0) failed = true;
      while (!failed && !found) {
        const int rc = avcodec_receive_frame(s.codec, frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
          failed = true;
          break;
        }
        if (frame->ch_layout.nb_channels > 0 && frame->sample_rate > 0 && frame->nb_samples > 0) {
          found = DecodedFormat{static_cast<std::uint32_t>(frame->sample_rate),
                                static_cast<std::uint32_t>(frame->ch_layout.nb_channels)};
        }
        av_frame_unref(frame);
      }
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  if (!found) return std::unexpected(unreadable());
  return *found;
}

// Polls `until` before each packet read, sends the track's packets to the decoder and passes the
// frames through take(), then flushes the decoder and checks the length. An error from `until` or
// the sink ends the decode and is returned.
Result<std::uint64_t> AvInput::decode_mono(const Until& until, const MonoSink& sink) {
  State& s = *state_;
  TRY_VOID(s.open_decoder());
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  if (!packet || !frame) return std::unexpected(unreadable());
  std::vector<float> mono;
  const AVStream* st = s.format->streams[s.stream];
  const AVCodecParameters& p = *st->codecpar;
  const bool declared_length = !declares_no_length(p.codec_id, p) && st->duration != AV_NOPTS_VALUE &&
                               st->duration > 0 && st->time_base.den != 0;
  // Frames the container declares, once the rate is known; decoding past them would keep the
  // coder's padding.
  std::optional<std::uint64_t> declared;
  std::uint32_t rate = 0;
  AVChannelLayout layout{};
  std::uint64_t decoded = 0;

  auto take = [&](const AVFrame& f) -> Status {
    if (f.nb_samples <= 0) return {};
    if (f.sample_rate <= 0 || f.ch_layout.nb_channels <= 0) return std::unexpected(unreadable());
    // A rate of 0 means no frame has been accepted yet, as non-positive rates are refused above.
    // The first frame sets the rate and layout that later ones must match.
    if (rate == 0) {
      rate = static_cast<std::uint32_t>(f.sample_rate);
      if (av_channel_layout_copy(&layout, &f.ch_layout) < 0) return std::unexpected(unreadable());
    } else if (static_cast<std::uint32_t>(f.sample_rate) != rate ||
               av_channel_layout_compare(&layout, &f.ch_layout) != 0) {
      return std::unexpected(unreadable());
    }
    // Converts the duration to frames at the decoder's rate: 10,000 units of 1/1,000 s at 44,100
    // Hz are 441,000 frames.
    if (declared_length && !declared) {
      declared =
          static_cast<std::uint64_t>(av_rescale_q(st->duration, st->time_base, AVRational{1, static_cast<int>(rate)}));
    }
    const int channels = f.ch_layout.nb_channels;
    const float scale = 1.0f / static_cast<float>(channels);
    int frames = f.nb_samples;
    // The inner min keeps the unsigned subtraction from wrapping. With 441,000 declared and
    // 440,320 decoded, a frame of 1,024 is cut to 680, and frames after it to 0.
    if (declared) frames = static_cast<int>(std::min<std::uint64_t>(frames, *declared - std::min(*declared, decoded)));
    if (frames == 0) return {};
    mono.resize(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
      // Negative zero is the true neutral start: adding -0.0 to +0.0 would give +0.0 and lose the
      // sign.
      float sum = -0.0f;
      for (int c = 0; c < channels; ++c) {
        const float v = sample_at(f, channels, c, i);
        if (!std::isfinite(v)) return std::unexpected(unreadable());
        sum += v;
      }
      mono[static_cast<std::size_t>(i)] = sum * scale;
    }
    decoded += static_cast<std::uint64_t>(frames);
    // The buffer is reused for the next frame, so the sink must copy what it wants to keep.
    return sink(rate, mono);
  };
  // One packet may yield no frame or several. EAGAIN asks for more input, and AVERROR_EOF follows
  // once the flush is complete; both are normal ends.
  auto drain = [&]() -> Status {
    while (true) {
      const int rc = avcodec_receive_frame(s.codec, frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return std::unexpected(unreadable());
      auto taken = take(*frame);
      av_frame_unref(frame.get());
      if (!taken) return taken;
    }
  };

  // Runs as a lambda so that early returns end up in `outcome` and the channel layout is still
  // released below.
  Status outcome = [&]() -> Status {
    while (true) {
      TRY_VOID(until());
      const int rc = av_read_frame(s.format, packet.get());
      if (rc == AVERROR_EOF) break;
      if (rc < 0) {
        // A file cut off inside its last packet ends there; the length check below decides.
        if (!s.io.failed && avio_feof(s.pb)) break;
        return std::unexpected(unreadable());
      }
      // Held back until the packet is unreferenced, then returned if it is an error.
      Status step{};
      if (packet->stream_index == s.stream) {
        step = avcodec_send_packet(s.codec, packet.get()) < 0 ? Status(std::unexpected(unreadable())) : drain();
      }
      av_packet_unref(packet.get());
      TRY_VOID(step);
    }
    // A null packet puts the decoder into draining mode, which releases the frames it still holds.
    if (avcodec_send_packet(s.codec, nullptr) < 0) return std::unexpected(unreadable());
    return drain();
  }();
  av_channel_layout_uninit(&layout);
  TRY_VOID(outcome);
  if (decoded == 0) return std::unexpected(unreadable());

  if (declared) {
    // Allows for the coder's padding and preroll plus one millisecond, rounded up. At 44,100 Hz
    // with 1,024 samples of initial padding alone this is 1,024 + 45 = 1,069 frames, so 440,000 of
    // 441,000 pass and 439,000 do not.
    const std::uint64_t tolerance = static_cast<std::uint64_t>(std::max(p.initial_padding, 0)) +
                                    static_cast<std::uint64_t>(std::max(p.trailing_padding, 0)) +
                                    static_cast<std::uint64_t>(std::max(p.seek_preroll, 0)) + (rate + 999) / 1000;
    if (decoded + tolerance < *declared) return std::unexpected(unreadable());  // truncated
  }
  return decoded;
}

}  // namespace talvorin::core::audio::av
