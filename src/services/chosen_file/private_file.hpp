// Writing a file where the clinician chose to save it. The content goes to a hidden temporary
// file (".talvorin-export-" and six random characters, owner-only, created exclusively) in
// the chosen folder, is flushed to disk, then renamed onto the chosen name, and the folder is
// flushed too. A reader never sees a half-written file; on any failure before the rename the
// temporary file is removed and a file already at the chosen name stays as it was. Where only
// the chosen file itself may be touched, it is written in place instead.
// No shared state; call from a blocking thread.
#pragma once

#include <expected>
#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

namespace talvorin::services::chosen_file {

using FileStatus = std::expected<void, std::error_code>;

// The failures of the producers themselves, beside the system's own error codes.
enum class ProducerError {
  ExportData = 1,   // "The export data could not be written."
  ActivityLog = 2,  // "The activity log stream could not be completed."
};
const std::error_category& producer_category();
std::error_code make_error_code(ProducerError error);

// Writes the content into the open temporary file; an error ends the write.
using Producer = std::function<FileStatus(int fd)>;

// Writes every byte to `fd`, retrying interrupted and short writes: the usual producer.
FileStatus write_all(int fd, std::span<const std::uint8_t> bytes);

// `path` must be absolute and end in a file name. Its folder is resolved (symbolic links
// included); the file name itself is not, so a link standing at that name is replaced, not
// followed. The folder flush may fail after the file is in place: that error is returned.
FileStatus write_private_file_with(const std::filesystem::path& path, const Producer& produce);

// Writes `bytes` straight into the chosen file, replacing what it held: the folder is resolved,
// the file name is not, and a link at that name is refused (ELOOP), as is anything but a
// regular file with one link (EINVAL). A new file is made owner-only; an existing one is set
// to 0600 and refused (EACCES) when it does not take that mode. Then it is truncated, written
// and flushed, and the folder flushed. A failure after the truncation leaves it incomplete.
FileStatus write_private_file_without_staging(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The same staged write for a file that must replace nothing: published as `stem` +
// `extension` in `folder`, or as `stem (n)` + `extension` for the first n from 2 to 100 whose
// name is free, and the path written is returned. Every name taken fails with EEXIST; nothing
// is left in the folder on any failure before publication.
std::expected<std::filesystem::path, std::error_code> write_new_private_file_with(const std::filesystem::path& folder,
                                                                                  std::string_view stem,
                                                                                  std::string_view extension,
                                                                                  const Producer& produce);

// Removes the temporary files that writes cut off by a kill left in `folder` (regular files named as
// above; nothing else, and nothing below it) and returns how many went. Only for a folder that no
// write uses at the time: the program's own, at start-up.
std::size_t remove_staging_leftovers(const std::filesystem::path& folder);

}  // namespace talvorin::services::chosen_file

template <>
struct std::is_error_code_enum<talvorin::services::chosen_file::ProducerError> : std::true_type {};
