/*
 * Follows a typed search sentence to the pieces a search needs: date phrases become ranges of
 * days, names and speech verbs become filters, and the words left over stay as free text. The
 * parsed query then goes to SearchScope::from_parsed, which settles the record kinds. Separate
 * helpers build full-text expressions, cut excerpts with highlights and merge two ranked lists.
 * Phrases such as "last week" are measured from a day passed in, kToday in nearly all cases, so
 * the expected dates don't depend on the clock.
 */
#include <gtest/gtest.h>

#include "domain/search/search_dates.hpp"
#include "domain/search/search_query.hpp"
#include "domain/search/search_text.hpp"

namespace talvorin::domain::search {
namespace {

using namespace std::chrono;

// The parameter day hides the chrono type of the same name, which is why the type is written with
// its full namespace.
Date d(int y, unsigned m, unsigned day) { return year_month_day{year{y}, month{m}, std::chrono::day{day}}; }
const Date kToday = d(2026, 12, 16);  // a Wednesday

std::string show(const std::optional<Date>& date) { return date ? knowledge::format_date(*date) : "open"; }

// Flattens the two layers range_at returns into one string. An empty outer layer gives
// "unsupported", an empty inner one gives "none", and a match gives start..end/words, where words
// is how many tokens the phrase used up. "in march" thus reads 2026-03-01..2026-04-01/2. A side
// without a bound prints as "open".
std::string range_text(std::string_view phrase, Date today = kToday) {
  std::vector<std::string> words;
  for (auto& t : tokenize(phrase)) words.push_back(t.text);
  auto found = range_at(words, today);
  if (!found) return "unsupported";
  if (!*found) return "none";
  return show((*found)->range.start) + ".." + show((*found)->range.end) + "/" + std::to_string((*found)->words);
}

// The end day is excluded. Counted days and weeks include today: "last 7 days" on 16 December runs
// from the 10th up to the 17th. Counted months and years go back to the same day number, so
// "previous 3 months" starts on 16 September. Without a number, "last week" or "last month" is the
// whole calendar unit before the current one, with weeks starting on Monday. A count of 0 or 1001
// is no range at all.
TEST(SearchDates, PhrasesBecomeHalfOpenRanges) {
  struct Case {
    std::string_view phrase, want;
  };
  // A day or month without a year takes its latest occurrence that isn't in the future. "20
  // december" is still four days off, so it falls in 2025, and "29 february" goes back to the leap
  // year 2024. In slashed dates a number above 12 shows which part is the day, so 25/12 and 12/25
  // agree, while 05/06 could be either and gives none.
  const Case cases[] = {
      {"today", "2026-12-16..2026-12-17/1"},
      {"yesterday", "2026-12-15..2026-12-16/1"},
      {"last 7 days", "2026-12-10..2026-12-17/3"},
      {"past 2 weeks", "2026-12-03..2026-12-17/3"},
      {"previous 3 months", "2026-09-16..2026-12-17/3"},
      {"last 1 year", "2025-12-16..2026-12-17/3"},
      {"last 0 days", "none"},
      {"last 1001 days", "none"},
      {"this week", "2026-12-14..2026-12-21/2"},
      {"last week", "2026-12-07..2026-12-14/2"},
      {"this month", "2026-12-01..2027-01-01/2"},
      {"last month", "2026-11-01..2026-12-01/2"},
      {"last year", "2025-01-01..2026-01-01/2"},
      {"in march", "2026-03-01..2026-04-01/2"},
      {"in march 2024", "2024-03-01..2024-04-01/3"},
      {"in 2024", "2024-01-01..2025-01-01/2"},
      {"on 2024", "none"},
      {"in the last 2 weeks", "2026-12-03..2026-12-17/5"},
      {"5th march", "2026-03-05..2026-03-06/2"},
      {"march 5", "2026-03-05..2026-03-06/2"},
      {"5 mar", "2026-03-05..2026-03-06/2"},
      {"20 december", "2025-12-20..2025-12-21/2"},
      {"29 february", "2024-02-29..2024-03-01/2"},
      {"25/12/2024", "2024-12-25..2024-12-26/1"},
      {"12/25/2024", "2024-12-25..2024-12-26/1"},
      {"05/06/2024", "none"},
      {"2024-02-30", "none"},
      {"since june", "2026-06-01..open/2"},
      {"after june", "2026-07-01..open/2"},
      {"before 5 june", "open..2026-06-05/3"},
      {"from 2024-01-10 to 2024-02-01", "2024-01-10..2024-02-02/4"},
      {"between 2024-02-01 and 2024-01-10", "none"},
      {"last march", "none"},
      {"march 2024", "2024-03-01..2024-04-01/2"},
      {"sleep", "none"},
  };
  // The bounds follow the wording. "since june" starts on 1 June, "after june" starts on 1 July
  // once the month is over, and "before 5 june" ends at the 5th without including it. "from ...
  // to" includes its last day, so 1 February becomes an end of 2 February. A reversed pair gives
  // none, as does a day that isn't in the calendar.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    EXPECT_EQ(range_text(c.phrase), c.want);
  }
  // Seen from January, March of the same year still lies ahead, so the month comes from the year
  // before.
  EXPECT_EQ(range_text("in march", d(2027, 1, 5)), "2026-03-01..2026-04-01/2");
}

// An empty error marks success; with an error set, query is just a default value.
struct Parsed {
  SearchQuery query;
  std::string error;
};

// Runs the parser for kToday and turns a failure into its message. The parsed ids and ignored
// filters are dereferenced unchecked, so callers must pass well-formed ones; refusals of bad
// filters are tested directly on SearchIgnoredFilters.
Parsed parse(std::string_view text, const std::vector<std::pair<std::string, std::string>>& names,
             const std::vector<std::string>& ignored = {}) {
  std::vector<KnownSearchClient> clients;
  for (const auto& [id, name] : names) clients.emplace_back(*Uuid::parse(id), name);
  auto filters = SearchIgnoredFilters::parse(ignored);
  auto result = parse_search_query_with_ignored(text, kToday, clients, *filters);
  if (!result) return {{}, std::string(message(result.error()))};
  return {std::move(*result), ""};
}

const std::string kSarah = "00000000-0000-4000-8000-000000000001";
const std::string kSamSmith = "00000000-0000-4000-8000-000000000002";
const std::string kSamJones = "00000000-0000-4000-8000-000000000003";
const std::string kHope = "00000000-0000-4000-8000-000000000004";

// The verb and its subject set speakerScope: a client's name gives "client" and "I" gives
// "therapist". The framing words around them leave the free text, so "what did Sarah say about
// sleep last week" comes down to "sleep". With the speaker filter ignored, "what did about" stays
// in the text, although the name and "say" are still taken out.
TEST(SearchQueryLanguage, SentencesBecomeFreeTextAndFilters) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> clients;
    // Filters the user has switched off. Words that would have fed one go back to the free text,
    // as "with sam" does when that client is ignored.
    std::vector<std::string> ignored;
    std::string json;
  };
  // A full name matches in lower case too and beats a first name shared by two clients. A first
  // name alone needs support: lower-case "sam" stays text by itself but becomes a filter after
  // "with", and "Sam" stays text while two clients share it. A client whose whole name is one word
  // matches without such context. A name without letters doesn't match.
  const std::vector<Case> cases = {
      {"client, speech and date",
       "what did Sarah say about sleep last week",
       {{kSarah, "Sarah Jones"}},
       {},
       R"({"freeText":"sleep","dateRange":{"start":"2026-12-07","endExclusive":"2026-12-14"},"clientIds":[")" + kSarah +
           R"("],"speakerScope":"client","recordKinds":[],"sectionScope":null})"},
      {"speaker ignored",
       "what did Sarah say about sleep last week",
       {{kSarah, "Sarah Jones"}},
       {"speaker"},
       R"({"freeText":"what did about sleep","dateRange":{"start":"2026-12-07","endExclusive":"2026-12-14"},"clientIds":[")" +
           kSarah + R"("],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
      {"ambiguous first name",
       "notes about Sam",
       {{kSamSmith, "Sam Smith"}, {kSamJones, "Sam Jones"}},
       {},
       R"({"freeText":"notes about Sam","dateRange":null,"clientIds":[],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
      {"full name wins",
       "notes about Sam Smith",
       {{kSamSmith, "Sam Smith"}, {kSamJones, "Sam Jones"}},
       {},
       R"({"freeText":"notes","dateRange":null,"clientIds":[")" + kSamSmith +
           R"("],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
      {"lower-case full name",
       "sam smith",
       {{kSamSmith, "Sam Smith"}},
       {},
       R"({"freeText":"","dateRange":null,"clientIds":[")" + kSamSmith +
           R"("],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
      {"first name without context",
       "sam",
       {{kSamSmith, "Sam Smith"}},
       {},
       R"({"freeText":"sam","dateRange":null,"clientIds":[],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
      {"first name after a context word",
       "sessions with sam",
       {{kSamSmith, "Sam Smith"}},
       {},
       R"({"freeText":"sessions","dateRange":null,"clientIds":[")" + kSamSmith +
           R"("],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
      {"name-like word before a speech verb",
       "Hope said she was tired",
       {{kHope, "Hope Walker"}},
       {},
       R"({"freeText":"she was tired","dateRange":null,"clientIds":[")" + kHope +
           R"("],"speakerScope":"client","recordKinds":[],"sectionScope":null})"},
      {"therapist subject",
       "I mentioned homework",
       {},
       {},
       R"({"freeText":"homework","dateRange":null,"clientIds":[],"speakerScope":"therapist","recordKinds":[],"sectionScope":null})"},
      {"homework in notes",
       "homework in notes",
       {},
       {},
       R"({"freeText":"","dateRange":null,"clientIds":[],"speakerScope":null,"recordKinds":["notes"],"sectionScope":"homework"})"},
      {"two date ranges intersect",
       "in 2024 since March 2024",
       {},
       {},
       R"({"freeText":"","dateRange":{"start":"2024-03-01","endExclusive":"2025-01-01"},"clientIds":[],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
      {"dates ignored",
       "in 2024 since March 2024",
       {},
       {"date"},
       R"({"freeText":"in 2024 since March 2024","dateRange":null,"clientIds":[],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
      {"punctuation dropped",
       "sleep, anxiety",
       {},
       {},
       R"({"freeText":"sleep anxiety","dateRange":null,"clientIds":[],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
      {"single-word name anywhere",
       "tired hope",
       {{kHope, "Hope"}},
       {},
       R"({"freeText":"tired","dateRange":null,"clientIds":[")" + kHope +
           R"("],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
      {"name without letters",
       "notes about ...",
       {{kHope, "..."}},
       {},
       R"({"freeText":"notes about","dateRange":null,"clientIds":[],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
      {"ignored client stays",
       "sessions with sam",
       {{kSamSmith, "Sam Smith"}},
       {"client:" + kSamSmith},
       R"({"freeText":"sessions with sam","dateRange":null,"clientIds":[],"speakerScope":null,"recordKinds":[],"sectionScope":null})"},
  };
  // Two date phrases narrow each other: "in 2024" ends at 2025-01-01 and "since March 2024" starts
  // at 2024-03-01, so the result takes the later start and the earlier end. "homework in notes"
  // turns wholly into filters and leaves no text, whereas "notes about Sam Smith" keeps "notes" as
  // a search word because no "in" precedes it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.query, c.clients, c.ignored);
    // Stops here on a refusal, so the failure shows the message and not a mismatch against a
    // default query.
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(to_json(parsed.query).dump(), c.json);
  }
}

TEST(SearchQueryLanguage, RefusesLongAndControlQueries) {
  // 1024 characters is the longest query accepted, and a tab counts as a control character.
  EXPECT_EQ(parse(std::string(1024, 'a'), {}).error, "");
  EXPECT_EQ(parse(std::string(1025, 'a'), {}).error, "Use a shorter search.");
  EXPECT_EQ(parse("sleep\tnotes", {}).error, "Remove control characters from the search.");
}

TEST(SearchQueryLanguage, IgnoredFiltersAreStrict) {
  EXPECT_EQ(SearchIgnoredFilters::parse({"date", "date", "client:00000000-0000-0000-0000-000000000000"}).error(),
            SearchQueryError::InvalidFilters);
  // These 33 entries would merge into a single date filter, so the refusal shows that the entries
  // are counted before duplicates are dropped.
  EXPECT_FALSE(SearchIgnoredFilters::parse(std::vector<std::string>(33, "date")));
  EXPECT_FALSE(SearchIgnoredFilters::parse({"Date"}));
  EXPECT_FALSE(SearchIgnoredFilters::parse({"client:"}));
  // Repeats are harmless within the limit: five strings come down to one flag, one kind and one
  // client.
  auto merged = SearchIgnoredFilters::parse({"date", "date", "kind:notes", "kind:notes", "client:" + kSarah});
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->date);
  EXPECT_EQ(merged->record_kinds.size(), 1u);
  EXPECT_EQ(merged->client_ids.size(), 1u);
}

// "in notes" alone widens to three kinds of record. Adding "homework" sets a section scope, which
// cuts the notes down to NoteSection. Transcripts keep their own kind and still carry the section
// scope.
TEST(SearchQueryLanguage, ScopeNarrowsKindsForHomework) {
  auto transcripts = parse("homework in transcripts", {});
  auto scope = SearchScope::from_parsed(transcripts.query);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->kinds, std::vector{KnowledgeKind::Transcript});
  EXPECT_TRUE(scope->section_scope);
  auto notes = SearchScope::from_parsed(parse("homework in notes", {}).query);
  EXPECT_EQ(notes->kinds, std::vector{KnowledgeKind::NoteSection});
  auto plain = SearchScope::from_parsed(parse("in notes", {}).query);
  EXPECT_EQ(plain->kinds,
            (std::vector{KnowledgeKind::NoteSection, KnowledgeKind::ClinicianNote, KnowledgeKind::Recap}));
}

TEST(SearchText, FullTextExpressions) {
  // The strict form needs every term and the broad form needs one of them. The common word "and"
  // is dropped here, but "the and" below has nothing else to search for and so keeps both words.
  // The last term gets a star for prefix matching, which lets a half-typed word match; "an" is too
  // short for one, while three letters are enough.
  EXPECT_EQ(fts_expressions("sleep and anxiety")->strict, R"("sleep" AND "anxiety"*)");
  EXPECT_EQ(fts_expressions("sleep and anxiety")->broad, R"("sleep" OR "anxiety"*)");
  EXPECT_EQ(fts_expression("the and"), R"("the" AND "and"*)");
  EXPECT_EQ(fts_expression("an"), R"("an")");
  // Input without a word gives no expression at all, so a caller has to handle that case before it
  // queries the index.
  EXPECT_FALSE(fts_expression(""));
  EXPECT_FALSE(fts_expression("  ... "));
}

TEST(SearchText, ExcerptsAndHighlights) {
  // A text of 480 is returned whole, and one character more cuts it to 478 plus an ellipsis.
  EXPECT_EQ(matched_excerpt(std::string(480, 'x'), "").text.size(), 480u);
  auto cut = matched_excerpt(std::string(481, 'x'), "");
  EXPECT_EQ(cut.text, std::string(478, 'x') + "\u2026");

  auto anx = matched_excerpt("Her anxiety rose", "anx");
  ASSERT_EQ(anx.highlights.size(), 1u);
  // The highlight spans the whole word and not just the typed prefix. "Her " takes offsets 0 to 3,
  // so "anxiety" runs from 4 to 11 with the end excluded.
  EXPECT_EQ(anx.highlights[0], (HighlightRange{4, 11}));
  // A query word longer than the one in the text can match as well: "anxieties" marks "anxie", but
  // "anx" is too short a stem to count.
  auto longer = matched_excerpt("anxie and anx", "anxieties");
  ASSERT_EQ(longer.highlights.size(), 1u);
  EXPECT_EQ(longer.highlights[0], (HighlightRange{0, 5}));
  auto emoji = matched_excerpt("\U0001F600 sleep", "sleep");
  ASSERT_EQ(emoji.highlights.size(), 1u);
  // Offsets are in UTF-16 units: the emoji takes two and the space one. Code points would give 2
  // and UTF-8 bytes 5.
  EXPECT_EQ(emoji.highlights[0].start, 3u);

  // The text is 907 characters long and "sleep" starts at 301, so the window opens at 142 and is
  // cut at both ends.
  std::string text = std::string(300, 'a') + " sleep " + std::string(600, 'b');
  auto window = matched_excerpt(text, "sleep");
  EXPECT_TRUE(window.text.starts_with("\u2026"));
  EXPECT_TRUE(window.text.ends_with("\u2026"));
  ASSERT_EQ(window.highlights.size(), 1u);
  EXPECT_EQ(window.highlights[0].start, 160u);  // the ellipsis, then 159 characters before the word
}

TEST(SearchText, ReciprocalRankFusion) {
  Uuid a = *Uuid::parse("00000000-0000-0000-0000-00000000000a");
  Uuid b = *Uuid::parse("00000000-0000-0000-0000-00000000000b");
  Uuid c = *Uuid::parse("00000000-0000-0000-0000-00000000000c");
  // Each list adds 1 / (60 + rank) with ranks from 1. b is second in one list and first in the
  // other, for about 0.0325. a has just 1/61 and c just 1/62, which gives the order b, a, c.
  auto fused = reciprocal_rank_fusion({a, b}, {b, c});
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].id, b);
  EXPECT_DOUBLE_EQ(fused[0].score, 1.0 / 62 + 1.0 / 61);
  EXPECT_EQ(fused[1].id, a);
  EXPECT_EQ(fused[2].id, c);
  // Both score 1/61, so the smaller id goes first, although c came from the first list.
  auto tie = reciprocal_rank_fusion({c}, {a});
  EXPECT_EQ(tie[0].id, a);

  // c stands at position 101 and is left out, so a list counts for its first 100 entries. The
  // hundred copies of a give a single result.
  std::vector<Uuid> long_list(100, a);
  long_list.push_back(c);
  auto capped = reciprocal_rank_fusion(long_list, {});
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].id, a);
}

}  // namespace
}  // namespace talvorin::domain::search
