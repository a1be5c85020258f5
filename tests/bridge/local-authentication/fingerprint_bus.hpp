// A private system bus with fprintd's virtual reader (scripts/lib/fingerprint-bus), so no real
// reader or account is touched; the process's system bus while it lives.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"

namespace talvorin::test_support {

class FingerprintBus {
 public:
  FingerprintBus() {
    if (!script({"start", folder_.path().string()})) throw std::runtime_error("the fingerprint bus did not start");
    const std::string address = read_text(folder_ / "address");
    environment_ =
        std::make_unique<ScopedEnvironment>(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
            {"DBUS_SYSTEM_BUS_ADDRESS", address}});
  }
  ~FingerprintBus() { script({"stop", folder_.path().string()}); }

  bool enrol(const std::string& finger) const { return script({"enrol", folder_.path().string(), finger}); }
  // Returns once the finger was put on a reader some program has claimed.
  bool scan(const std::string& finger) const { return script({"scan", folder_.path().string(), finger}); }

  // Waits until a program has claimed the reader: its socket accepts connections only then.
  bool await_claim() const {
    const std::string path = (folder_ / "reader").string();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      const bool claimed = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (claimed) return true;
      std::this_thread::yield();
    }
    return false;
  }

 private:
  static bool script(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), (source_dir() / "scripts" / "lib" / "fingerprint-bus").string());
    return run_program(arguments);
  }

  TempFolder folder_;
  std::unique_ptr<ScopedEnvironment> environment_;
};

}  // namespace talvorin::test_support
