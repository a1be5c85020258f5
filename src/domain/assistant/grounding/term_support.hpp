// The names and terms of answer prose held by the records it cites: every word outside the
// common words of the answer's language (a name, a medicine, a diagnosis, a place) and every
// word after a title ("Dr Patel") must occur, folded and lower-case, in one of the block's cited
// sources, as itself, inflected, or as the abbreviation or spelled-out form of a clinical term
// ("OCD", "obsessive-compulsive disorder"); and a sentence about a client of the workspace (one
// that names the client, or goes on with "she", "he" or "they" about the client named before) may
// only cite that client's records, or records that name that client. A word of the clinician's
// question may stand where the sentence says the records do not hold it. Pure; the tables are
// read once and shared.
#pragma once

#include <cstddef>
#include <optional>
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

// The index of the client whose session `session_id` is; none for an empty or unknown one.
std::optional<std::size_t> client_of_session(std::span<const ClientRecords> clients, std::string_view session_id);

enum class TermVerdict { Supported, UnheldTerm, OtherClient };

struct TermCheck {
  TermVerdict verdict = TermVerdict::Supported;
  // The word no cited source holds, or the client word of a sentence that cites another's record.
  std::string word;
  friend bool operator==(const TermCheck&, const TermCheck&) = default;
};

// What one block's check hands the next of the same answer: the question it answers, and the
// clients the last sentence that named one was about, whom "she", "he" and "they" go on to mean.
struct TermContext {
  std::string question;
  struct Subject {
    std::size_t client = 0;
    std::vector<std::string> words;  // the client's name as the naming sentence wrote it
  };
  std::vector<Subject> subject;
};

TermCheck terms_supported(std::string_view prose, std::span<const TermSource> sources,
                          std::span<const ClientRecords> clients);
TermCheck terms_supported(std::string_view prose, std::span<const TermSource> sources,
                          std::span<const ClientRecords> clients, TermContext& context);

// The prose, folded, with the words blanked that it says the records lack ("The notes don't say
// whether she was hurt"): what it asserts of those is no claim about the client.
std::string without_absent_words(std::string_view prose);

// The prose with each figure the question names ("GAD-7") taken out where the prose says the
// records lack something ("Neither note records a GAD-7 score"): what they lack is no figure they
// must hold. The prose as it is otherwise.
std::string without_asked_absent_figures(std::string_view prose, std::string_view question);

// The first client word of a sentence of uncited text (a general answer, made without a lookup)
// that states a figure about a client of the workspace, named in it or by "she", "he" or "they"
// after the sentence that named them: only a citation of that client's records could support it.
std::optional<std::string> uncited_client_figure(std::string_view text, std::span<const ClientRecords> clients);

// The word fold both sides are compared in: lower case, then a light English suffix fold.
std::string term_stem(std::string_view lower_word);
bool is_common_word(std::string_view lower_word);
// A word that tells who said or wrote a thing, or names the session itself ("said", "the notes
// record", "was seen on Saturday"), not what happened.
bool telling_word(std::string_view lower);
// Two lower-case rare words of one root ("ruminating", "rumination"); never two medicines or two
// diagnoses that only share a long beginning ("prednisone", "prednisolone").
bool same_root(std::string_view a, std::string_view b);

// The common-word table's text (one build-time file), words separated by white space, "#" lines
// are comments.
std::string_view common_words_table();
// The clinical abbreviations table's text (one build-time file): a line holds an abbreviation and
// one spelled-out form of it; "#" lines are comments.
std::string_view clinical_abbreviations_table();

}  // namespace talvorin::domain::assistant::grounding
