// The settings and exit statuses each program's --help ends with, against
// the README that describes them to operators: a setting or a status added
// to one and not to the other fails here, naming the program.
#include "util/program_facts.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.hpp"

using namespace meterops;
namespace mt = meterops::testing;

namespace {

std::vector<std::string> readme_lines() {
  std::ifstream in(mt::source_path("README.md"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int heading_level(const std::string& line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  return n > 0 && n < line.size() && line[n] == ' ' ? static_cast<int>(n) : 0;
}

// The section under the first heading whose text is `title` (or starts
// with it), heading included, up to the next heading of its level or above.
std::optional<std::string> section(const std::vector<std::string>& lines, const std::string& title, bool exact) {
  bool fenced = false;  // '#' lines inside a code block are not headings
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("```", 0) == 0) fenced = !fenced;
    int level = fenced ? 0 : heading_level(lines[i]);
    if (level == 0) continue;
    std::string text = lines[i].substr(static_cast<std::size_t>(level) + 1);
    if (exact ? text != title : text.rfind(title, 0) != 0) continue;
    std::string out = lines[i] + "\n";
    bool inner_fenced = false;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].rfind("```", 0) == 0) inner_fenced = !inner_fenced;
      int l = inner_fenced ? 0 : heading_level(lines[j]);
      if (l > 0 && l <= level) break;
      out += lines[j] + "\n";
    }
    return out;
  }
  return std::nullopt;
}

// The bold paragraph of `text` that opens with `marker`, up to the next one.
std::optional<std::string> paragraph(const std::string& text, const std::string& marker) {
  std::istringstream in(text);
  std::string out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("**", 0) == 0) {
      if (inside) break;
      inside = line.rfind(marker, 0) == 0;
    }
    if (inside) out += line + "\n";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `name` in `text` as a whole word (FLY_REGION is not in FLY_REGIONS).
bool mentions(const std::string& text, const std::string& name) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    bool before = at > 0 && word_char(text[at - 1]);
    bool after = at + name.size() < text.size() && word_char(text[at + name.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// The statuses of the section's one "Exit statuses:" sentence: its numbers
// outside parentheses and code spans. Empty when there is no such
// sentence; `count` is how many the section has.
std::set<int> readme_statuses(const std::string& section_text, int& count) {
  std::string text = section_text;
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  const std::string marker = "Exit statuses:";
  count = 0;
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++count;
  std::set<int> out;
  auto at = text.find(marker);
  if (at == std::string::npos) return out;
  int depth = 0;
  bool code = false;
  for (std::size_t i = at + marker.size(); i < text.size(); ++i) {
    char c = text[i];
    if (c == '`') code = !code;
    if (code) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth > 0) continue;
    if (c == '.' && (i + 1 == text.size() || text[i + 1] == ' ')) break;
    if (std::isdigit(static_cast<unsigned char>(c)) && !word_char(text[i - 1])) {
      std::size_t end = i;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      if (end == text.size() || !word_char(text[end])) out.insert(std::stoi(text.substr(i, end - i)));
      i = end - 1;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

TEST(ProgramFacts, EveryProgramHasATable) {
  std::set<std::string> apps, tables;
  for (const auto& entry : std::filesystem::directory_iterator(mt::source_path("apps"))) {
    if (entry.path().extension() == ".cpp") apps.insert(entry.path().stem().string());
  }
  for (const auto& f : util::all_program_facts()) {
    EXPECT_TRUE(tables.insert(f.name).second) << f.name << " has two tables";
  }
  EXPECT_EQ(apps, tables);
  EXPECT_THROW(util::program_facts("no_such_program"), std::out_of_range);
}

TEST(ProgramFacts, TablesHoldTogether) {
  const std::regex variable("[A-Z][A-Z0-9_]*");
  for (const auto& f : util::all_program_facts()) {
    SCOPED_TRACE(f.name);
    std::set<int> statuses;
    int previous = -1;
    for (const auto& s : f.statuses) {
      EXPECT_GT(s.status, previous) << "statuses ascend, each once";
      previous = s.status;
      EXPECT_FALSE(s.meaning.empty()) << s.status;
      statuses.insert(s.status);
    }
    EXPECT_TRUE(statuses.count(0)) << "no status for a normal end";
    EXPECT_TRUE(statuses.count(2)) << "no status for a usage error";
    std::vector<const util::SettingFact*> all;
    for (const auto& s : f.settings) all.push_back(&s);
    for (const auto* g : f.groups) {
      for (const auto& s : g->settings) all.push_back(&s);
    }
    std::set<std::string> seen;
    for (const auto* s : all) {
      ASSERT_FALSE(s->names.empty());
      EXPECT_FALSE(s->meaning.empty()) << join(s->names);
      for (const auto& n : s->names) {
        EXPECT_TRUE(std::regex_match(n, variable)) << "'" << n << "'";
        EXPECT_TRUE(seen.insert(n).second) << n << " listed twice";
      }
      if (s->missing_status != 0) {
        EXPECT_TRUE(statuses.count(s->missing_status))
            << join(s->names) << ": missing ends with " << s->missing_status << ", not among the statuses";
      }
    }
  }
}

TEST(ProgramFacts, ReadmeDescribesEverySettingAndStatus) {
  const auto lines = readme_lines();
  ASSERT_FALSE(lines.empty()) << "README.md not found";
  for (const auto& f : util::all_program_facts()) {
    SCOPED_TRACE(f.name);
    auto own = section(lines, f.name, /*exact=*/true);
    ASSERT_TRUE(own) << "no '### " << f.name << "' section in the README";
    for (const auto& s : f.settings) {
      for (const auto& n : s.names) EXPECT_TRUE(mentions(*own, n)) << n << " is not in the README's section";
    }
    for (const auto* g : f.groups) {
      SCOPED_TRACE(g->title);
      auto shared = section(lines, g->readme_heading, /*exact=*/false);
      ASSERT_TRUE(shared) << "no README section '" << g->readme_heading << "'";
      auto text = g->readme_paragraph.empty() ? shared : paragraph(*shared, g->readme_paragraph);
      ASSERT_TRUE(text) << "no paragraph " << g->readme_paragraph << " in '" << g->readme_heading << "'";
      for (const auto& s : g->settings) {
        for (const auto& n : s.names) EXPECT_TRUE(mentions(*text, n)) << n << " is not in the README's section";
      }
      if (g->readme_names_programs) {
        EXPECT_TRUE(mentions(*text, f.name)) << "the README's section does not say it applies to " << f.name;
      }
    }
    int sentences = 0;
    std::set<int> documented = readme_statuses(*own, sentences);
    EXPECT_EQ(sentences, 1) << "the README's section needs one 'Exit statuses:' sentence";
    std::set<int> tabled;
    for (const auto& s : f.statuses) tabled.insert(s.status);
    EXPECT_EQ(documented, tabled) << "the README's exit statuses differ from the table's";
  }
}

TEST(ProgramFacts, ReadmeSentencesAreReadAsMeant) {
  int count = 0;
  EXPECT_EQ(readme_statuses("Exit statuses: 0 done, 1 failed (for example 5 times), 2 and 3 the `X_4` settings, "
                            "130/143 stopped. Later 7 things.",
                            count),
            (std::set<int>{0, 1, 2, 3, 130, 143}));
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(readme_statuses("Exit 0 when done.", count).empty());
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(mentions("`FLY_REGION` (4)", "FLY_REGION"));
  EXPECT_FALSE(mentions("`FLY_REGIONS`", "FLY_REGION"));
  EXPECT_FALSE(mentions("MY_ENV", "ENV"));
}

TEST(ProgramFacts, RenderingNamesEverySettingAndStatus) {
  for (const auto& f : util::all_program_facts()) {
    SCOPED_TRACE(f.name);
    std::string text = util::render_facts(f);
    ASSERT_EQ(text.rfind("Settings:\n", 0), 0u) << text;
    auto statuses_at = text.find("\nExit statuses:\n");
    ASSERT_NE(statuses_at, std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    std::string settings = text.substr(0, statuses_at), statuses = text.substr(statuses_at);
    auto has_setting = [&](const util::SettingFact& s) {
      EXPECT_NE(settings.find(join(s.names)), std::string::npos) << join(s.names);
      std::string meaning = s.meaning;
      if (s.missing_status) meaning += " (status " + std::to_string(s.missing_status) + " when missing)";
      EXPECT_NE(settings.find(meaning + "\n"), std::string::npos) << meaning;
    };
    for (const auto& s : f.settings) has_setting(s);
    for (const auto* g : f.groups) {
      EXPECT_NE(settings.find("\n  " + g->title + ":\n"), std::string::npos) << g->title;
      for (const auto& s : g->settings) has_setting(s);
    }
    for (const auto& s : f.statuses) {
      EXPECT_TRUE(std::regex_search(
          statuses, std::regex("\n  " + std::to_string(s.status) + " +" +
                               std::regex_replace(s.meaning, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n")))
          << s.status << " " << s.meaning;
    }
  }
  // Meanings line up in one column; a name too long for it stands alone.
  std::string fleet = util::render_facts(util::program_facts("fleet_sync"));
  EXPECT_NE(
      fleet.find("\n  FLOWS_ROLE_KEY                    role key of the operator client, without control characters "
                 "(status 3 when missing)\n"),
      std::string::npos)
      << fleet;
  EXPECT_NE(fleet.find("\n    MEDIATOR_CA_CERT, MEDIATOR_CLIENT_CERT, MEDIATOR_CLIENT_KEY\n" + std::string(36, ' ') +
                       "PEM files"),
            std::string::npos)
      << fleet;
  EXPECT_NE(fleet.find("\n  143  stopped by SIGTERM, after the summary\n"), std::string::npos) << fleet;
}
