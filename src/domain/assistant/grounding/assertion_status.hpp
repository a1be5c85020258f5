// What a sentence asserts of each of its words, read the way clinical text processing reads
// findings: negated ("denies low mood"), possible or hypothetical ("possible panic disorder",
// "referred for an ADHD assessment", "if the insomnia returns"), historical ("history of
// self-harm") or about someone other than the client ("her mother has bipolar disorder"), from the
// published trigger lists kept as data (assertion_triggers_en.txt). A claim is held only by
// evidence that asserts its words the same way. Pure; the tables are read once and shared.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::domain::assistant::grounding {

enum AssertionFlag : std::uint8_t {
  kAssertNegated = 1,
  kAssertPossible = 2,  // possible, hypothetical or an indication
  kAssertOther = 4,     // about someone other than the client
  kAssertHistorical = 8,
};

struct AssertedWord {
  std::string lower;
  std::uint8_t status = 0;
  bool capitalised = false;  // a capital and then small letters
  bool trigger = false;      // part of a trigger phrase itself
  bool shared = false;       // someone else's too: the client did it with them ("Robin and her mother argued")
};

// The words of a text, sentence by sentence, each with the assertion its sentence gives it.
std::vector<std::vector<AssertedWord>> asserted_sentences(std::string_view text);

// False when some sentence of the prose asserts its findings otherwise than every cited text
// that holds them: more of its status-bearing words disagree with the evidence than agree.
bool assertions_held(std::string_view prose, std::span<const std::string_view> evidence);

// A function word of the stop-word table ("the", "and").
bool is_stop_word(std::string_view lower_word);

// Whether a word after a comma joins a clause of its own: "and", "but", "so" or "or" before a
// subject (", and she is waiting", ", but Robin …"). A list ("no fever, chills, or cough") goes on.
bool joins_clause(std::string_view joint, std::string_view next_lower, bool next_capitalised);
// "and", "but", "so" or "or": a word that may join a clause of its own.
bool clause_joint(std::string_view lower_word);
// "she", "he", "they", "i" or "we".
bool subject_pronoun(std::string_view lower_word);

// A word the trigger table takes for someone other than the client ("son", "partner").
bool names_other_person(std::string_view lower_word);

// The trigger table's and stop-word table's text (build-time files); "#" lines are comments.
std::string_view assertion_triggers_table();
std::string_view stop_words_table();

}  // namespace talvorin::domain::assistant::grounding
