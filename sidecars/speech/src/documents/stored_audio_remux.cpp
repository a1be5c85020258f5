/*
 * Copies AAC packets from a stored audio file into a new M4A file, cut to the requested range of
 * samples. remux_stored_audio reads the input twice: count_samples goes through the packets to
 * learn the length, which is checked against the request before any output exists, and then a
 * freshly opened context feeds write_m4a. Requests count samples at 48 kHz, while the range passed
 * to write_m4a is in the stream's own rate. The unique_ptr aliases release the FFmpeg objects on
 * early returns.
 */
#include "documents/stored_audio_remux.hpp"

#include <fcntl.h>
#include <filesystem>
#include <glib.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace speech::documents {
namespace {

using Refused = std::unexpected<StoredAudioRemuxError>;
constexpr std::uint64_t kTimeScale = 48000;

bool acceptable_path(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.size() > kMaxRemuxPathBytes) return false;
  // With an explicit length this also refuses embedded NUL bytes, so the later c_str() calls see
  // the whole path. It must precede the loop, as g_utf8_next_char needs valid UTF-8.
  if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) return false;
  for (const char* at = path.data(); at < path.data() + path.size(); at = g_utf8_next_char(at)) {
    const GUnicodeType type = g_unichar_type(g_utf8_get_char(at));
    if (type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT) return false;
  }
  return true;
}

bool acceptable(const frames::request::RemuxAudio& r) {
  if (!acceptable_path(r.input_path) || !acceptable_path(r.output_path)) return false;
  // The upper limits also keep the sum of delay and frames, times the sample rate, inside 64 bits.
  if (r.frames < 1 || r.frames > kMaxRemuxFrames || r.encoder_delay_frames > kMaxRemuxFrames) return false;
  // Normalised by text alone: /a/./x and /a/x count as the same file, but links are not resolved.
  const std::filesystem::path input = std::filesystem::path(r.input_path).lexically_normal();
  const std::filesystem::path output = std::filesystem::path(r.output_path).lexically_normal();
  if (input == output || input.parent_path() != output.parent_path()) return false;
  struct stat existing;
  // lstat does not follow a link, so even a dangling one counts as existing. Errors other than
  // ENOENT refuse the request too.
  return ::lstat(r.output_path.c_str(), &existing) != 0 && errno == ENOENT;
}

struct InputFree {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputFree {
  void operator()(AVFormatContext* c) const {
    // avformat_free_context does not close pb. After a successful write_m4a it is already null.
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Input = std::unique_ptr<AVFormatContext, InputFree>;
using Output = std::unique_ptr<AVFormatContext, OutputFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

struct OpenedInput {
  Input context;
  int stream = -1;
};

std::expected<OpenedInput, StoredAudioRemuxError> open_input(const std::string& path) {
  AVFormatContext* raw = nullptr;
  // On failure this call frees the context itself, so there is nothing to hand to Input yet.
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
    return Refused(StoredAudioRemuxError::UnsupportedContainer);
  Input context(raw);
  if (avformat_find_stream_info(context.get(), nullptr) < 0)
    return Refused(StoredAudioRemuxError::UnsupportedContainer);
  const int stream = av_find_best_stream(context.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream < 0) return Refused(StoredAudioRemuxError::UnsupportedContainer);
  const AVCodecParameters* codec = context->streams[stream]->codecpar;
  if (codec->codec_id != AV_CODEC_ID_AAC || codec->sample_rate <= 0)
    return Refused(StoredAudioRemuxError::UnsupportedContainer);
  return OpenedInput{std::move(context), stream};
}

// Samples of the stream, counted from its packets (one AAC frame each).
std::expected<std::uint64_t, StoredAudioRemuxError> count_samples(OpenedInput& in, std::uint64_t frame_size) {
  Packet packet(av_packet_alloc());
  if (!packet) return Refused(StoredAudioRemuxError::RemuxFailed);
  std::uint64_t packets = 0;
  // Reads the context to its end, so it cannot serve for copying afterwards.
  for (;;) {
    const int read = av_read_frame(in.context.get(), packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) return Refused(StoredAudioRemuxError::RemuxFailed);
    if (packet->stream_index == in.stream) ++packets;
    av_packet_unref(packet.get());
  }
  return packets * frame_size;
}

std::expected<void, StoredAudioRemuxError> write_m4a(const frames::request::RemuxAudio& r, OpenedInput& in,
                                                     std::uint64_t frame_size, std::uint64_t start, std::uint64_t end) {
  constexpr auto failed = StoredAudioRemuxError::RemuxFailed;
  // Created here, never over anything that appeared since the check, and private.
  const int fd = ::open(r.output_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Refused(failed);
  ::close(fd);

  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "ipod", r.output_path.c_str()) < 0 || !raw) return Refused(failed);
  Output out(raw);
  const AVStream* source = in.context->streams[in.stream];
  AVStream* stream = avformat_new_stream(out.get(), nullptr);
  if (!stream || avcodec_parameters_copy(stream->codecpar, source->codecpar) < 0) return Refused(failed);
  // Zero lets the muxer choose the tag that fits its own container.
  stream->codecpar->codec_tag = 0;
  const int rate = source->codecpar->sample_rate;
  // This is a request: avformat_write_header may change it, hence the rescaling of packet times
  // below.
  stream->time_base = AVRational{1, rate};
  if (avformat_query_codec(out->oformat, stream->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1)
    return Refused(StoredAudioRemuxError::UnsupportedContainer);
  if (avio_open(&out->pb, r.output_path.c_str(), AVIO_FLAG_WRITE) < 0) return Refused(failed);
  // The movie's own clock ticks per sample, so the edit list keeps the exact sample count.
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "movie_timescale", rate, 0);
  const int header = avformat_write_header(out.get(), &options);
  av_dict_free(&options);
  if (header < 0) return Refused(failed);

  Packet packet(av_packet_alloc());
  if (!packet) return Refused(failed);
  // Signed, because priming lies before zero: with start 2048 and 1024-sample packets the times
  // run -2048, -1024, 0.
  const auto signed_start = static_cast<std::int64_t>(start);
  std::uint64_t position = 0;  // first sample of the next packet
  while (position < end) {
    const int read = av_read_frame(in.context.get(), packet.get());
    // End of file is a failure here too, since the count made earlier covered the whole range.
    if (read < 0) return Refused(failed);
    if (packet->stream_index != in.stream) {
      av_packet_unref(packet.get());
      continue;
    }
    // Priming packets keep negative times: the player decodes them and shows nothing of them.
    packet->pts = packet->dts = static_cast<std::int64_t>(position) - signed_start;
    // The last packet is shortened to the range: with end 10000 and position 9216 it lasts 784
    // samples, not 1024.
    packet->duration = static_cast<std::int64_t>(std::min(frame_size, end - position));
    packet->stream_index = stream->index;
    packet->pos = -1;
    av_packet_rescale_ts(packet.get(), AVRational{1, rate}, stream->time_base);
    if (av_write_frame(out.get(), packet.get()) < 0) return Refused(failed);
    av_packet_unref(packet.get());
    position += frame_size;
  }
  if (av_write_trailer(out.get()) < 0) return Refused(failed);
  // Buffered bytes may fail to reach the file only on closing, so the result counts. The call also
  // nulls pb, which keeps OutputFree from closing it again.
  if (avio_closep(&out->pb) < 0) return Refused(failed);
  return {};
}

}  // namespace

std::expected<void, StoredAudioRemuxError> remux_stored_audio(const frames::request::RemuxAudio& r) {
  if (!acceptable(r)) return Refused(StoredAudioRemuxError::InvalidRequest);
  auto counted = open_input(r.input_path);
  if (!counted) return Refused(counted.error());
  const int rate = counted->context->streams[counted->stream]->codecpar->sample_rate;
  const int frame_size_raw = counted->context->streams[counted->stream]->codecpar->frame_size;
  // 1024 samples is the usual AAC frame length, taken when the stream reports none.
  const std::uint64_t frame_size = frame_size_raw > 0 ? static_cast<std::uint64_t>(frame_size_raw) : 1024;
  auto samples = count_samples(*counted, frame_size);
  if (!samples) return Refused(samples.error());
  // The rate and frame size were copied out above, so the used-up context can be closed before the
  // file is opened again.
  counted->context.reset();

  // The range in the stream's own samples; requested figures count 48 kHz samples.
  const auto rescale = [rate](std::uint64_t frames) {
    return static_cast<std::uint64_t>(av_rescale(static_cast<std::int64_t>(frames), rate, kTimeScale));
  };
  const std::uint64_t start = rescale(r.encoder_delay_frames);
  // The sum is rescaled in one go so that two roundings cannot add up: at 44100 Hz a delay of 4
  // and 4 frames give start 4 and end 7, not 8.
  const std::uint64_t end = rescale(static_cast<std::uint64_t>(r.encoder_delay_frames) + r.frames);
  // Cross-multiplied to compare without rounding. At 48 kHz, 10 packets of 1024 make 10240
  // samples, so a delay of 1024 leaves room for at most 9216 frames.
  if ((static_cast<std::uint64_t>(r.encoder_delay_frames) + r.frames) * static_cast<std::uint64_t>(rate) >
      *samples * kTimeScale)
    return Refused(StoredAudioRemuxError::InvalidRequest);

  auto input = open_input(r.input_path);
  if (!input) return Refused(input.error());
  return write_m4a(r, *input, frame_size, start, end);
}

}  // namespace speech::documents
