// warmChat, chat.generate and chat.release: the assistant's turns on the loaded language model and
// the frames they stream.
#include <string>
#include <variant>

#include "engine/dispatcher.hpp"

namespace speech::engine {
namespace {

std::string text_of(const std::vector<std::uint8_t>& payload) { return std::string(payload.begin(), payload.end()); }

}  // namespace

frames::Result<bool> Dispatcher::chat_generate(const frames::Request& request, std::stop_token cancel) {
  // A turn needs the model loaded and no transcription holding the machine.
  if (!worker_.language_model || worker_.streaming())
    return frames::Failure::of(frames::LanguageModelFailure::InvalidRequest);
  // Copied into the sender, so that streamed frames carry the id of this request.
  const std::string id = request.id();
  const language::ChatFrameSender send = [this, id](const language::ChatFrame& frame) {
    return std::visit([&](const auto& reply) { return writer_.send(id, reply); }, frame);
  };
  worker_.language_model_busy = true;
  auto model = worker_.language_model;  // kept alive for the turn whatever the frames do
  auto done = model->generate_chat(text_of(request.payload), request.json, send, std::move(cancel));
  worker_.language_model_busy = false;
  worker_.release_language_model_memory_later();
  // A failed turn is not reported from here: its error is returned, and route_failure sends the
  // frame for it.
  frames::Status sent = done ? writer_.send(id, *done) : frames::Status(done.error());
  if (worker_.language_model_pressure_pending) worker_.release_pressure_residency();
  // Checked last, because TRY returns on failure, and the busy flag and pending memory pressure
  // have to be dealt with either way.
  TRY(std::move(sent));
  return true;
}

frames::Result<bool> Dispatcher::warm_chat(const frames::Request& request, std::stop_token cancel) {
  if (!worker_.language_model || worker_.streaming())
    return frames::Failure::of(frames::LanguageModelFailure::InvalidRequest);
  // Decoded before the busy flag is set, so a malformed request returns without leaving it on.
  const auto parameters = TRY(request.decode<frames::request::WarmChat>());
  worker_.language_model_busy = true;
  auto model = worker_.language_model;
  auto warmed = model->warm_chat(text_of(request.payload), parameters, std::move(cancel));
  worker_.language_model_busy = false;
  worker_.release_language_model_memory_later();
  // As in chat_generate, the flag is cleared before a failure can return. Pending pressure is left
  // to the dispatcher's epilogue.
  TRY(std::move(warmed));
  TRY(writer_.send(request.id(), frames::response::ChatWarmed{}));
  return true;
}

frames::Result<bool> Dispatcher::chat_release(const frames::Request& request) {
  const auto header = nlohmann::json::parse(request.json, nullptr, false);
  const auto release = frames::read_record<frames::request::ChatRelease>(header);
  if (worker_.language_model) worker_.language_model->release_chat(release->cache_key);
  // Sent even with no model loaded, when there is no chat to release.
  TRY(writer_.send(request.id(), frames::response::ChatReleased{}));
  return true;
}

}  // namespace speech::engine
