#include "domain/notes/learning/prompt_compile.hpp"

#include "core/base/try.hpp"
#include "domain/notes/json_text.hpp"
#include "domain/notes/learning/style.hpp"
#include "domain/notes/summary_prompt.hpp"
#include "domain/unicode_case.hpp"

namespace talvorin::domain::notes::learning::prompt {

namespace {

constexpr std::size_t kPreferencesExamined = 128;
constexpr std::size_t kTermsExamined = 256;
constexpr std::size_t kInstructionLines = 4;

WorkspaceError unwritable() { return WorkspaceError::internal("Writing preferences could not be prepared."); }

Result<std::string> terminology_line(const vocabulary::VocabularyEntry& entry) {
  bool valid = domain::valid_utf8(entry.term);
  for (const std::string& alias : entry.aliases) valid = valid && domain::valid_utf8(alias);
  if (!valid) return std::unexpected(unwritable());
  std::string data = R"({"insteadOf":[)";
  for (std::size_t i = 0; i < entry.aliases.size(); ++i) {
    if (i > 0) data.push_back(',');
    notes::write_string(data, entry.aliases[i]);
  }
  data += R"(],"preferred":)";
  notes::write_string(data, entry.term);
  data.push_back('}');
  std::string line = "Preferred wording data: ";
  notes::summary::write_row_text(line, data);
  line.push_back('\n');
  return line;
}

}  // namespace

Result<CompiledPreferences> compile(const notes::NoteFormat& format, const std::vector<ScopedPreference>& preferences,
                                    const std::vector<vocabulary::VocabularyEntry>& terminology,
                                    const BlockMeasure& measure) {
  CompiledPreferences out;
  std::size_t lines = 0;
  // Every candidate is measured with all lines accepted so far, so a long line that does not
  // fit leaves room for shorter later ones.
  const auto try_line = [&](const std::string& line) -> Result<bool> {
    const std::string candidate = out.text + line;
    const std::string block = std::string(kPreferencesHeader) + candidate;
    const std::size_t tokens = TRY(measure(std::string_view(block)));
    if (tokens > kBlockTokenAllowance) return false;
    out.text = candidate;
    out.tokens = tokens;
    return true;
  };
  if (!format.sections.empty()) {
    const std::size_t examined = std::min(preferences.size(), kPreferencesExamined);
    for (std::size_t i = 0; i < examined; ++i) {
      const ScopedPreference& p = preferences[i];
      if (format.section(p.section_key) == nullptr || !compatible(format, p.section_key, p.rule)) continue;
      if (is_presentation(p.rule)) {
        bool taken = false;
        for (const ScopedPreference& s : out.scoped) taken = taken || s.section_key == p.section_key;
        if (taken) continue;
        out.scoped.push_back(p);
        out.preferences.push_back({p.id, p.revision});
        continue;
      }
      if (lines >= kInstructionLines) continue;
      if (!domain::valid_utf8(p.section_key)) return std::unexpected(unwritable());
      std::string line = "Section ";
      notes::write_string(line, p.section_key);
      line += ": ";
      line += label(p.rule);
      line += ". Current-session evidence is required.\n";
      if (TRY(try_line(line))) {
        ++lines;
        out.preferences.push_back({p.id, p.revision});
      }
    }
  }
  std::size_t approved = 0;
  for (const vocabulary::VocabularyEntry& entry : terminology) {
    if (!entry.approved) continue;
    if (++approved > kTermsExamined) break;
    const std::string line = TRY(terminology_line(entry));
    if (TRY(try_line(line))) out.terminology.push_back({entry.id, entry.revision});
  }
  if (out.text.empty()) out.tokens = 0;
  return out;
}

Result<std::string> fit_prompt(std::string_view base, std::string_view preference_guidance,
                               std::string_view example_guidance, std::size_t budget, const PromptMeasure& measure) {
  const std::string candidates[] = {std::string(preference_guidance) + std::string(example_guidance),
                                    std::string(preference_guidance), std::string()};
  for (const std::string& guidance : candidates) {
    std::string prompt = notes::summary::with_optional_guidance(base, guidance);
    if (TRY(measure(prompt)) <= budget) return prompt;
  }
  return std::unexpected(WorkspaceError::validation("The current session exceeds the note context limit."));
}

}  // namespace talvorin::domain::notes::learning::prompt
