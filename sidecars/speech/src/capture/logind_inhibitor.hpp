// Sleep prevention through logind's inhibitor lock ("sleep:idle", mode "block") on the system
// bus. The lock lasts as long as its file descriptor stays open.
#pragma once

#include <map>

#include "capture/audio_system.hpp"

namespace speech::capture {

class LogindSleepInhibitor final : public SleepInhibitor {
 public:
  ~LogindSleepInhibitor() override;
  // Without a system bus or a logind on it nothing can put the machine to sleep through logind,
  // so the capture carries on without a lock (identifier kNoLock); a logind that refuses fails.
  frames::Result<std::uint32_t> acquire(const std::string& why) override;
  void release(std::uint32_t) override;

  static constexpr std::uint32_t kNoLock = 0xFFFFFFFFu;

 private:
  std::map<std::uint32_t, int> locks_;
  std::uint32_t next_ = 1;
};

}  // namespace speech::capture
