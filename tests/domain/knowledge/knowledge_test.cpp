#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "domain/knowledge/chunking.hpp"
#include "domain/knowledge/knowledge_index.hpp"
#include "domain/knowledge/knowledge_records.hpp"

namespace talvorin::domain::knowledge {
namespace {

using namespace std::chrono;

Uuid id(int n) {
  Uuid out;
  out.bytes[15] = static_cast<std::uint8_t>(n);
  out.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  out.bytes[6] = 0x40;
  return out;
}

TEST(KnowledgeSource, CanonicalJsonAndStrictReader) {
  NoteSectionSource plan{"plan", 3, 0};
  EXPECT_EQ(to_json(plan), R"({"kind":"note_section","sectionKey":"plan","noteVersion":3,"part":0})");
  EXPECT_EQ(to_json(NoteSectionSource{"plan", std::nullopt, 0}),
            R"({"kind":"note_section","sectionKey":"plan","noteVersion":null,"part":0})");
  EXPECT_EQ(to_json(TranscriptSource{{"l1", "l2"}, 4}), R"({"kind":"transcript","lineIds":["l1","l2"],"part":4})");
  for (const KnowledgeSource& source :
       std::vector<KnowledgeSource>{plan, TranscriptSource{{"a"}, 1}, NoteDocumentSource{std::nullopt, 2},
                                    ClinicianNoteSource{5}, RecapSource{0}}) {
    auto back = source_from_json(to_json(source));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, source);
  }
  auto missing_version = source_from_json(R"({"kind":"note_section","sectionKey":"plan","part":0})");
  ASSERT_TRUE(missing_version);
  EXPECT_FALSE(std::get<NoteSectionSource>(*missing_version).note_version);

  struct Bad {
    const char* json;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"kind":"note_document","noteVersion":null,"part":0,"extra":1})",
       "struct variant KnowledgeSource::NoteDocument"},
      {R"({"kind":"summary","part":0})", "internally tagged enum KnowledgeSource"},
      {R"({"kind":"recap"})", "struct variant KnowledgeSource::Recap"},
      {R"({"kind":"recap","part":0,"part":1})", "struct variant KnowledgeSource::Recap"},
      {R"({"kind":"Recap","part":0})", "internally tagged enum KnowledgeSource"},
      {R"({"kind":"transcript","lineIds":[1],"part":0})", "struct variant KnowledgeSource::Transcript"},
      {R"({"kind":"clinician_note","part":-1})", "struct variant KnowledgeSource::ClinicianNote"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    auto read = source_from_json(b.json);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), b.error);
  }
}

TEST(KnowledgeSource, ValidationRules) {
  std::vector<std::string> ids;
  for (int i = 0; i < 129; ++i) ids.push_back("line-" + std::to_string(i));
  TranscriptSource full{{ids.begin(), ids.begin() + 128}, 0};
  EXPECT_TRUE(validate(full));
  EXPECT_FALSE(validate(TranscriptSource{ids, 0}));
  EXPECT_FALSE(validate(TranscriptSource{{"a", "a"}, 0}));
  EXPECT_FALSE(validate(TranscriptSource{{""}, 0}));
  EXPECT_FALSE(validate(TranscriptSource{{std::string(129, 'x')}, 0}));
  EXPECT_FALSE(validate(NoteSectionSource{"plan", 0, 0}));
  EXPECT_TRUE(validate(NoteSectionSource{"plan", std::nullopt, 0}));
  EXPECT_TRUE(valid_key(std::string(64, 'a')));
  for (std::string_view bad : {"", "a/b", "a.b", "a b", "caf\xC3\xA9"}) EXPECT_FALSE(valid_key(bad)) << bad;
  EXPECT_FALSE(valid_key(std::string(65, 'a')));
}

KnowledgeChunk chunk(KnowledgeSource source, std::string text) {
  KnowledgeChunk c;
  c.id = id(1);
  c.session_id = id(2);
  c.client_id = id(3);
  c.kind = kind_of(source);
  c.source = std::move(source);
  c.encounter_date = year_month_day{year{2025}, March, day{7}};
  c.text = std::move(text);
  c.text_hash = sha256(c.embedding_text());
  return c;
}

TEST(KnowledgeChunk, ValidationRules) {
  auto document = chunk(NoteDocumentSource{2, 0}, "Plan to sleep more.");
  document.format_id = "soap";
  document.finalised = true;
  EXPECT_TRUE(document.validate());
  document.finalised = false;
  EXPECT_FALSE(document.validate());

  auto recap = chunk(RecapSource{0}, "Recap text");
  recap.is_homework = true;
  EXPECT_FALSE(recap.validate());
  auto section = chunk(NoteSectionSource{"homework", std::nullopt, 0}, "Walk daily");
  section.section_key = "homework";
  section.format_id = "soap";
  section.is_homework = true;
  EXPECT_TRUE(section.validate());

  auto note = chunk(ClinicianNoteSource{0}, "text");
  note.context_prefix = "prefix";
  note.text_hash = sha256(note.embedding_text());
  EXPECT_FALSE(note.validate());

  EXPECT_TRUE(chunk(RecapSource{0}, std::string(65536, 'a')).validate());
  EXPECT_FALSE(chunk(RecapSource{0}, std::string(65537, 'a')).validate());
  EXPECT_FALSE(chunk(RecapSource{0}, " \n \n").validate());
  EXPECT_FALSE(chunk(RecapSource{0}, "a\rb").validate());

  auto transcript = chunk(TranscriptSource{{"l1"}, 0}, "words");
  transcript.context_prefix = "[Context — Client]: hi";
  transcript.text_hash = sha256(transcript.embedding_text());
  EXPECT_TRUE(transcript.validate());
  transcript.context_prefix = "[Context — Client]: ho";
  EXPECT_FALSE(transcript.validate());
  transcript.context_prefix = "[Context — Client]: hi";
  transcript.text = "wordz";
  EXPECT_FALSE(transcript.validate());
}

std::vector<float> unit(std::size_t hot, float sign = 1.0f) {
  std::vector<float> v(kVectorValues, 0.0f);
  v[hot] = sign;
  return v;
}

TEST(EmbeddingVector, StrictConversions) {
  EXPECT_FALSE(EmbeddingVector::from_le_bytes(std::vector<std::uint8_t>(2044)));
  EXPECT_FALSE(EmbeddingVector::from_le_bytes(std::vector<std::uint8_t>(2052)));
  EXPECT_FALSE(EmbeddingVector::from_le_bytes(std::vector<std::uint8_t>(2048)));  // all zero
  auto near = EmbeddingVector::try_from(std::vector<float>(512, 0.0442f));
  ASSERT_TRUE(near);
  auto bytes = near->to_le_bytes();
  ASSERT_EQ(bytes.size(), 2048u);
  auto back = EmbeddingVector::from_le_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(back->values().begin(), back->values().end(), near->values().begin()));
  auto nan = unit(0);
  nan[3] = NAN;
  EXPECT_FALSE(EmbeddingVector::try_from(nan));
  auto inf = unit(0);
  inf[3] = INFINITY;
  EXPECT_FALSE(EmbeddingVector::try_from(inf));
  EXPECT_FALSE(EmbeddingVector::try_from(std::vector<float>(511, 0.0442f)));
}

const std::string kPrint(64, 'a');

IndexEntry entry(int n, int session, int client, std::vector<float> values, int year_ = 2025, unsigned month_ = 3) {
  ChunkMetadata m;
  m.id = id(n);
  m.session_id = id(100 + session);
  m.client_id = id(200 + client);
  m.encounter_date = year_month_day{year{year_}, month{month_}, day{1}};
  return {m, *EmbeddingVector::try_from(std::move(values))};
}

std::vector<Uuid> hits(const KnowledgeIndex& index, const std::vector<float>& query, std::size_t limit = 10,
                       const KnowledgeFilter& filter = {}) {
  auto vector = EmbeddingVector::try_from(query);
  auto found = index.scan(kPrint, *vector, filter, limit);
  std::vector<Uuid> out;
  for (const auto& h : *found) out.push_back(h.id);
  return out;
}

TEST(KnowledgeIndex, QuantisationRule) {
  // The largest absolute value is 0.5.
  std::vector<float> w(kVectorValues, 0.0f);
  w[0] = 0.5f, w[1] = 0.25f, w[2] = -0.5f;
  float rest = std::sqrt((1.0f - 0.5625f) / 4.0f);
  for (int i = 3; i < 7; ++i) w[i] = rest;  // about 0.33, below 0.5
  auto q = QuantizedEntry::from(entry(1, 1, 1, w));
  EXPECT_FLOAT_EQ(q.scale, 0.5f / 127.0f);
  EXPECT_EQ(q.row[0], 127);
  EXPECT_EQ(q.row[1], 64);
  EXPECT_EQ(q.row[2], -127);
}

TEST(KnowledgeIndex, LifecycleAndFailures) {
  KnowledgeIndex index;
  auto query = *EmbeddingVector::try_from(unit(0));
  EXPECT_EQ(index.scan(kPrint, query, {}, 0).error(), KnowledgeError::Unavailable);
  std::vector<IndexEntry> one;
  one.push_back(entry(1, 1, 1, unit(0)));
  EXPECT_EQ(index.apply(kPrint, std::move(one), {}).error(), KnowledgeError::Unavailable);
  index.remove_session(id(101));
  EXPECT_FALSE(index.loaded());

  EXPECT_EQ(index.replace_quantized(std::string(63, 'a'), {}).error(), KnowledgeError::WrongFingerprint);
  EXPECT_EQ(index.replace_quantized(std::string(63, 'a') + "A", {}).error(), KnowledgeError::WrongFingerprint);
  ASSERT_TRUE(index.replace_quantized(kPrint, {}));
  EXPECT_TRUE(hits(index, unit(0)).empty());

  std::vector<QuantizedEntry> entries;
  entries.push_back(QuantizedEntry::from(entry(1, 1, 1, unit(0))));
  entries.push_back(QuantizedEntry::from(entry(2, 1, 1, unit(1))));
  ASSERT_TRUE(index.replace_quantized(kPrint, std::move(entries)));
  std::vector<QuantizedEntry> twice;
  twice.push_back(QuantizedEntry::from(entry(5, 1, 1, unit(0))));
  twice.push_back(QuantizedEntry::from(entry(5, 1, 1, unit(0))));
  EXPECT_EQ(index.replace_quantized(kPrint, std::move(twice)).error(), KnowledgeError::InvalidInput);
  auto nil_client = QuantizedEntry::from(entry(6, 1, 1, unit(0)));
  nil_client.metadata.client_id = Uuid{};
  std::vector<QuantizedEntry> nil;
  nil.push_back(std::move(nil_client));
  EXPECT_EQ(index.replace_quantized(kPrint, std::move(nil)).error(), KnowledgeError::InvalidInput);
  EXPECT_EQ(hits(index, unit(0)).front(), id(1));  // the earlier index still answers

  EXPECT_TRUE(index.scan(kPrint, query, {}, 0)->empty());
  EXPECT_EQ(index.scan(kPrint, query, {}, 101).error(), KnowledgeError::InvalidInput);
  EXPECT_EQ(index.scan(std::string(64, 'b'), query, {}, 1).error(), KnowledgeError::WrongFingerprint);

  std::vector<IndexEntry> many;
  for (int i = 0; i < 33; ++i) many.push_back(entry(50 + i, 1, 1, unit(2)));
  EXPECT_EQ(index.apply(kPrint, std::move(many), {}).error(), KnowledgeError::InvalidInput);
  std::vector<IndexEntry> clash;
  clash.push_back(entry(7, 1, 1, unit(2)));
  EXPECT_EQ(index.apply(kPrint, std::move(clash), {id(7)}).error(), KnowledgeError::InvalidInput);
  EXPECT_EQ(index.size(), 2u);

  // Re-inserting an id moves it to the new session and drops the emptied old one.
  std::vector<IndexEntry> moved;
  moved.push_back(entry(1, 9, 1, unit(3)));
  moved.push_back(entry(2, 9, 1, unit(4)));
  ASSERT_TRUE(index.apply(kPrint, std::move(moved), {}));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_FALSE(index.has_session(id(101)));
  EXPECT_TRUE(index.has_session(id(109)));
  EXPECT_EQ(hits(index, unit(3)).front(), id(1));

  index.remove_client(id(201));
  EXPECT_TRUE(hits(index, unit(3)).empty());
  EXPECT_FALSE(index.has_session(id(109)));
}

TEST(KnowledgeIndex, RankingTiesAndFilters) {
  KnowledgeIndex index;
  std::vector<QuantizedEntry> entries;
  entries.push_back(QuantizedEntry::from(entry(9, 1, 1, unit(0))));
  entries.push_back(QuantizedEntry::from(entry(4, 2, 1, unit(0))));
  entries.push_back(QuantizedEntry::from(entry(6, 3, 2, unit(0), 2025, 4)));
  ASSERT_TRUE(index.replace_quantized(kPrint, std::move(entries)));
  EXPECT_EQ(hits(index, unit(0)), (std::vector{id(4), id(6), id(9)}));
  EXPECT_EQ(hits(index, unit(0), 1), (std::vector{id(4)}));
  // Scores may be negative: every row that passes the filter is a candidate.
  EXPECT_EQ(hits(index, unit(0, -1.0f)).size(), 3u);

  KnowledgeFilter march;
  march.date_from = year_month_day{year{2025}, March, day{1}};
  march.date_to = year_month_day{year{2025}, April, day{1}};
  EXPECT_EQ(hits(index, unit(0), 10, march), (std::vector{id(4), id(9)}));
  KnowledgeFilter client;
  client.speaker_role = KnowledgeSpeakerRole::Client;
  EXPECT_TRUE(hits(index, unit(0), 10, client).empty());
  KnowledgeFilter homework;
  homework.section_scope = SearchSectionScope::Homework;
  EXPECT_TRUE(hits(index, unit(0), 10, homework).empty());
  KnowledgeFilter second_client;
  second_client.client_ids = {id(202)};
  EXPECT_EQ(hits(index, unit(0), 10, second_client), (std::vector{id(6)}));
}

// Rows split across threads give the hits of one pass: same ids, scores and order, with many
// rows sharing a score so that ties are cut by id across range borders.
TEST(KnowledgeIndex, SplitScanEqualsOnePass) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  auto random_unit = [&] {
    std::vector<float> v(kVectorValues);
    float norm = 0.0f;
    for (auto& x : v) {
      x = normal(random);
      norm += x * x;
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
  };
  std::vector<std::vector<float>> shapes;
  for (int i = 0; i < 12; ++i) shapes.push_back(random_unit());
  std::vector<int> numbers(3000);
  for (int i = 0; i < 3000; ++i) numbers[i] = i + 1;
  std::shuffle(numbers.begin(), numbers.end(), random);
  std::vector<QuantizedEntry> entries;
  for (int i = 0; i < 3000; ++i) {
    // One row in three repeats one of a few shapes, so equal scores are common.
    auto values = i % 3 == 0 ? shapes[static_cast<std::size_t>(i) % shapes.size()] : random_unit();
    entries.push_back(QuantizedEntry::from(entry(numbers[i], i % 40, i % 5, std::move(values))));
  }
  KnowledgeIndex index;
  ASSERT_TRUE(index.replace_quantized(kPrint, std::move(entries)));
  KnowledgeFilter one_client;
  one_client.client_ids = {id(203)};
  const std::vector<std::vector<float>> queries{shapes[0], shapes[5], random_unit(), random_unit()};
  for (const auto& values : queries) {
    auto query = *EmbeddingVector::try_from(values);
    for (const auto& filter : {KnowledgeFilter{}, one_client}) {
      for (std::size_t limit : {1u, 7u, 100u}) {
        auto one = index.scan(kPrint, query, filter, limit, 1);
        ASSERT_TRUE(one);
        ASSERT_EQ(one->size(), limit);
        for (std::size_t workers : {2u, 3u, 8u, 64u}) {
          auto split = index.scan(kPrint, query, filter, limit, workers);
          ASSERT_TRUE(split);
          ASSERT_EQ(split->size(), one->size()) << workers;
          for (std::size_t i = 0; i < one->size(); ++i) {
            EXPECT_EQ((*split)[i].id, (*one)[i].id) << workers << " " << i;
            EXPECT_EQ(std::bit_cast<std::uint32_t>((*split)[i].score), std::bit_cast<std::uint32_t>((*one)[i].score));
          }
        }
      }
    }
  }
  // The equal shapes do tie: the top hits of a repeated shape share one score.
  auto tied = index.scan(kPrint, *EmbeddingVector::try_from(shapes[0]), {}, 5, 4);
  ASSERT_TRUE(tied);
  EXPECT_EQ((*tied)[0].score, (*tied)[4].score);
}

// One token per character, or a fixed number per character.
TokenCounter per_char(std::size_t tokens = 1) {
  return [tokens](std::string_view text) -> KResult<std::size_t> { return text.size() * tokens; };
}
TokenCounter words() {
  return [](std::string_view text) -> KResult<std::size_t> {
    std::size_t n = 0;
    bool in = false;
    for (char c : text) {
      bool space = c == ' ' || c == '\n';
      n += !space && !in;
      in = !space;
    }
    return n;
  };
}

TEST(Chunking, SplitTextLimits) {
  std::string largest;
  while (largest.size() < 262144) largest += "Some words of a paragraph.\n\n";
  largest.resize(262144);
  EXPECT_TRUE(split_text(largest, 2048, words()));
  EXPECT_EQ(split_text(largest + "a", 2048, words()).error(), KnowledgeError::TooLarge);
  EXPECT_EQ(split_text("a", 0, words()).error(), KnowledgeError::TooLarge);
  EXPECT_EQ(split_text("a", 2049, words()).error(), KnowledgeError::TooLarge);
  EXPECT_EQ(split_text("a\rb", 2048, words()).error(), KnowledgeError::InvalidInput);
  EXPECT_TRUE(split_text("a\tb", 2048, words()));
  auto two = split_text("One.\n\nTwo.", 2048, words());
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ((*two)[0], "One.\n\nTwo.");
  EXPECT_TRUE(split_text("  \n \n ", 2048, words())->empty());
  EXPECT_TRUE(source_parts(RecapSource{0}, "  \n ", words())->empty());
  EXPECT_EQ(split_text("a", 2, per_char(3)).error(), KnowledgeError::TooLarge);

  std::string text;
  for (int i = 0; i < 3000; ++i) text += (i % 40 == 39) ? "word.\n\n" : "word ";
  auto pieces = split_text(text, 2048, words());
  ASSERT_TRUE(pieces);
  std::string joined;
  for (const auto& p : *pieces) joined += p;
  EXPECT_EQ(joined, text);
  EXPECT_GT(pieces->size(), 1u);

  auto parts = source_parts(ClinicianNoteSource{0}, "aaaa bbbb", per_char(512));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].text, "aaaa");
  EXPECT_EQ(part_of((*parts)[0].source), 0u);
  EXPECT_EQ((*parts)[1].text, "bbbb");
  EXPECT_EQ(part_of((*parts)[1].source), 2u);
  EXPECT_EQ(source_parts(TranscriptSource{{"a"}, 0}, "x", words()).error(), KnowledgeError::InvalidInput);
}

TEST(Chunking, TranscriptWindows) {
  using R = KnowledgeSpeakerRole;
  std::vector<TranscriptSourceLine> lines{
      {"1", "c", "I slept badly.", R::Client},    {"2", "t", "Why was that?", R::Therapist},
      {"3", "c", "Work stress.", R::Client},      {"4", "t", "Tell me more.", R::Therapist},
      {"5", "c", "Deadlines mostly.", R::Client},
  };
  auto made = windows(lines, words());
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 2u);
  const auto& client = (*made)[0];
  EXPECT_EQ(client.speaker_role, R::Client);
  EXPECT_EQ(client.source.line_ids, (std::vector<std::string>{"1", "3", "5"}));
  EXPECT_EQ(client.text, "I slept badly.\nWork stress.\nDeadlines mostly.");
  EXPECT_EQ(client.context_prefix, "[Context — Therapist]: Why was that? Tell me more.");
  const auto& therapist = (*made)[1];
  EXPECT_EQ(therapist.source.line_ids, (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(therapist.context_prefix, "[Context — Client]: I slept badly. Work stress.");
  EXPECT_EQ(therapist.text_hash, sha256(*therapist.context_prefix + "\n" + therapist.text));

  std::string long_line;
  for (int i = 0; i < 600; ++i) long_line += "w ";
  auto parts = windows({{"only", "c", long_line, R::Client}}, words());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*parts)[i].source.line_ids, std::vector<std::string>{"only"});
    EXPECT_EQ((*parts)[i].source.part, i);
    EXPECT_FALSE((*parts)[i].context_prefix);
  }

  EXPECT_EQ(windows({{"1", "c", "a", R::Client}, {"1", "t", "b", R::Therapist}}, words()).error(),
            KnowledgeError::InvalidInput);
  EXPECT_EQ(windows({{"1", std::string(129, 's'), "a", R::Client}}, words()).error(), KnowledgeError::InvalidInput);
}

}  // namespace
}  // namespace talvorin::domain::knowledge
