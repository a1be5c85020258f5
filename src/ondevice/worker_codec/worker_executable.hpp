// Where the speech worker program lives: beside the application's own executable. Both the
// engine client and the capture/encoder clients start it from here.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::ondevice::worker_codec {

// The worker's file names beside the application, in the order they are tried.
inline constexpr std::string_view kWorkerTripleName =
#if defined(__x86_64__)
    "talvorin-speech-x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
    "talvorin-speech-aarch64-unknown-linux-gnu";
#else
#error "no worker target name for this architecture"
#endif
inline constexpr std::string_view kWorkerPlainName = "talvorin-speech";

// The worker beside `own_executable` (the target-triple name first, then the plain one);
// none when the application's own path is unknown.
Result<std::filesystem::path> resolve_worker_executable_beside(
    const std::optional<std::filesystem::path>& own_executable);
// The same beside this process's executable.
Result<std::filesystem::path> resolve_worker_executable();

}  // namespace talvorin::ondevice::worker_codec
