#include "engine/other_roles.hpp"

#include <fcntl.h>

#include "capture/capture_worker.hpp"
#include "capture/logind_inhibitor.hpp"
#include "capture/pulse_audio.hpp"
#include "frames/frame_reader.hpp"

namespace speech::engine {
namespace {

// Room for a whole encodeAudio request (512 KiB of 16-bit samples or 1 MiB of float; the
// kernel's limit for unprivileged pipes) and for many AAC batches.
constexpr int kEncodePipeBytes = 1 << 20;

// Each request then crosses in one write and one read instead of one wake-up per 64 KiB.
// Not pipes (a test's file) or a lower system limit: the default size stays.
void widen_pipes() {
  for (int fd : {0, 1}) (void)::fcntl(fd, F_SETPIPE_SZ, kEncodePipeBytes);
}

}  // namespace

void run_capture_worker(frames::InputStream& input, frames::FrameWriter& writer, bool encoder_only) {
  if (encoder_only) widen_pipes();
  capture::PulseAudioSystem audio;
  capture::LogindSleepInhibitor sleep;
  capture::LinuxMemoryPressureWatch pressure;
  capture::CaptureWorker worker(capture::CaptureWorkerParts{writer, audio, sleep, pressure, encoder_only});
  worker.run(input);
}

}  // namespace speech::engine
