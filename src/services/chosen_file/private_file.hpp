// Writing a file where the clinician chose to save it. The content goes to a hidden temporary
// file (".talvorin-export-" and six random characters, owner-only, created exclusively) in
// the chosen folder, is flushed to disk, then renamed onto the chosen name, and the folder is
// flushed too. A reader never sees a half-written file; on any failure before the rename the
// temporary file is removed and a file already at the chosen name stays as it was.
// No shared state; call from a blocking thread.
#pragma once

#include <expected>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

namespace talvorin::services::chosen_file {

using FileStatus = std::expected<void, std::error_code>;

// Writes the content into the open temporary file; an error ends the write.
using Producer = std::function<FileStatus(int fd)>;

// Writes every byte to `fd`, retrying interrupted and short writes: the usual producer.
FileStatus write_all(int fd, std::span<const std::uint8_t> bytes);

// `path` must be absolute and end in a file name. Its folder is resolved (symbolic links
// included); the file name itself is not, so a link standing at that name is replaced, not
// followed. The folder flush may fail after the file is in place: that error is returned.
FileStatus write_private_file_with(const std::filesystem::path& path, const Producer& produce);

// The same staged write for a file that must replace nothing: published as `stem` +
// `extension` in `folder`, or as `stem (n)` + `extension` for the first n from 2 to 100 whose
// name is free, and the path written is returned. Every name taken fails with EEXIST; nothing
// is left in the folder on any failure before publication.
std::expected<std::filesystem::path, std::error_code> write_new_private_file_with(const std::filesystem::path& folder,
                                                                                  std::string_view stem,
                                                                                  std::string_view extension,
                                                                                  const Producer& produce);

}  // namespace talvorin::services::chosen_file
