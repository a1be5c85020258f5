// The clinician's custom note formats (at most 128) beside the five built-in ones: resolving an
// id, listing, saving with an expected revision and deleting with the reset of the default
// format. `read` runs on its caller's connection and inside its transaction; the others take
// the vault's locks themselves (write lock, then connection lock). Nothing is kept between calls.
// They live beside the settings row, whose default format names one of them and whose save
// checks it; their table is created with the notes tables (notes/notes_schema.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/workspace/workspace.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::workspace::note_formats {

inline constexpr std::int64_t kMaxCustomFormats = 128;

// One stored row as read, before its JSON columns are trusted.
struct StoredFormat {
  std::string id;
  std::string name;
  std::string sections;
  std::string length;
  std::string person_term;
  std::int64_t revision = 0;

  // The row of "SELECT id,name,sections,length,person_term,revision ...".
  static Result<StoredFormat> read(Statement& row);
  // Any unreadable column or invalid definition: "The stored note format could not be read."
  static Result<domain::notes::NoteFormat> decode(const StoredFormat& stored);
};

WorkspaceError format_gone();

// A built-in word (exact text) or a stored format of this clinician.
Result<domain::notes::NoteFormat> read(Connection& connection, std::string_view id);

// Built-ins first, then stored formats by name (ASCII case folded), then id.
Result<std::vector<domain::notes::NoteFormat>> list(Vault& vault);
Result<domain::notes::NoteFormat> save(Vault& vault, const domain::notes::SaveNoteFormatInput& input);
// The settings as they stand after the deletion (the default reset to "summary" when it named it).
Result<domain::workspace::WorkspaceSettings> remove(Vault& vault, const domain::notes::DeleteNoteFormatInput& input);

}  // namespace talvorin::vault::workspace::note_formats
