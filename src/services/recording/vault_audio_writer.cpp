/*
 * Adapts the vault's recording writer to the session audio writer interface. The factory opens a
 * vault writer for the given session, passes on the error if that fails, and otherwise wraps the
 * writer in an adapter that forwards each call with its arguments unchanged.
 */
#include "services/recording/vault_audio_writer.hpp"

#include <utility>

#include "vault/recording/recording.hpp"

namespace talvorin::services::recording {

namespace {

class VaultAudioWriter final : public SessionAudioWriter {
 public:
  explicit VaultAudioWriter(vault::recording::RecordingWriter writer) : writer_(std::move(writer)) {}
  Result<bool> append(std::span<const std::uint8_t> bytes, std::uint64_t frames) override {
    return writer_.append(bytes, frames);
  }
  Status flush() override { return writer_.flush(); }
  // Finishing is called on the writer as an rvalue, so treat it as used up: this must be the last
  // call on the adapter.
  Status finish() override { return std::move(writer_).finish(); }
  void set_encoder_delay_frames(std::uint32_t frames) override { writer_.set_encoder_delay_frames(frames); }

 private:
  vault::recording::RecordingWriter writer_;
};

}  // namespace

SessionAudioWriterFactory vault_audio_writer() {
  return [](const std::shared_ptr<vault::Vault>& vault,
            const std::string& session_id) -> Result<std::unique_ptr<SessionAudioWriter>> {
    auto writer = TRY(vault::recording::RecordingWriter::create(vault, session_id));
    return std::make_unique<VaultAudioWriter>(std::move(writer));
  };
}

}  // namespace talvorin::services::recording
