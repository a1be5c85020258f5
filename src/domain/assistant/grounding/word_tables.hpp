// The English word tables the answer checks read, built from published data when the program is
// built (generate/word_tables_main.cpp): SCOWL's word lists by size level, the derivational,
// synonym and antonym links of WordNet, its noun hierarchy for clinical terms, its verbs of
// changing magnitude and its abbreviations, and the Snowball English stemmer. Each table
// is text, one entry a line. Pure; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::domain::assistant::grounding {

// Words of ordinary English: SCOWL's lists up to its size level 35 (English, American and
// British), less clinical terms (a word one of whose noun senses lies under a disorder, a
// pathological state, a mental illness, a symptom, a therapy, a chemical element or a named
// medicine in WordNet, unless it is in SCOWL's commonest level).
std::string_view ordinary_words_table();
// A British spelling and its American one ("behaviour behavior"): SCOWL's British-only and
// American-only words that differ by one of the systematic spelling correspondences.
std::string_view spelling_variants_table();
// Two Snowball stems of one word family ("anxieti anxious"): WordNet's derivational links
// between single words, medicines left out, and its irregular inflections ("sleep slept").
std::string_view word_families_table();
// Clinical terms of several words ("panic disorder"), as the words of WordNet's lemmas.
std::string_view clinical_phrases_table();
// Names of people and places, lower case: SCOWL's proper names up to size level 50.
std::string_view proper_names_table();
// Two Snowball stems of words of one sense ("await wait"): the single words of each WordNet
// synset outside its clinical senses, up to SCOWL's size level 50.
std::string_view synonyms_table();
// Two Snowball stems of words of opposite sense ("gain lose"): WordNet's antonym links between
// single words, up to SCOWL's size level 50.
std::string_view antonyms_table();
// Snowball stems of verbs that change an amount ("rise", "drop", "gain"): the single words of
// WordNet's verbs below changing magnitude.
std::string_view magnitude_verbs_table();
// Snowball stems of ordinary nouns of people ("boy", "neighbour"): the single words of WordNet's
// nouns of persons up to SCOWL's size level 50.
std::string_view person_nouns_table();
// Abbreviations and a spelled-out form, one pair a line as in the clinical abbreviations table
// ("ECG electrocardiogram"): WordNet's noun lemmas written in capitals, of three letters or more,
// that name one synset only and are no ordinary word, with the other lemmas of their synset.
std::string_view abbreviations_table();

// Two names of one medicine, lower case ("fluoxetine prozac"): the single-word lemmas of each of
// WordNet's drug synsets, a trade name beside its substance.
std::string_view drug_names_table();
// The other names of the medicine a lower-case word names ("fluoxetine" for "prozac").
std::span<const std::string_view> other_drug_names(std::string_view lower_word);

// The Snowball English stem of a lower-case word.
std::string snowball_stem(std::string_view lower_word);
// True for a word of ordinary English (the table above), in either spelling.
bool is_ordinary_word(std::string_view lower_word);
// True for a word SCOWL lists as a name ("robin", "will"; not "june", a month).
bool is_proper_name(std::string_view lower_word);
// The word in American spelling when SCOWL lists it as a British one, else the word.
std::string_view american_spelling(std::string_view lower_word);
// The key a word's family is compared by: the Snowball stem of its American spelling.
std::string family_key(std::string_view lower_word);
// True when two family keys are one, or WordNet links their words by derivation.
bool same_family(std::string_view key_a, std::string_view key_b);
// The keys WordNet links to a family key by derivation.
std::span<const std::string_view> family_links(std::string_view key);
// The keys of words WordNet gives a sense of the family key's word ("wait" for "await").
std::span<const std::string_view> synonym_links(std::string_view key);
// True for an ordinary noun of people ("boys", "a stranger"), in any form.
bool names_people(std::string_view lower_word);
// True for a word of a verb that changes an amount ("rising", "rose", "dropped"), in any form.
bool changes_magnitude(std::string_view lower_word);
// The keys of words WordNet gives the opposite sense of the family key's word ("lose" for "gain").
std::span<const std::string_view> antonym_links(std::string_view key);
// The clinical terms of several words that start with a family key, each as its words' keys.
std::span<const std::vector<std::string>> clinical_phrases_from(std::string_view first_key);

}  // namespace talvorin::domain::assistant::grounding
