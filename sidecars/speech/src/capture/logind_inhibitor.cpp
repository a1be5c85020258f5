/*
 * Takes sleep locks by calling logind's Inhibit over a bus connection opened for each request. The
 * descriptor that comes back is kept in a map under a numeric identifier, which release() needs to
 * find and close it; the destructor closes those still held.
 */
#include "capture/logind_inhibitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

namespace speech::capture {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";

}  // namespace

LogindSleepInhibitor::~LogindSleepInhibitor() {
  for (const auto& [id, fd] : locks_) ::close(fd);
}

frames::Result<std::uint32_t> LogindSleepInhibitor::acquire(const std::string& why) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return kNoLock;
  if (sd_bus_get_name_creds(bus, kLogind, 0, nullptr) < 0) {
    sd_bus_unref(bus);
    return kNoLock;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  int called = sd_bus_call_method(bus, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
                                  &error, &reply, "ssss", "sleep:idle", "Talvorin", why.c_str(), "block");
  // The reply message owns the descriptor it carries and closes it when freed below, so the
  // duplicate must be taken first to keep the lock.
  if (called >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0)
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  else
    fd = -1;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_unref(bus);
  if (fd < 0) return frames::Failure::of(frames::CaptureFailure::CaptureStopped);
  const std::uint32_t id = next_++;
  locks_[id] = fd;
  return id;
}

void LogindSleepInhibitor::release(std::uint32_t id) {
  // kNoLock has no entry here, so releasing it does nothing.
  auto it = locks_.find(id);
  if (it == locks_.end()) return;
  ::close(it->second);
  locks_.erase(it);
}

}  // namespace speech::capture
