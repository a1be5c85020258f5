#include "other_roles.hpp"

#include <fcntl.h>

#include "capture_worker.hpp"
#include "frame_reader.hpp"
#include "logind_inhibitor.hpp"
#include "pulse_audio.hpp"

namespace speech {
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

void run_capture_worker(InputStream& input, FrameWriter& writer, bool encoder_only) {
  if (encoder_only) widen_pipes();
  PulseAudioSystem audio;
  LogindSleepInhibitor sleep;
  LinuxMemoryPressureWatch pressure;
  CaptureWorker worker(CaptureWorkerParts{writer, audio, sleep, pressure, encoder_only});
  worker.run(input);
}

}  // namespace speech
