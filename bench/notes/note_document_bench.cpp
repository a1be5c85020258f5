// Checking and extracting a note at the document limits (131,072 bytes of compact JSON, 1,024
// nodes, every text cited) against its baseline, a plain JSON parse of the same bytes, run side
// by side. The goal is under 1 ms for the check and the extraction; reading the stored text
// into the tree is measured as well, since a stored note is read before it is checked.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/notes/document_checks.hpp"
#include "domain/notes/note_text.hpp"

namespace {

using namespace talvorin::domain;
using notes::summary::EditorMark;
using notes::summary::EditorNode;

// Root + 511 paragraphs of one cited text each + one hard break = 1,024 nodes; the texts are
// padded so that the compact JSON is exactly 131,072 bytes.
EditorNode note_at_limits() {
  EditorNode doc = EditorNode::doc();
  for (int i = 0; i < 511; ++i) {
    std::vector<EditorMark> marks{
        EditorMark::bold(), EditorMark::evidence({notes::EvidenceSource::transcript_line("line-" + std::to_string(i)),
                                                  notes::EvidenceSource::recap_sentence(i)})};
    std::vector<EditorNode> content{EditorNode::text_node("The client described the week.", std::move(marks))};
    doc.content->push_back(EditorNode::paragraph(std::move(content)));
  }
  doc.content->back().content->push_back(EditorNode::hard_break());
  const std::size_t deficit = notes::summary::kDocumentByteLimit - notes::summary::json_size(doc);
  for (std::size_t i = 0; i < deficit; ++i) {
    (*doc.content)[i % 511].content->front().text.push_back(i % 7 == 0 ? ' ' : 'a');
  }
  if (notes::summary::json_size(doc) != notes::summary::kDocumentByteLimit || !notes::summary::validate_document(doc))
    std::abort();
  return doc;
}

const EditorNode& note() {
  static const EditorNode doc = note_at_limits();
  return doc;
}

const std::string& note_text() {
  static const std::string text = notes::summary::to_json_text(note());
  return text;
}

void BM_Baseline_ParseJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(note_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * note_text().size()));
}

void BM_CheckAndExtract(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(notes::summary::validate_document(note()));
    benchmark::DoNotOptimize(notes::searchable_document(note()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * note_text().size()));
}

void BM_ReadCheckAndExtract(benchmark::State& state) {
  for (auto _ : state) {
    const auto doc = notes::summary::node_from_text(note_text());
    benchmark::DoNotOptimize(notes::summary::validate_document(*doc));
    benchmark::DoNotOptimize(notes::searchable_document(*doc));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * note_text().size()));
}

// Built before the first measurement.
[[maybe_unused]] const bool kBuilt = !note_text().empty();

BENCHMARK(BM_Baseline_ParseJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckAndExtract)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadCheckAndExtract)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
