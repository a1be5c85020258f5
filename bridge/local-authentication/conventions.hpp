// What every export of the bridge shares: failures as a status and a text, the error text handed
// out (the caller frees it with free()), required texts decoded as UTF-8, and byte buffers written
// by one rule. Also the context's evaluation, which rights use to authorize. Thread-safe.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <glib.h>

#include "bridge/local-authentication/context_state.hpp"
#include "bridge/local-authentication/local_authentication.h"
#include "bridge/local-authentication/password_check.hpp"

namespace local_authentication {

struct Failure {
  int32_t status;
  std::string text;
};

inline Failure invalid(std::string text) { return {LA_STATUS_INVALID_ARGUMENT, std::move(text)}; }
inline Failure unavailable(std::string text) { return {LA_STATUS_BRIDGE_FAILED, std::move(text)}; }

inline char* c_string(const std::string& text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// On failure only; a success leaves the error text as the caller set it.
inline int32_t report(const Failure& failure, char** error_text) {
  if (error_text != nullptr) *error_text = c_string(failure.text);
  return failure.status;
}

// Decodes outside text, replacing invalid sequences with U+FFFD.
inline std::string decoded(const char* text) {
  gchar* valid = g_utf8_make_valid(text, -1);
  std::string result(valid);
  g_free(valid);
  return result;
}

inline std::optional<Failure> required_text(const char* text, const char* name, std::string& out) {
  if (text == nullptr) return invalid(std::string(name) + " must not be null");
  out = decoded(text);
  if (out.empty()) return invalid(std::string(name) + " must not be empty");
  return std::nullopt;
}

// Absent data succeeds even without out-pointers.
inline int32_t absent_bytes(uint8_t** out_bytes, size_t* out_length) {
  if (out_bytes != nullptr) *out_bytes = nullptr;
  if (out_length != nullptr) *out_length = 0;
  return 0;
}

// Present data: both out-pointers needed; empty data is NULL and 0, never a zero-byte allocation.
inline int32_t write_bytes(std::span<const uint8_t> data, uint8_t** out_bytes, size_t* out_length, char** error_text) {
  if (out_bytes == nullptr || out_length == nullptr)
    return report(invalid("missing output pointers for byte buffer"), error_text);
  *out_length = data.size();
  if (data.empty()) {
    *out_bytes = nullptr;
    return 0;
  }
  auto* copy = static_cast<uint8_t*>(std::malloc(data.size()));
  if (copy == nullptr) return report(unavailable("malloc failed"), error_text);
  std::memcpy(copy, data.data(), data.size());
  *out_bytes = copy;
  return 0;
}

// A handle's reference count, shared by every family's handles.
template <class Handle>
void release_reference(Handle* handle) {
  if (handle != nullptr && handle->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
}

// What the computer offers for a policy before anyone is asked, and the evaluation of a policy
// awaited for at most 30 seconds (then it is stopped and the call times out).
PlatformOutcome preflight(ContextState& state, int32_t policy);
std::expected<bool, Failure> await_evaluation(const std::shared_ptr<ContextState>& state, int32_t policy);

}  // namespace local_authentication
