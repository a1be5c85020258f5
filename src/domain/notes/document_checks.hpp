// `validate_document`: the one acceptance check of a note document, run by every store and
// service that keeps or trusts one: a `doc` root, at most 131,072 bytes of compact JSON, at
// most 1,024 nodes and depth 12, only the allowed nestings, level-3 headings, well-formed
// marks and safe text. Every refusal is the same sentence. Reads only; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "domain/notes/editor_node.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::notes::summary {

inline constexpr std::size_t kDocumentByteLimit = 131072;
inline constexpr std::size_t kDocumentNodeLimit = 1024;
inline constexpr std::size_t kDocumentDepthLimit = 12;
inline constexpr std::size_t kTextCharLimit = 8000;
inline constexpr std::string_view kDocumentRefusal = "The draft contains unsupported formatting or is too large.";

// The compact JSON size of a node, counted without building the text.
std::uint64_t json_size(const EditorNode& node);

Status validate_document(const EditorNode& document);

}  // namespace talvorin::domain::notes::summary
