/*
 * Turns a typed sentence into a SearchQuery: the text is cut into tokens, passes remove the words
 * that name a date, a speaker, a client or a record kind, and the tokens left over become the free
 * text. The passes of Parse share one token list and run in rounds until a round removes nothing,
 * because removing one phrase can give another pass what it was waiting for. SearchConstraints can
 * then narrow the query, and SearchScope turns it into the filter for the knowledge index. Filters
 * the user chose to ignore leave their words in the text instead.
 */
#include "domain/search/search_query.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <set>

#include "domain/unicode_text.hpp"

namespace talvorin::domain::search {
namespace {

using Fail = std::unexpected<SearchQueryError>;

// Compared whole and in lower case, without stemming, so each form needs its own entry. Keep the
// array size equal to the list: a larger one adds empty entries, and those would match the empty
// string Parse::text gives past the end.
constexpr std::array<std::string_view, 31> kSpeechVerbs{
    "say",       "says",    "said",     "saying",    "ask",       "asks",       "asked",      "talk",
    "talks",     "talked",  "speak",    "speaks",    "spoke",     "bring",      "brings",     "brought",
    "report",    "reports", "reported", "mention",   "mentions",  "mentioned",  "discuss",    "discusses",
    "discussed", "suggest", "suggests", "suggested", "recommend", "recommends", "recommended"};
// Keeps a capital at the start of a sentence, as in "Show", from passing for a name. The words
// under four letters matter to scope_for_subject, which has no length test of its own.
constexpr std::array<std::string_view, 54> kFunctionWords{
    "the",   "and",   "for",   "all",    "any",    "who",    "why",    "how",     "her",     "his",    "our",
    "you",   "can",   "may",   "not",    "but",    "from",   "with",   "that",    "this",    "they",   "them",
    "then",  "than",  "what",  "when",   "your",   "will",   "must",   "into",    "onto",    "over",   "show",
    "find",  "about", "these", "those",  "their",  "there",  "where",  "could",   "would",   "might",  "under",
    "after", "since", "until", "should", "before", "during", "search", "because", "between", "looking"};
// Ordinary words that are also names. For these a capital is not enough to match part of a
// client's name: "Grace" also needs "for" before it, a possessive or a speech verb after it. A
// client's full name needs no such context.
constexpr std::array<std::string_view, 27> kNameLikeWords{"hope",  "long",  "park",  "pain",  "mark",  "work",  "were",
                                                          "feel",  "rest",  "love",  "bill",  "rose",  "rich",  "cash",
                                                          "king",  "ward",  "grace", "faith", "grant", "young", "green",
                                                          "stone", "moody", "sleep", "brown", "white", "black"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}
bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

// Expects Token::text, where U+2019 is already a plain apostrophe: "jordan's" gives "jordan". The
// view points into the argument, so it lives no longer than that text.
std::string_view without_possessive(std::string_view text) {
  if (text.size() >= 2 && text.ends_with("'s")) text.remove_suffix(2);
  return text;
}
// Reads the raw text, which keeps the apostrophe as typed, so both forms are tested.
bool possessive(const Token& t) { return t.raw.ends_with("'s") || t.raw.ends_with("\u2019s"); }
char32_t first_char(std::string_view text) {
  std::size_t i = 0;
  return text.empty() ? 0 : domain::decode_at(text, i);
}

// Says whether the subject goes along with its verb. Pronouns and role words do; a capitalised
// name stays in the tokens so that clients_pass can still resolve it.
bool removable_subject(SearchSpeakerScope scope, std::string_view word) {
  return scope == SearchSpeakerScope::Therapist || one_of(word, {"he", "she", "they", "them", "client", "clients"});
}

// A missing bound is open on that side, so the other range's bound wins; otherwise the later start
// and the earlier end are kept. January 1 to February 1 met with January 15 onwards gives January
// 15 to February 1. Ranges that do not overlap give a start at or after the end, which
// SearchConstraints::apply refuses.
std::optional<DateRange> intersect(const std::optional<DateRange>& a, const DateRange& b) {
  if (!a) return b;
  DateRange out;
  out.start = !a->start ? b.start : !b.start ? a->start : std::max(*a->start, *b.start);
  out.end = !a->end ? b.end : !b.end ? a->end : std::min(*a->end, *b.end);
  return out;
}

// Working state of one parse. It refers to the caller's clients and ignored filters, so both must
// outlive it. Positions are indexes into tokens and shift with each removal, while the filters
// found add up over the rounds.
struct Parse {
  std::vector<Token> tokens;
  // Same index as clients: names[c] belongs to clients[c], so a client without a usable name still
  // needs its empty entry.
  std::vector<std::vector<std::string>> names;  // one token list per client
  const std::vector<KnownSearchClient>& clients;
  const SearchIgnoredFilters& ignored;
  Date today;
  SearchQuery query;
  // Collects each speaker the sentence names; the parser sets a speaker filter when exactly one is
  // left in the set.
  std::set<SearchSpeakerScope> scopes;
  // May hold the same client twice until the parser sorts it at the end.
  std::vector<Uuid> client_ids;

  // Gives an empty string past the end, so rules can look ahead without a bounds check. The
  // reference is stale once tokens are removed.
  const std::string& text(std::size_t i) const {
    static const std::string none;
    return i < tokens.size() ? tokens[i].text : none;
  }
  // Removes the given positions (in any order).
  void remove(std::vector<std::size_t> at) {
    // Erasing from the highest position down keeps the lower ones valid: for 1 and 3, token 3 goes
    // first and 1 still means the same token. A position left in twice would take a neighbour with
    // it.
    std::sort(at.begin(), at.end(), std::greater<>());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    for (auto i : at) tokens.erase(tokens.begin() + static_cast<long>(i));
  }

  // Offers range_at the words from each position to the end and takes the phrase it finds there.
  // Several phrases narrow one another through intersect. The word count found must be at least 1,
  // or the loop would stay at the same position.
  std::expected<bool, SearchQueryError> dates() {
    bool removed = false;
    std::size_t p = 0;
    while (p < tokens.size()) {
      std::vector<std::string> words;
      for (std::size_t i = p; i < tokens.size(); ++i) words.push_back(tokens[i].text);
      auto found = range_at(words, today);
      if (!found) return Fail(SearchQueryError::UnsupportedDate);
      if (!*found) {
        ++p;
        continue;
      }
      // An ignored date is stepped over as a whole, so its words stay in the free text. This comes
      // after the error test, so an unsupported date fails the parse even here.
      if (ignored.date) {
        p += (*found)->words;
        continue;
      }
      // The position stays put, since the token after the phrase has moved into it.
      tokens.erase(tokens.begin() + static_cast<long>(p), tokens.begin() + static_cast<long>(p + (*found)->words));
      query.date_range = intersect(query.date_range, (*found)->range);
      removed = true;
    }
    return removed;
  }

  // Finds who is speaking from a subject next to a speech verb, records the scope and removes the
  // phrase. With the speaker filter ignored it leaves the tokens alone.
  bool speech() {
    if (ignored.speaker) return false;
    bool removed = false;
    std::size_t p = 0;
    while (p < tokens.size()) {
      auto up_about = [&](std::size_t after) { return after < tokens.size() && one_of(text(after), {"up", "about"}); };
      // Matches a subject at s with a speech verb right after it, and removes the lead words from
      // p up to s as well. For "what did she say about sleep", p is 0 and s is 2: positions 0, 1,
      // 3, 4 and 2 go, "sleep" stays and the scope is Client. The texts must be read before remove
      // shifts them.
      auto subject_rule = [&](std::size_t s) -> bool {
        if (s + 1 >= tokens.size() || !speech_verb(text(s + 1))) return false;
        auto scope = scope_for_subject(tokens[s]);
        if (!scope) return false;
        scopes.insert(*scope);
        std::vector<std::size_t> gone;
        for (std::size_t i = p; i < s; ++i) gone.push_back(i);
        gone.push_back(s + 1);
        if (up_about(s + 2)) gone.push_back(s + 2);
        if (removable_subject(*scope, text(s))) gone.push_back(s);
        remove(gone);
        return true;
      };
      // Tried before the plain "did" rule, which would match one token later and leave "what"
      // behind in the text.
      if (text(p) == "what" && text(p + 1) == "did" && subject_rule(p + 2)) {
        removed = true;
        continue;
      }
      if (text(p) == "did" && subject_rule(p + 1)) {
        removed = true;
        continue;
      }
      std::optional<SearchSpeakerScope> fixed;
      // Without "did", just these words count as subjects. A client's name before a speech verb is
      // left to clients_pass.
      if (one_of(text(p), {"i", "therapist", "clinician"})) fixed = SearchSpeakerScope::Therapist;
      if (one_of(text(p), {"who", "client", "clients"})) fixed = SearchSpeakerScope::Client;
      if (fixed && p + 1 < tokens.size() && speech_verb(text(p + 1))) {
        scopes.insert(*fixed);
        std::vector<std::size_t> gone{p, p + 1};
        if (up_about(p + 2)) gone.push_back(p + 2);
        remove(gone);
        removed = true;
        continue;
      }
      ++p;
    }
    return removed;
  }

  // Decides whether the surroundings suggest a name, which clients_pass requires before it accepts
  // part of one. The position must be inside the token list.
  bool name_context(std::size_t p) const {
    if (p > 0 && one_of(text(p - 1), {"for", "with", "from", "about", "client", "clients"})) return true;
    if (possessive(tokens[p])) return true;
    if (p + 1 < tokens.size() && speech_verb(text(p + 1))) return true;
    auto bare = without_possessive(tokens[p].text);
    // The weakest sign is a capital, so it is held to more tests: "Jordan" passes, while "Ann" is
    // too short, "Show" is a function word and "Grace" is in the name-like list.
    return is_upper(first_char(tokens[p].raw)) && domain::char_count(bare) >= 4 && !query_function_word(bare) &&
           !in(kNameLikeWords, bare);
  }

  // At each position, collects the clients whose names could start there, takes the best match and
  // removes its words. A tie between two clients sets no filter and leaves the words in the text.
  bool clients_pass() {
    if (clients.empty()) return false;
    bool removed = false;
    std::size_t p = 0;
    while (p < tokens.size()) {
      struct Candidate {
        std::size_t client, count;
        // 3 for the full name, 2 for one exact word of it, 1 for a beginning of its words.
        int strength;
      };
      std::vector<Candidate> candidates;
      const bool context = name_context(p);
      for (std::size_t c = 0; c < names.size(); ++c) {
        const auto& name = names[c];
        // An empty name would pass the full comparison below at each position, with a count of 0.
        if (name.empty()) continue;
        bool full = p + name.size() <= tokens.size();
        for (std::size_t k = 0; full && k < name.size(); ++k) full = without_possessive(text(p + k)) == name[k];
        if (full) {
          candidates.push_back({c, name.size(), 3});
          continue;
        }
        if (!context) continue;
        auto word = without_possessive(text(p));
        // Fewer than three characters would let a short word or an initial match the start of many
        // names.
        bool long_enough = domain::char_count(word) >= 3;
        if (std::find(name.begin(), name.end(), word) != name.end()) {
          candidates.push_back({c, 1, 2});
        } else if (long_enough &&
                   std::any_of(name.begin(), name.end(), [&](const std::string& n) { return n.starts_with(word); })) {
          candidates.push_back({c, 1, 1});
        }
        // Counts words that begin the name's words in order, from its first word: "jord lees"
        // against "jordan leeson" gives 2. A run of 1 adds nothing to the tests above.
        std::size_t run = 0;
        while (p + run < tokens.size() && run < name.size()) {
          auto w = without_possessive(text(p + run));
          if (domain::char_count(w) < 3 || !name[run].starts_with(w)) break;
          ++run;
        }
        if (run >= 2) candidates.push_back({c, run, 1});
      }
      if (candidates.empty()) {
        ++p;
        continue;
      }
      // The number of words decides first and the strength second, so two words that merely begin
      // a name (2, 1) beat a one-word full name (1, 3).
      auto best = *std::max_element(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::pair{a.count, a.strength} < std::pair{b.count, b.strength};
      });
      // With a Jordan Lee and a Jordan Moss known, "for Jordan" scores (1, 2) for both, and
      // neither is chosen. "for Jordan Lee" scores (2, 3) for one of them and is clear.
      bool ambiguous = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
        return c.count == best.count && c.strength == best.strength && c.client != best.client;
      });
      if (ambiguous) {
        ++p;
        continue;
      }
      const Uuid id = clients[best.client].id;
      // Steps over the whole name, so that its second word is not tried alone against another
      // client.
      if (std::find(ignored.client_ids.begin(), ignored.client_ids.end(), id) != ignored.client_ids.end()) {
        p += best.count;
        continue;
      }
      client_ids.push_back(id);
      std::vector<std::size_t> gone;
      for (std::size_t i = p; i < p + best.count; ++i) gone.push_back(i);
      std::size_t after = p + best.count;
      // In "Jordan said" the verb belongs to the name and goes with it. An ignored speaker filter
      // holds back the scope, not this removal.
      if (after < tokens.size() && speech_verb(text(after))) {
        gone.push_back(after);
        if (!ignored.speaker) scopes.insert(SearchSpeakerScope::Client);
      }
      std::size_t first = p;
      // The linking word before the name goes too; "and" is included for lists such as "for Jordan
      // and Alex". In "notes for Jordan Lee sleep" the match is at 2, positions 1 to 3 go, and the
      // scan resumes at 1, now "sleep".
      if (p > 0 && one_of(text(p - 1), {"for", "and", "with", "from", "about", "client", "clients"})) {
        gone.push_back(p - 1);
        first = p - 1;
      }
      remove(gone);
      removed = true;
      p = first;
    }
    return removed;
  }

  // Takes a record kind just after "in" or "from", so "notes" elsewhere stays a search word.
  // Homework has a looser rule, described below.
  bool kinds_pass() {
    bool removed = false;
    std::size_t p = 0;
    while (p < tokens.size()) {
      const bool after_in = p > 0 && one_of(text(p - 1), {"in", "from"});
      std::optional<SearchRecordKind> kind;
      if (one_of(text(p), {"note", "notes"})) kind = SearchRecordKind::Notes;
      if (one_of(text(p), {"transcript", "transcripts"})) kind = SearchRecordKind::Transcripts;
      if (kind && after_in) {
        bool kind_ignored =
            std::find(ignored.record_kinds.begin(), ignored.record_kinds.end(), *kind) != ignored.record_kinds.end();
        if (!kind_ignored) {
          // A kind named twice is stored once, but its words are removed both times.
          if (std::find(query.record_kinds.begin(), query.record_kinds.end(), *kind) == query.record_kinds.end())
            query.record_kinds.push_back(*kind);
          remove({p - 1, p});
          removed = true;
          p = p - 1;
          continue;
        }
      }
      if (text(p) == "homework" && !ignored.section) {
        // Without "in" or "from", "homework" is a filter when a client, date or record kind is
        // already known, and a search word otherwise. In "homework in notes" the first round
        // leaves it and finds the kind; the second round then takes it as the section. A speaker
        // scope does not count here.
        bool filters_known = !client_ids.empty() || query.date_range || !query.record_kinds.empty();
        if (after_in || filters_known) {
          query.section_scope = SearchSectionScope::Homework;
          if (after_in) {
            remove({p - 1, p});
            p = p - 1;
          } else {
            remove({p});
          }
          removed = true;
          continue;
        }
      }
      ++p;
    }
    return removed;
  }
};

// Adds one run as a token after trimming joiners at its ends, so a quoted 'sleep' becomes sleep
// while the hyphen in "co-op" stays. A run of joiners alone adds nothing, which is why no token is
// empty.
void push_token(std::vector<Token>& tokens, std::string_view run) {
  // Trim characters that are not alphanumeric at both ends.
  std::size_t begin = 0, end = run.size();
  while (begin < end) {
    std::size_t i = begin;
    if (is_alphanumeric(domain::decode_at(run, i))) break;
    begin = i;
  }
  while (end > begin) {
    // Steps back over UTF-8 continuation bytes, whose top bits are 10, to reach the start of the
    // last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(run[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (is_alphanumeric(domain::decode_at(run, i))) break;
    end = start;
  }
  if (begin == end) return;
  std::string raw(run.substr(begin, end - begin));
  std::string text = lower(raw);
  // U+2019 takes three bytes in UTF-8, so three are replaced by one. The raw text keeps the typed
  // form, which the free text is built from.
  for (std::size_t at; (at = text.find("\u2019")) != std::string::npos;) text.replace(at, 3, "'");
  tokens.push_back({std::move(text), std::move(raw)});
}

}  // namespace

std::string_view message(SearchQueryError error) {
  switch (error) {
    case SearchQueryError::TooLong:
      return "Use a shorter search.";
    case SearchQueryError::ControlCharacters:
      return "Remove control characters from the search.";
    case SearchQueryError::UnsupportedDate:
      return "Choose a supported date range.";
    case SearchQueryError::InvalidFilters:
      return "Update your search filters and try again.";
  }
  return {};
}

// Takes Unicode's Alphabetic property plus the three number categories, so signs such as ½ count
// as well. Both tokenize and word_spans cut text by this test.
bool is_alphanumeric(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Apostrophes, hyphens and slashes join a run, which keeps names and numeric dates in one piece:
// "Dr. Lee's 5/12" gives "dr", "lee's" and "5/12".
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0, run_start = 0;
  bool in_run = false;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = domain::decode_at(text, i);
    bool word_char = is_alphanumeric(c) || c == U'\'' || c == U'-' || c == U'/' || c == U'\u2019';
    if (word_char && !in_run) run_start = at;
    if (!word_char && in_run) push_token(tokens, text.substr(run_start, at - run_start));
    in_run = word_char;
  }
  if (in_run) push_token(tokens, text.substr(run_start));
  return tokens;
}

bool speech_verb(std::string_view word) { return in(kSpeechVerbs, word); }
bool query_function_word(std::string_view word) { return in(kFunctionWords, word); }

// The order matters: "they" and "them" are also function words, so the pronouns must be accepted
// before those are refused. After that a capitalised word counts as a client, known or not.
std::optional<SearchSpeakerScope> scope_for_subject(const Token& token) {
  const auto& t = token.text;
  if (one_of(t, {"i", "therapist", "clinician"})) return SearchSpeakerScope::Therapist;
  if (one_of(t, {"he", "she", "they", "them", "client", "clients"})) return SearchSpeakerScope::Client;
  if (one_of(t, {"no", "not", "never", "anyone", "nobody", "someone", "anybody", "somebody", "everyone"}) ||
      query_function_word(t))
    return std::nullopt;
  if (is_upper(first_char(token.raw))) return SearchSpeakerScope::Client;
  return std::nullopt;
}

// Checks the text, runs the passes to a standstill, then settles what they collected. An error
// from the date pass ends the parse with no partial query.
std::expected<SearchQuery, SearchQueryError> parse_search_query_with_ignored(
    std::string_view text, Date today, const std::vector<KnownSearchClient>& clients,
    const SearchIgnoredFilters& ignored) {
  // Counted in characters, so accented letters do not use up the limit faster.
  if (domain::char_count(text) > 1024) return Fail(SearchQueryError::TooLong);
  if (domain::has_control(text)) return Fail(SearchQueryError::ControlCharacters);
  // The values go by position and must follow the order of Parse's fields.
  Parse parse{tokenize(text), {}, clients, ignored, today, {}, {}, {}};
  for (const auto& client : clients) {
    std::vector<std::string> name;
    // Names go through the same tokenizer as the query, so hyphens, apostrophes and case compare
    // alike.
    for (auto& token : tokenize(client.name)) name.push_back(std::move(token.text));
    parse.names.push_back(std::move(name));
  }
  // Ends because each further round needs at least one token removed. Each pass is called on the
  // left of the "or", since on the right it would be skipped once something had been removed.
  while (true) {
    auto dates = parse.dates();
    if (!dates) return Fail(dates.error());
    bool removed = *dates;
    removed = parse.speech() || removed;
    removed = parse.clients_pass() || removed;
    removed = parse.kinds_pass() || removed;
    if (!removed) break;
  }
  SearchQuery query = std::move(parse.query);
  // Sorting puts equal ids side by side, as unique needs, and makes the result independent of the
  // order in the sentence.
  std::sort(parse.client_ids.begin(), parse.client_ids.end(),
            [](const Uuid& a, const Uuid& b) { return a.bytes < b.bytes; });
  parse.client_ids.erase(std::unique(parse.client_ids.begin(), parse.client_ids.end()), parse.client_ids.end());
  for (const auto& id : parse.client_ids) query.client_ids.push_back(id.to_string());
  // A sentence that names both speakers gets no speaker filter.
  if (parse.scopes.size() == 1) query.speaker_scope = *parse.scopes.begin();
  for (const auto& token : parse.tokens) {
    if (!query.free_text.empty()) query.free_text += ' ';
    query.free_text += token.raw;
  }
  return query;
}

// Keys keep this order. A missing date, speaker or section is written as null, while missing
// clients and kinds are empty arrays.
nlohmann::ordered_json to_json(const SearchQuery& query) {
  nlohmann::ordered_json out;
  out["freeText"] = query.free_text;
  if (query.date_range) {
    auto date = [](const std::optional<Date>& d) {
      return d ? nlohmann::ordered_json(knowledge::format_date(*d)) : nlohmann::ordered_json(nullptr);
    };
    out["dateRange"] = {{"start", date(query.date_range->start)}, {"endExclusive", date(query.date_range->end)}};
  } else {
    out["dateRange"] = nullptr;
  }
  out["clientIds"] = query.client_ids;
  out["speakerScope"] =
      query.speaker_scope
          ? nlohmann::ordered_json(*query.speaker_scope == SearchSpeakerScope::Client ? "client" : "therapist")
          : nlohmann::ordered_json(nullptr);
  out["recordKinds"] = nlohmann::ordered_json::array();
  for (auto kind : query.record_kinds)
    out["recordKinds"].push_back(kind == SearchRecordKind::Notes ? "notes" : "transcripts");
  out["sectionScope"] = query.section_scope ? nlohmann::ordered_json("homework") : nlohmann::ordered_json(nullptr);
  return out;
}

// One unknown entry, or a client id that is malformed or nil, refuses the whole list. The limit of
// 32 applies before duplicates are dropped.
std::expected<SearchIgnoredFilters, SearchQueryError> SearchIgnoredFilters::parse(
    const std::vector<std::string>& entries) {
  if (entries.size() > 32) return Fail(SearchQueryError::InvalidFilters);
  SearchIgnoredFilters out;
  for (const auto& entry : entries) {
    if (entry == "date") {
      out.date = true;
    } else if (entry == "speaker") {
      out.speaker = true;
    } else if (entry == "section") {
      out.section = true;
    } else if (entry == "kind:notes") {
      out.record_kinds.push_back(SearchRecordKind::Notes);
    } else if (entry == "kind:transcripts") {
      out.record_kinds.push_back(SearchRecordKind::Transcripts);
    } else if (entry.starts_with("client:")) {
      auto id = Uuid::parse(std::string_view(entry).substr(7));
      if (!id || id->is_nil()) return Fail(SearchQueryError::InvalidFilters);
      out.client_ids.push_back(*id);
    } else {
      return Fail(SearchQueryError::InvalidFilters);
    }
  }
  std::sort(out.record_kinds.begin(), out.record_kinds.end());
  out.record_kinds.erase(std::unique(out.record_kinds.begin(), out.record_kinds.end()), out.record_kinds.end());
  std::sort(out.client_ids.begin(), out.client_ids.end(),
            [](const Uuid& a, const Uuid& b) { return a.bytes < b.bytes; });
  out.client_ids.erase(std::unique(out.client_ids.begin(), out.client_ids.end()), out.client_ids.end());
  return out;
}

std::optional<SearchScope> SearchScope::from_parsed(const SearchQuery& query) {
  SearchScope scope;
  for (const auto& text : query.client_ids) {
    auto id = Uuid::parse(text);
    if (!id) return std::nullopt;
    scope.client_ids.push_back(*id);
  }
  std::sort(scope.client_ids.begin(), scope.client_ids.end(),
            [](const Uuid& a, const Uuid& b) { return a.bytes < b.bytes; });
  scope.client_ids.erase(std::unique(scope.client_ids.begin(), scope.client_ids.end()), scope.client_ids.end());
  // Notes stand for three index kinds, transcripts for one.
  for (auto kind : query.record_kinds) {
    if (kind == SearchRecordKind::Transcripts) {
      scope.kinds.push_back(KnowledgeKind::Transcript);
    } else {
      scope.kinds.insert(scope.kinds.end(),
                         {KnowledgeKind::NoteSection, KnowledgeKind::Recap, KnowledgeKind::ClinicianNote});
    }
  }
  // Homework narrows the kinds to note sections when none were named or notes were among them.
  // With transcripts alone the kinds stay as they are.
  if (query.section_scope) {
    bool has_section =
        std::find(scope.kinds.begin(), scope.kinds.end(), KnowledgeKind::NoteSection) != scope.kinds.end();
    if (scope.kinds.empty() || has_section) scope.kinds = {KnowledgeKind::NoteSection};
  }
  std::sort(scope.kinds.begin(), scope.kinds.end());
  scope.kinds.erase(std::unique(scope.kinds.begin(), scope.kinds.end()), scope.kinds.end());
  if (query.date_range) {
    scope.date_from = query.date_range->start;
    scope.date_to = query.date_range->end;
  }
  scope.section_scope = query.section_scope;
  if (query.speaker_scope)
    scope.speaker_role = *query.speaker_scope == SearchSpeakerScope::Client ? KnowledgeSpeakerRole::Client
                                                                            : KnowledgeSpeakerRole::Therapist;
  return scope;
}

knowledge::KnowledgeFilter SearchScope::filter() const {
  // Passed by position, so the order must match what KnowledgeFilter expects.
  return {client_ids, kinds, section_scope, speaker_role, date_from, date_to};
}

// Clients are settled before dates, so after false the query may already carry the client id and
// should be dropped.
bool SearchConstraints::apply(SearchQuery& query) const {
  if (client_id) {
    const std::string id = client_id->to_string();
    // Each client the query names must be the fixed one; a query naming none simply receives it.
    // Just one side is lowered, so this relies on to_string giving lower case.
    for (const auto& existing : query.client_ids)
      if (lower(existing) != id) return false;
    query.client_ids = {id};
  }
  std::optional<Date> q_start = query.date_range ? query.date_range->start : std::nullopt;
  std::optional<Date> q_end = query.date_range ? query.date_range->end : std::nullopt;
  auto start = !q_start ? date_from : !date_from ? q_start : std::max(*q_start, *date_from);
  auto end = !q_end ? date_to : !date_to ? q_end : std::min(*q_end, *date_to);
  if (!end) {
    query.date_range = start ? std::optional<DateRange>(DateRange{start, std::nullopt}) : std::nullopt;
    return true;
  }
  // The end is exclusive, so a start equal to the end leaves no day and counts as a conflict.
  if (start && !(*start < *end)) return false;
  query.date_range = DateRange{start, end};
  return true;
}

}  // namespace talvorin::domain::search
