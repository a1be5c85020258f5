#include "domain/assistant/grounding/assertion_status.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <ranges>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "domain/assistant/grounding/figure_words.hpp"
#include "domain/assistant/grounding/term_support.hpp"
#include "domain/assistant/grounding/text_fold.hpp"
#include "domain/assistant/grounding/word_tables.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

enum class Scope : std::uint8_t { None, Forward, Backward, Both };
enum class TriggerKind : std::uint8_t { Status, Pseudo, Termination };

struct Trigger {
  std::vector<std::string> words;
  TriggerKind kind = TriggerKind::Status;
  std::uint8_t flag = 0;
  Scope scope = Scope::None;
  bool negating_verb = false;  // "missed": a plain negation before it undoes it
};

// The flags compared between a claim and its evidence: a past finding may be told in any tense.
constexpr std::uint8_t kCompared = kAssertNegated | kAssertPossible | kAssertOther;

std::vector<std::string_view> cells_of(std::string_view line, char separator) {
  std::vector<std::string_view> cells;
  std::size_t from = 0;
  while (from <= line.size()) {
    std::size_t at = line.find(separator, from);
    if (at == std::string_view::npos) at = line.size();
    cells.push_back(line.substr(from, at - from));
    from = at + 1;
  }
  return cells;
}

template <class Visit>
void each_line(std::string_view table, Visit&& visit) {
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && !line.starts_with("#")) visit(line);
  }
}

struct Tables {
  // Triggers by their first word, longest first.
  std::unordered_map<std::string, std::vector<Trigger>> triggers;
  std::unordered_set<std::string> stop_words;
  Tables() {
    each_line(assertion_triggers_table(), [&](std::string_view line) {
      const auto cells = cells_of(line, '\t');
      if (cells.size() != 3) return;
      Trigger t;
      for (const auto word : cells_of(cells[0], ' '))
        if (!word.empty()) t.words.emplace_back(word);
      if (t.words.empty()) return;
      const std::string_view kind = cells[1];
      if (kind == "pseudo") {
        t.kind = TriggerKind::Pseudo;
      } else if (kind == "termination") {
        t.kind = TriggerKind::Termination;
      } else {
        t.negating_verb = kind == "negating";
        t.flag = kind == "negated" || kind == "negating"        ? kAssertNegated
                 : kind == "possible" || kind == "hypothetical" ? kAssertPossible
                 : kind == "other"                              ? kAssertOther
                 : kind == "historical"                         ? kAssertHistorical
                                                                : 0;
        if (t.flag == 0) return;
      }
      const std::string_view scope = cells[2];
      t.scope = scope == "forward"    ? Scope::Forward
                : scope == "backward" ? Scope::Backward
                : scope == "both"     ? Scope::Both
                                      : Scope::None;
      triggers[t.words.front()].push_back(std::move(t));
    });
    for (auto& [first, list] : triggers)
      std::stable_sort(list.begin(), list.end(),
                       [](const Trigger& a, const Trigger& b) { return a.words.size() > b.words.size(); });
    each_line(stop_words_table(), [&](std::string_view line) {
      for (const auto word : cells_of(line, ' '))
        if (!word.empty()) stop_words.emplace(word);
    });
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\n'; }
bool ends_clause(char32_t c) { return c == U';' || c == U':' || c == U'\u2014' || c == U'\u2013'; }

struct RawWord {
  std::string lower;
  bool capitalised = false;  // a capital and then small letters, as a name is written
  bool clause_start = false;
  bool comma_before = false;
};

// Words that open a phrase of time ("by 9 March", "on 25 May", "in June", "after that").
bool is_time_preposition(std::string_view word) {
  static constexpr std::string_view kTime[] = {"by", "on", "in", "after", "before", "since", "until", "during", "at"};
  return std::ranges::find(kTime, word) != std::end(kTime);
}

// Words that open a clause put before the main one ("While Robin was in hospital, …").
bool subordinator(std::string_view word) {
  // Not "if" or "unless": a condition's main clause is as hypothetical as the condition.
  static constexpr std::string_view kOpeners[] = {"while",   "when",     "whenever", "after", "before", "since",
                                                  "because", "although", "though",   "once",  "until",  "whereas"};
  return std::ranges::find(kOpeners, word) != std::end(kOpeners);
}

bool helping_verb(std::string_view word) {
  static constexpr std::string_view kHelping[] = {"has",  "hasn", "have", "haven", "had",  "hadn", "is",
                                                  "isn",  "are",  "aren", "was",   "wasn", "were", "weren",
                                                  "will", "won",  "does", "doesn", "did",  "didn"};
  return std::ranges::find(kHelping, word) != std::end(kHelping);
}

bool conditional_modal(std::string_view word) {
  static constexpr std::string_view kModals[] = {"would", "will", "could", "might", "should"};
  return std::ranges::find(kModals, word) != std::end(kModals);
}

// A clause joined after a comma starts anew: no earlier trigger reaches its findings. So does the
// main clause after the comma that ends a clause put before it.
void mark_joined_clauses(std::vector<RawWord>& sentence) {
  bool put_before = false;
  for (std::size_t i = 0; i < sentence.size(); ++i) {
    // One with a named subject of its own ("While Robin was in hospital, …"). Without one ("Since
    // losing her job, her sister …", "Since he lost his job, her partner …") it is about the main
    // clause's subject and reads with it.
    if (sentence[i].clause_start)
      put_before = subordinator(sentence[i].lower) && i + 1 < sentence.size() && sentence[i + 1].capitalised;
    if (i > 0 && sentence[i].comma_before && put_before) {
      sentence[i].clause_start = true;
      put_before = false;
      continue;
    }
    if (i + 1 < sentence.size() && sentence[i].comma_before &&
        joins_clause(sentence[i].lower, sentence[i + 1].lower, sentence[i + 1].capitalised))
      sentence[i].clause_start = true;
    // A clause put after the main one, with a named subject and verb of its own, is that subject's
    // ("… had a stillbirth before Robin was born").
    if (i > 0 && subordinator(sentence[i].lower) && i + 2 < sentence.size() && sentence[i + 1].capitalised &&
        !month_number(sentence[i + 1].lower) && helping_verb(sentence[i + 2].lower))
      sentence[i].clause_start = true;
    // "And" before a helping verb of its own is a second clause of the same subject, comma or not
    // ("was admitted twice in her twenties and hasn't been admitted since").
    const auto helping = [&](std::size_t k) { return k < sentence.size() && helping_verb(sentence[k].lower); };
    if (sentence[i].lower == "and" && helping(i + 1)) sentence[i].clause_start = true;
    // After a comma, also with a subject of its own between (", and bloods are to confirm it", ", and
    // no diagnosis has been made").
    const auto word = [&](std::size_t k) {
      return k < sentence.size() && !tables().stop_words.contains(sentence[k].lower);
    };
    // A subject of up to three words ("and a formal assessment is booked").
    const auto subject_then_helping = [&] {
      for (std::size_t k = i + 2; k < sentence.size() && k <= i + 4 && !sentence[k].comma_before; ++k)
        if (helping(k)) return std::ranges::any_of(std::views::iota(i + 1, k), word);
      return false;
    };
    if (sentence[i].comma_before && clause_joint(sentence[i].lower) && subject_then_helping())
      sentence[i].clause_start = true;
    // A participle after a comma tells a clause of its own (", having used it in her twenties").
    if (sentence[i].comma_before && (sentence[i].lower == "having" || sentence[i].lower == "being"))
      sentence[i].clause_start = true;
    // Also past a phrase of time before its subject (", and by 9 March Robin had stopped it",
    // ", and on 25 May she said").
    if (sentence[i].comma_before && !sentence[i].clause_start && clause_joint(sentence[i].lower))
      for (std::size_t k = i + 1; k < sentence.size() && k <= i + 4 && !sentence[k].comma_before; ++k) {
        if (month_number(sentence[k].lower) && sentence[k].capitalised) continue;
        if (sentence[k].capitalised || subject_pronoun(sentence[k].lower)) {
          sentence[i].clause_start = k > i + 1 && is_time_preposition(sentence[i + 1].lower);
          break;
        }
      }
  }
}

// Sentences of letter words; "n't" reads "not", a full stop after one letter or a title ends none.
std::vector<std::vector<RawWord>> raw_sentences(std::string_view text) {
  std::string folded = fold_text(text);
  // A hyphen with a space either side is a dash ("R/o bipolar II - psychiatry to review").
  for (std::size_t at = folded.find(" - "); at != std::string::npos; at = folded.find(" - ", at + 3))
    folded[at + 1] = ';';
  // A note's "?fibromyalgia" is a query of it, not a question's end.
  for (std::size_t at = folded.find('?'); at != std::string::npos; at = folded.find('?', at + 1))
    if (at + 1 < folded.size() && std::isalpha(static_cast<unsigned char>(folded[at + 1])) &&
        (at == 0 || folded[at - 1] == ' ' || folded[at - 1] == '\n' || folded[at - 1] == '('))
      folded.replace(at, 1, "query ");
  std::vector<std::vector<RawWord>> sentences(1);
  std::string current;
  bool cap = false;
  bool later_capital = false;
  bool clause = true;
  bool comma = false;
  const auto flush = [&] {
    if (current.empty()) return;
    auto& sentence = sentences.back();
    if (current == "t" && !sentence.empty() && sentence.back().lower.ends_with("n")) current = "not";
    // "cannot" is "can not", as "can't" is.
    if (current == "cannot") {
      sentence.push_back({"can", cap && !later_capital, clause, comma});
      clause = false;
      comma = false;
      current = "not";
      cap = false;
    }
    sentence.push_back({std::move(current), cap && !later_capital, clause, comma});
    later_capital = false;
    current.clear();
    clause = false;
    comma = false;
  };
  for_each_code_point(folded, [&](char32_t c) {
    const bool ascii = c < 0x80;
    const bool upper = ascii && c >= 'A' && c <= 'Z';
    if (ascii ? (upper || (c >= 'a' && c <= 'z')) : is_alphabetic(c)) {
      const bool capital = ascii ? upper : is_uppercase(c);
      if (current.empty()) {
        cap = capital;
      } else if (capital) {
        later_capital = true;
      }
      if (ascii) {
        current.push_back(static_cast<char>(upper ? c - 'A' + 'a' : c));
      } else {
        current += lower_char(c);
      }
      return;
    }
    const std::string last = current;
    flush();
    if (ends_sentence(c)) {
      if (c == U'.' && (last.size() == 1 || last == "dr" || last == "mr" || last == "mrs" || last == "ms")) return;
      if (!sentences.back().empty()) sentences.emplace_back();
      clause = true;
    } else if (ends_clause(c)) {
      // A short heading before a colon is what follows it is about ("Son (13): screen time 6-8 h",
      // "Denies: SI, HI"), so its trigger reaches on.
      const auto& sentence = sentences.back();
      std::size_t words = 0;
      for (std::size_t k = sentence.size(); k-- > 0;) {
        ++words;
        if (sentence[k].clause_start) break;
      }
      clause = !(c == U':' && !sentence.empty() && words <= 3);
    } else if (c == U',') {
      comma = true;
    }
  });
  flush();
  if (sentences.back().empty()) sentences.pop_back();
  for (auto& sentence : sentences) mark_joined_clauses(sentence);
  return sentences;
}

bool matches_at(const std::vector<RawWord>& sentence, std::size_t i, const Trigger& t) {
  if (i + t.words.size() > sentence.size()) return false;
  for (std::size_t k = 0; k < t.words.size(); ++k) {
    if (sentence[i + k].lower != t.words[k]) return false;
    if (k > 0 && sentence[i + k].clause_start) return false;
  }
  return true;
}

bool listed_in(std::string_view word, std::span<const std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

// Words that measure a span of time ("the past two years", "the past few weeks").
bool span_word(std::string_view word) {
  static constexpr std::string_view kSpan[] = {"few",   "couple", "several", "two",   "three",   "four",
                                               "five",  "six",    "seven",   "eight", "nine",    "ten",
                                               "many",  "day",    "days",    "week",  "weeks",   "fortnight",
                                               "month", "months", "year",    "years", "session", "sessions"};
  return listed_in(word, kSpan);
}

// Where the words naming someone at `i` begin: past "her", "the", "Robin's".
std::size_t phrase_start(const std::vector<RawWord>& sentence, std::size_t i) {
  static constexpr std::string_view kDeterminers[] = {"a", "an", "the", "her", "his", "their", "my", "our", "own"};
  static constexpr std::string_view kKinAdjectives[] = {"younger", "older",  "elder", "eldest", "youngest",
                                                        "oldest",  "little", "baby",  "late",   "teenage"};
  std::size_t k = i;
  while (k > 0 && !sentence[k].clause_start) {
    const std::string& before = sentence[k - 1].lower;
    if (listed_in(before, kDeterminers) || listed_in(before, kKinAdjectives)) {
      --k;
    } else if (before == "old" && k >= 2 && (sentence[k - 2].lower == "year" || sentence[k - 2].lower == "years")) {
      k -= 2;  // "her 13-year-old son"
    } else if (before == "s" && k >= 2 && !sentence[k - 1].clause_start) {
      k -= 2;  // a possessive: "Robin's mother"
    } else {
      break;
    }
  }
  return k;
}

// "Robin and her partner", "she and her mother" at a clause's start: beside the client.
bool beside_client(const std::vector<RawWord>& sentence, std::size_t i) {
  static constexpr std::string_view kClient[] = {"she", "he", "they", "client", "patient"};
  const std::size_t k = phrase_start(sentence, i);
  return k >= 2 && sentence[k - 1].lower == "and" && !sentence[k].clause_start &&
         (sentence[k - 2].capitalised || listed_in(sentence[k - 2].lower, kClient)) &&
         (k == 2 || sentence[k - 2].clause_start);
}

// Words that may follow a doer named after "by" ("by her about the debt", "by Robin at home").
constexpr std::string_view kPrepositionsAfterDoer[] = {"about",   "at",   "in",  "on",   "after",
                                                       "before",  "over", "for", "with", "during",
                                                       "because", "when", "and", "but",  "so"};

// Whether someone else named at `i` is the one a passive tells the client did something to: "her
// brother was confronted by her", "her mother had been visited by Robin".
bool done_to_by_client(const std::vector<RawWord>& sentence, std::size_t i) {
  static constexpr std::string_view kHaving[] = {"has", "have", "had"};
  static constexpr std::string_view kBeing[] = {"was", "were", "is", "are", "been", "being"};
  static constexpr std::string_view kClient[] = {"her", "him", "them", "she", "he", "they", "client", "patient"};
  std::size_t k = i + 1;
  if (k < sentence.size() && listed_in(sentence[k].lower, kHaving)) ++k;
  if (k >= sentence.size() || !listed_in(sentence[k].lower, kBeing)) return false;
  k += 2;  // past the participle
  if (k + 1 >= sentence.size() || sentence[k].lower != "by" || sentence[k].clause_start) return false;
  const RawWord& doer = sentence[k + 1];
  if (doer.lower == "the" && k + 2 < sentence.size()) return listed_in(sentence[k + 2].lower, kClient);
  // "by her" alone, not "by her mother".
  const bool alone = k + 2 >= sentence.size() || sentence[k + 2].clause_start ||
                     listed_in(sentence[k + 2].lower, kPrepositionsAfterDoer);
  return (listed_in(doer.lower, kClient) && alone) || (doer.capitalised && alone);
}

// Whether the words naming someone else from `k` are what a verb acts on where the clause's subject
// is other people, not the client: "older boys at school bullied Robin's son" tells of the son.
bool acted_on_by_others(const std::vector<RawWord>& sentence, std::size_t k) {
  static constexpr std::string_view kClient[] = {"she", "he", "they", "i", "we", "client", "patient"};
  if (k < 2 || sentence[k].clause_start) return false;
  const RawWord& verb = sentence[k - 1];
  if (verb.capitalised || verb.lower.size() <= 2 || tables().stop_words.contains(verb.lower)) return false;
  std::size_t start = k - 1;
  while (start > 0 && !sentence[start].clause_start) --start;
  bool people = false;
  for (std::size_t j = start; j + 1 < k; ++j) {
    const RawWord& w = sentence[j];
    if (listed_in(w.lower, kClient) || (w.capitalised && is_proper_name(w.lower))) return false;
    people = people || names_people(w.lower);
  }
  return people;
}

// Whether someone else named at `i` ("mother") is whose the sentence's findings are: the subject of
// its clause ("her mother has dementia", "Robin's son is 12", "she said her partner drinks"). After a
// preposition ("argued with her mother"; not "from" or "by", which name whose the act is), as the
// object of a verb ("told her mother") or beside the client ("Robin and her partner argued") they are
// whom the client's finding involves.
bool experiencer_at(const std::vector<RawWord>& sentence, std::size_t i) {
  static constexpr std::string_view kIntroducers[] = {
      "that", "said", "says", "say", "reported", "reports", "stated", "states", "explained", "explains", "mentioned",
      "mentions", "thinks", "thought", "believes", "believed", "feels", "felt", "worries", "worried", "because",
      "since", "as", "when", "while", "and", "or", "but", "so", "family",
      // whose the act is: "a visit from her mother"; whose the finding is: "diagnosed in her mother"
      "from", "by", "in"};
  // "Her mother's hip operation", wherever it stands, is the mother's.
  if (i + 1 < sentence.size() && sentence[i + 1].lower == "s" && !sentence[i + 1].clause_start) return true;
  if (done_to_by_client(sentence, i)) return false;
  const std::size_t k = phrase_start(sentence, i);
  // At a clause's start, also after a clause put before it ("Since he lost his job, her partner …").
  if (k == 0 || sentence[k].clause_start || sentence[k].comma_before) return true;
  if (beside_client(sentence, i)) return false;
  if (acted_on_by_others(sentence, k)) return true;
  // A name before it ("Олена, a friend, visited") is that person.
  return sentence[k - 1].capitalised || listed_in(sentence[k - 1].lower, kIntroducers);
}

std::vector<AssertedWord> assert_sentence(const std::vector<RawWord>& sentence) {
  const auto& table = tables();
  std::vector<AssertedWord> out(sentence.size());
  for (std::size_t i = 0; i < sentence.size(); ++i) out[i] = {sentence[i].lower, 0, sentence[i].capitalised, false};
  bool shared = false;
  // The triggers found, in order, and where each scope stops: a termination or a clause's start.
  struct Found {
    std::size_t start = 0;
    std::size_t end = 0;
    const Trigger* trigger = nullptr;
  };
  std::vector<Found> found;
  for (std::size_t i = 0; i < sentence.size();) {
    const auto it = table.triggers.find(sentence[i].lower);
    const Trigger* hit = nullptr;
    if (it != table.triggers.end())
      for (const auto& t : it->second)
        if (matches_at(sentence, i, t)) {
          hit = &t;
          break;
        }
    // "May" written capitalised inside a sentence is the month ("on 11 May"), not the modal.
    if (hit && i > 0 && sentence[i].capitalised && sentence[i].lower == "may") hit = nullptr;
    if (hit && hit->flag == kAssertOther && hit->words.size() == 1 && !experiencer_at(sentence, i)) {
      shared = shared || beside_client(sentence, i);
      hit = nullptr;
    }
    // "Over the past two years" is a span up to now, not the past.
    if (hit && hit->flag == kAssertHistorical && hit->words.back() == "past" &&
        i + hit->words.size() < sentence.size() && span_word(sentence[i + hit->words.size()].lower))
      hit = nullptr;
    if (!hit) {
      ++i;
      continue;
    }
    found.push_back({i, i + hit->words.size(), hit});
    for (std::size_t k = i; k < i + hit->words.size(); ++k) out[k].trigger = true;
    i += hit->words.size();
  }
  if (shared)
    for (auto& w : out) w.shared = true;
  const auto terminates = [&](std::size_t k) {
    return std::ranges::any_of(
        found, [&](const Found& f) { return f.trigger->kind == TriggerKind::Termination && f.start == k; });
  };
  const auto stops = [&](std::size_t k) { return sentence[k].clause_start || terminates(k); };
  // "Has not missed any doses", "never stopped taking it": a negation of a negating verb undoes it, so
  // neither reaches the finding.
  std::vector<bool> undone(found.size(), false);
  std::vector<std::size_t> reach(found.size(), sentence.size());
  for (std::size_t a = 0; a < found.size(); ++a) {
    const Trigger& outer = *found[a].trigger;
    if (outer.flag != kAssertNegated || outer.negating_verb || outer.words.size() != 1 || outer.scope != Scope::Forward)
      continue;
    for (std::size_t b = a + 1; b < found.size(); ++b) {
      const Trigger& inner = *found[b].trigger;
      const bool within = std::ranges::none_of(std::views::iota(found[a].end, found[b].start), stops);
      if (!within) break;
      if (inner.negating_verb) {
        undone[b] = true;
        reach[a] = found[b].start;
        break;
      }
    }
  }
  for (std::size_t n = 0; n < found.size(); ++n) {
    const auto& f = found[n];
    const Trigger& t = *f.trigger;
    if (t.kind != TriggerKind::Status || undone[n]) continue;
    // A condition put after its main clause makes that clause as hypothetical when a modal tells it
    // ("would be referred if her score rose").
    if (t.flag == kAssertPossible && t.words.size() == 1 && t.words[0] == "if")
      for (std::size_t k = f.start; k-- > 0 && !sentence[k + 1].clause_start;)
        if (conditional_modal(sentence[k].lower)) {
          for (std::size_t j = k + 1; j < f.start; ++j) out[j].status |= t.flag;
          break;
        }
    // Someone named telling it ("… and on 7 October Robin said …") speaks of themselves from there.
    const auto new_teller = [&](std::size_t k) {
      return t.flag == kAssertOther && sentence[k].capitalised && k + 1 < sentence.size() &&
             telling_word(sentence[k + 1].lower);
    };
    if (t.scope == Scope::Forward || t.scope == Scope::Both)
      for (std::size_t k = f.end; k < reach[n] && k < sentence.size() && !stops(k) && !new_teller(k); ++k)
        out[k].status |= t.flag;
    if (t.scope == Scope::Backward || t.scope == Scope::Both)
      for (std::size_t k = f.start; k-- > 0 && !sentence[k + 1].clause_start;) {
        if (terminates(k)) break;
        out[k].status |= t.flag;
      }
  }
  // "Nearly fainted", "almost relapsed": it did not happen.
  for (std::size_t k = 0; k + 1 < sentence.size(); ++k)
    if ((sentence[k].lower == "nearly" || sentence[k].lower == "almost") && sentence[k + 1].lower.ends_with("ed") &&
        !sentence[k + 1].clause_start) {
      out[k].trigger = true;
      out[k + 1].status |= kAssertNegated;
    }
  // "Her mother, who has COPD": the relative clause is that person's.
  for (std::size_t k = 1; k + 1 < sentence.size(); ++k)
    if (sentence[k].lower == "who" && names_other_person(sentence[k - 1].lower))
      for (std::size_t j = k + 1; j < sentence.size() && !stops(j); ++j) out[j].status |= kAssertOther;
  return out;
}

// A word that can carry a finding: not a function word, not a trigger.
bool bears_finding(const AssertedWord& w) {
  return !w.trigger && w.lower.size() > 2 && !tables().stop_words.contains(w.lower);
}

struct Held {
  std::uint8_t statuses = 0;          // a bit per compared status the evidence gives the word
  std::uint8_t present_statuses = 0;  // the same, of its uses not marked as past
  bool lower_case = false;    // written in small letters somewhere, so no name
  bool past = false;          // told as past somewhere
  bool present = false;       // told without a mark of the past somewhere
};

}  // namespace

bool names_other_person(std::string_view lower_word) {
  const auto found = tables().triggers.find(std::string(lower_word));
  if (found == tables().triggers.end()) return false;
  return std::ranges::any_of(found->second, [](const Trigger& t) { return t.words.size() == 1 && t.flag == kAssertOther; });
}

bool clause_joint(std::string_view lower_word) {
  static constexpr std::string_view kJoints[] = {"and", "but", "so", "or"};
  return listed_in(lower_word, kJoints);
}

bool subject_pronoun(std::string_view lower_word) {
  static constexpr std::string_view kSubjects[] = {"she", "he", "they", "i", "we"};
  return listed_in(lower_word, kSubjects);
}

bool joins_clause(std::string_view joint, std::string_view next_lower, bool next_capitalised) {
  return clause_joint(joint) && (next_capitalised || subject_pronoun(next_lower));
}

bool is_stop_word(std::string_view lower_word) { return tables().stop_words.contains(std::string(lower_word)); }

std::vector<std::vector<AssertedWord>> asserted_sentences(std::string_view text) {
  std::vector<std::vector<AssertedWord>> out;
  for (const auto& sentence : raw_sentences(text)) out.push_back(assert_sentence(sentence));
  return out;
}

bool assertions_held(std::string_view prose, std::span<const std::string_view> evidence) {
  const auto claims = asserted_sentences(prose);
  // The stems the claim's findings use; evidence is read only for those.
  std::unordered_map<std::string, Held> seen;
  for (const auto& sentence : claims)
    for (const auto& w : sentence)
      if (bears_finding(w)) seen.emplace(term_stem(w.lower), Held{});
  if (seen.empty()) return true;
  for (const auto text : evidence)
    for (const auto& sentence : asserted_sentences(text))
      for (const auto& w : sentence) {
        if (w.trigger || w.lower.size() <= 2) continue;
        if (auto it = seen.find(term_stem(w.lower)); it != seen.end()) {
          auto bit = static_cast<std::uint8_t>(1u << (w.status & kCompared));
          if (w.shared) bit |= static_cast<std::uint8_t>(1u << ((w.status | kAssertOther) & kCompared));
          it->second.statuses |= bit;
          if (!(w.status & kAssertHistorical)) it->second.present_statuses |= bit;
          it->second.lower_case = it->second.lower_case || !w.capitalised;
          ((w.status & kAssertHistorical) ? it->second.past : it->second.present) = true;
        }
      }
  for (const auto& sentence : claims) {
    std::size_t agree = 0;
    std::size_t disagree = 0;
    for (const auto& w : sentence) {
      if (!bears_finding(w)) continue;
      const Held& found = seen.at(term_stem(w.lower));
      // A present claim is read against what the evidence says of now, where it says anything.
      const bool present = !(w.status & kAssertHistorical);
      const std::uint8_t held = present && found.present_statuses != 0 ? found.present_statuses : found.statuses;
      // A name is no finding: who a sentence is about is the client check's to read.
      if (held == 0 || (w.capitalised && !found.lower_case)) continue;
      const std::uint8_t status = w.status & kCompared;
      // A finding the evidence marks only as past ("used to", "history of") is no present one; a
      // past one may be told in any tense, so the other way round holds.
      if (present && found.past && !found.present) {
        // Not doing now what was done only in the past ("hasn't self-harmed since") says no more
        // than that it is past.
        if (status != kAssertNegated) ++disagree;
        continue;
      }
      // Plain on both sides says nothing either way.
      if (status == 0 && (held & 1u)) continue;
      if (held & (1u << status)) {
        ++agree;
      } else {
        ++disagree;
      }
    }
    if (disagree > 0 && disagree >= agree) return false;
  }
  return true;
}

}  // namespace talvorin::domain::assistant::grounding
