// What each program tells an operator at the end of its --help: the
// environment variables it reads and its exit statuses. One table per
// program, all in program_facts.cpp; the README describes the same settings
// and statuses, and tests/util/program_facts_test.cpp keeps the two equal.
//
//   std::cout << app.help() << "\n" << util::render_facts(util::program_facts("fleet_sync"));
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace meterops::util {

// One setting: a variable, or variables read together (SUPABASE_URL and
// SUPABASE_ANON_KEY), and what it means.
struct SettingFact {
  std::vector<std::string> names;
  std::string meaning;
  int missing_status = 0;  // the exit status when it is missing; 0: none of its own
};

// Settings several programs read, described once in a shared README
// section rather than in each program's own.
struct SettingGroup {
  std::string title;           // the line above the group in --help
  std::string readme_heading;  // the README section ("Shared settings"; a heading starting with it)
  // A bold paragraph of that section ("**Shards.**") that holds the
  // settings, up to the next bold paragraph; empty: the whole section.
  std::string readme_paragraph;
  // The section (or paragraph) names the programs it applies to, so a
  // program reading the group must be among them.
  bool readme_names_programs = false;
  std::vector<SettingFact> settings;
};

struct StatusFact {
  int status;
  std::string meaning;
};

struct ProgramFacts {
  std::string name;
  std::vector<SettingFact> settings;        // its own, described in its README section
  std::vector<const SettingGroup*> groups;  // the shared ones it reads as well
  std::vector<StatusFact> statuses;         // ascending
};

// Every program of apps/, in the README's order.
const std::vector<ProgramFacts>& all_program_facts();

// The facts of one program; std::out_of_range for a name without any.
const ProgramFacts& program_facts(std::string_view name);

// The "Settings:" and "Exit statuses:" sections, as --help ends.
std::string render_facts(const ProgramFacts& facts);

}  // namespace meterops::util
