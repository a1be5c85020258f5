// A benchmark workspace's one client with one recorded session whose AAC (ADTS) recording is
// stored in the vault and kept as a finished recording is, ready to transcribe. Single-threaded
// setup, on a vault `fresh_vault.hpp` opened.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/fresh_vault.hpp"
#include "bench/support/granted_consents.hpp"
#include "vault/recording/recording.hpp"
#include "vault/vault.hpp"

namespace talvorin::bench {

struct RecordedSession {
  std::string client, media, session;
  std::filesystem::path recording;  // AAC in ADTS at 48 kHz, mono
  std::uint64_t seconds = 0;
};

// On failure, what was not done, for the benchmark to stop with. `consent_rows` as in
// `granted_consents`.
inline std::expected<void, std::string> store_recorded_session(const std::shared_ptr<vault::Vault>& vault,
                                                               const RecordedSession& s, int& consent_rows) {
  const bool seeded = exec(
      *vault, "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,revision,"
              "created_at,updated_at) VALUES ('" +
                  s.client + "','Ana','CL-001','','','','','','lilac',1,'t','t');" +
                  "INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,"
                  "channels,codec,source,created_at,updated_at) VALUES ('" +
                  s.media + "','Session recording',0,65536,'',0,48000,1,'aac_adts','recording','t','t');" +
                  "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,"
                  "duration_seconds,status,source_name,created_at,updated_at) VALUES ('" +
                  s.session + "','" + s.client + "','" + s.media +
                  "','recorded','Follow-up','2026-01-01',0,'Recording','Session recording','t','t');" +
                  granted_consents(s.client, s.session, consent_rows));
  if (!seeded) return std::unexpected("the workspace was not seeded");
  std::ifstream in(s.recording, std::ios::binary);
  const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto writer = vault::recording::RecordingWriter::create(vault, s.session).value();
  writer.set_encoder_delay_frames(1024);
  if (!writer.append(stream, s.seconds * 48'000) || !std::move(writer).finish())
    return std::unexpected("the recording was not stored");
  // Kept as a finished recording is, without the activity log a bench vault may lack.
  if (!exec(*vault, "UPDATE sessions SET status = 'Audio ready', duration_seconds = " + std::to_string(s.seconds) +
                        " WHERE id = '" + s.session + "'"))
    return std::unexpected("the recording was not kept");
  return {};
}

}  // namespace talvorin::bench
