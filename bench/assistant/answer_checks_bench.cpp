// The prose checks of a grounded answer, against the figure check alone they grew from, on the
// same answer and records: eight cited sources of 3,000 words each (ASCII, as most records are,
// and with one non-ASCII character each, which makes them folded; each begins with its own
// number, so no two are one text), an answer of five paragraphs with names, terms and figures all
// held.
//   BM_FigureChecks: `verify_anchors` of each paragraph against its sources;
//   BM_ProseChecks: `materialize` of the same paragraphs (permissions, form, reader, figures,
//     names and terms, clients).
// Their ratio is the cost the names and terms add; the streamed checker pays it per complete
// block each time the answer grows. Run by hand, interleaved on a busy machine:
//   answer_checks_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "domain/assistant/grounding/anchors.hpp"
#include "domain/assistant/grounding/answer_validation.hpp"

namespace {

using namespace talvorin::domain::assistant;
using namespace talvorin::domain::assistant::grounding;

struct Fixture {
  std::vector<AssistantEvidence> evidence;
  std::vector<AssistantCitation> citations;
  std::vector<AnswerBlock> blocks;
  std::vector<std::string> texts;
};

Fixture fixture(bool folded) {
  Fixture f;
  const std::string words =
      "Robin slept 6 hours a night and kept a sleep diary; rumination at night eased with the wind-down routine. ";
  std::vector<std::string> ids;
  for (int s = 1; s <= 8; ++s) {
    std::string text = "Session " + std::to_string(s) + ". ";
    while (text.size() < 18'000) text += words;
    if (folded) text += "Caf\u00E9.";
    const std::string id = "S" + std::to_string(s);
    f.evidence.push_back({id, text});
    f.texts.push_back(text);
    AssistantCitation c;
    c.source_id = id;
    c.label = "Robin Vale \u00B7 2026-01-10 \u00B7 note";
    c.session_id = "11111111-1111-4111-8111-111111111111";
    c.part = "note";
    f.citations.push_back(c);
    ids.push_back(id);
  }
  for (int p = 0; p < 5; ++p)
    f.blocks.push_back(
        ProseBlock{"Robin Vale reported sleeping about six hours a night and described less rumination.", ids, false});
  return f;
}

const std::vector<ClientRecords> kClients{{"Robin Vale", {"11111111-1111-4111-8111-111111111111"}}, {"Sam Brief", {}}};

void BM_FigureChecks(benchmark::State& state) {
  const Fixture f = fixture(state.range(0) != 0);
  for (auto _ : state)
    for (const auto& block : f.blocks)
      benchmark::DoNotOptimize(verify_anchors(std::get<ProseBlock>(block).text, f.texts));
}
BENCHMARK(BM_FigureChecks)->Arg(0)->Arg(1);

void BM_ProseChecks(benchmark::State& state) {
  const Fixture f = fixture(state.range(0) != 0);
  for (auto _ : state) {
    auto checked = materialize(f.blocks, f.evidence, f.citations, false, kClients);
    if (!checked) state.SkipWithError("the answer was refused");
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_ProseChecks)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
