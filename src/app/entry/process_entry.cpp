/*
 * Picks one start mode from the arguments and maps its result to an exit status.
 */
#include "app/entry/process_entry.hpp"

namespace talvorin::app::entry {

EntryResult dispatch(std::span<const std::string> args, const EntryPoints& entry_points) {
  if (!args.empty() && args.front() == kSelfTestFlag) {
    // The flag plus two paths makes three; any other count is refused, not passed to the
    // application.
    if (args.size() != 3) return std::unexpected(WorkspaceError::internal(std::string(kSelfTestUsage)));
    return entry_points.self_test(args[1], args[2]);
  }
  if (args.size() == 1 && args.front() == kVersionFlag) return entry_points.version();
  return entry_points.run(args);
}

int exit_status(const EntryResult& result, std::ostream& err) {
  if (result) return 0;
  err << "Error: " << result.error().message() << '\n';
  err.flush();
  return 1;
}

}  // namespace talvorin::app::entry
