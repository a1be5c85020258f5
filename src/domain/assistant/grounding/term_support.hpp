// The names and terms of answer prose held by the records it cites: every word outside the
// common words of the answer's language (a name, a medicine, a diagnosis, a place) and every
// word after a title ("Dr Patel") must occur, folded and lower-case, in one of the block's cited
// sources; and a sentence that names a client of the workspace may only cite that client's
// records, or records that name that client. Pure; the word table is read once and shared.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::domain::assistant::grounding {

// One cited source as the check reads it: its evidence text, its citation's label and the
// session the evidence comes from (empty when it comes from none).
struct TermSource {
  std::string text;
  std::string session_id;
};

// A client of the workspace: the words of the name and the sessions that are the client's.
struct ClientRecords {
  std::string name;
  std::vector<std::string> session_ids;
};

enum class TermVerdict { Supported, UnheldTerm, OtherClient };

struct TermCheck {
  TermVerdict verdict = TermVerdict::Supported;
  // The word no cited source holds, or the client word of a sentence that cites another's record.
  std::string word;
  friend bool operator==(const TermCheck&, const TermCheck&) = default;
};

TermCheck terms_supported(std::string_view prose, std::span<const TermSource> sources,
                          std::span<const ClientRecords> clients);

// The word fold both sides are compared in: lower case, then a light English suffix fold.
std::string term_stem(std::string_view lower_word);
bool is_common_word(std::string_view lower_word);

// The common-word table's text (one build-time file), words separated by white space, "#" lines
// are comments.
std::string_view common_words_table();

}  // namespace talvorin::domain::assistant::grounding
