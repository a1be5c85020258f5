#include "app/entry/process_entry.hpp"

#include "platform/log/log.hpp"

namespace talvorin::app::entry {

EntryResult dispatch(std::span<const std::string> args, const EntryPoints& entry_points) {
  if (!args.empty() && args.front() == kSelfTestFlag) {
    if (args.size() != 3) {
      platform::log::error("self-test: expected synthetic certificate and PKCS#8 key paths");
      return std::unexpected(WorkspaceError::internal(std::string(kSelfTestUsage)));
    }
    return entry_points.self_test(args[1], args[2]);
  }
  return entry_points.run(args);
}

int exit_status(const EntryResult& result) {
  if (result) return 0;
  platform::log::error("stopped code={}", result.error().code());
  return 1;
}

}  // namespace talvorin::app::entry
