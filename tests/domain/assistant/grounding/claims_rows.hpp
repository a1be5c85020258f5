// Rows of claim tables and the first round of the checks they run through, shared by the
// claim tables and the generalisation halves. A row is
//   source <TAB> answer [<TAB> label [<TAB> question]]
// where "source" may hold several cited records separated by " || " (each cited under the label
// at the same place of "label", or the last one), the label (also when its cell is empty) defaults
// to one client's note, "question" is the clinician's question the answer is to, and a cell may
// write "\n", "\t", "\\" and "\u{200B}". "#" lines are comments. An answer of several blocks
// separates them by " || ", each block citing the source at its place (or the last); a source of
// "-" makes the answer a general one, made without a lookup and citing nothing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "domain/assistant/grounding/answer_validation.hpp"
#include "domain/assistant/grounding/free_text.hpp"
#include "domain/assistant/grounding/rejection.hpp"
#include "domain/assistant/grounding/term_support.hpp"
#include "domain/unicode_case.hpp"
#include "tests/domain/assistant/grounding/answer_fixture.hpp"

namespace talvorin::domain::assistant::grounding::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultLabel = "Robin Vale \u00B7 2026-01-10 \u00B7 note";

inline fs::path grounding_tests_dir() {
  const char* root = std::getenv("TALVORIN_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests/domain/assistant/grounding";
}

inline fs::path cases_dir() { return grounding_tests_dir() / "claims_cases"; }

inline std::string unescape(std::string_view cell) {
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] != '\\' || i + 1 == cell.size()) {
      out += cell[i];
      continue;
    }
    const char next = cell[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 't') {
      out += '\t';
    } else if (next == 'u' && i + 1 < cell.size() && cell[i + 1] == '{') {
      const auto close = cell.find('}', i);
      if (close == std::string_view::npos) {
        ADD_FAILURE() << "\\u{ without its }: " << cell;
        return out;
      }
      talvorin::domain::append_utf8(
          out, static_cast<char32_t>(std::stoul(std::string(cell.substr(i + 2, close - i - 2)), nullptr, 16)));
      i = close;
    } else {
      out += next;
    }
  }
  return out;
}

inline std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const auto at = text.find(separator, from);
    parts.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + separator.size();
  }
}

inline std::string client_of(std::string_view label) { return std::string(label.substr(0, label.find(" \u00B7 "))); }

// A stable session id per client name, shaped as the records' ids are.
inline std::string session_of(std::string_view client) {
  std::string hex = std::to_string(std::hash<std::string_view>{}(client) % 1'000'000'000'000ULL);
  while (hex.size() < 12) hex.insert(hex.begin(), '0');
  return "aaaaaaaa-aaaa-4aaa-8aaa-" + hex;
}

struct Row {
  std::string where;
  std::vector<std::string> sources;
  std::vector<std::string> labels;
  std::string answer;
  std::string question;
  // The cells before the source, for tables that lead with some (a kind and a verdict).
  std::vector<std::string> leading;
};

inline std::vector<Row> read_table(const fs::path& file, std::size_t leading = 0) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  std::vector<Row> rows;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    auto cells = split(line, "\t");
    const std::string where = file.filename().string() + ":" + std::to_string(number);
    if (cells.size() < leading + 2 || cells.size() > leading + 4) {
      ADD_FAILURE() << where << ": a row is source, answer, and an optional label and question";
      continue;
    }
    Row row;
    row.where = where;
    row.leading.assign(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(leading));
    cells.erase(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(leading));
    row.answer = unescape(cells[1]);
    if (cells.size() == 4) row.question = unescape(cells[3]);
    for (const auto& source : split(cells[0], " || ")) row.sources.push_back(unescape(source));
    for (const auto& label :
         split(cells.size() >= 3 && !cells[2].empty() ? cells[2] : std::string(kDefaultLabel), " || "))
      row.labels.push_back(unescape(label));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The names of a clients file, one a line.
inline std::vector<std::string> listed_clients(const fs::path& file) {
  std::vector<std::string> names;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line.front() != '#') names.push_back(line);
  return names;
}

// The first round of the checks: the answer as one prose block citing every source of the row.
inline Result<std::vector<da::AssistantAnswerBlock>> first_round(const Row& row,
                                                                 std::span<const std::string> workspace) {
  testing::Turn turn;
  std::vector<std::string> ids;
  std::map<std::string, ClientRecords> clients;
  for (const auto& name : workspace) clients[name] = {name, {session_of(name)}};
  for (std::size_t i = 0; i < row.sources.size(); ++i) {
    const std::string id = "S" + std::to_string(i + 1);
    const std::string& label = row.labels[std::min(i, row.labels.size() - 1)];
    const std::string client = client_of(label);
    auto cited = testing::citation(id, label, "note");
    cited.session_id = session_of(client);
    clients[client] = {client, {cited.session_id}};
    turn.evidence.push_back({id, row.sources[i]});
    turn.citations.push_back(std::move(cited));
    ids.push_back(id);
  }
  std::vector<ClientRecords> records;
  for (auto& [name, client] : clients) records.push_back(std::move(client));
  if (row.sources.size() == 1 && row.sources.front() == "-") {
    TRY_VOID(validate_general_text(row.answer));
    if (uncited_client_figure(row.answer, records)) return std::unexpected(unsupported());
    return std::vector<da::AssistantAnswerBlock>{};
  }
  const auto texts = split(row.answer, " || ");
  std::vector<AnswerBlock> blocks;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::vector<std::string> cited =
        texts.size() == 1 ? ids : std::vector<std::string>{ids[std::min(i, ids.size() - 1)]};
    blocks.push_back(ProseBlock{texts[i], cited, false});
  }
  return materialize(blocks, turn.evidence, turn.citations, false, records, row.question);
}

}  // namespace talvorin::domain::assistant::grounding::testing
