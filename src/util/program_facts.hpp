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

// The exit statuses the programs' code raises, by name: the tables in
// program_facts.cpp give each its meaning for --help and the README, the
// missing-setting checks take their statuses from the same tables.
namespace exit_status {
inline constexpr int kFailed = 1;                     // an escaped error, an outage, a failed --check
inline constexpr int kUsage = 2;                      // a usage error (the replica tools: a bad date too)
inline constexpr int kNoSuchEsco = 10;                // the fleet jobs' --esco matched nothing
inline constexpr int kNothingToSweep = 10;            // credit_mode_sweep: no meter to sweep
inline constexpr int kNoActiveMeters = 11;            // fleet_sync
inline constexpr int kAddressUnresolved = 11;         // the public mediator address did not resolve
inline constexpr int kPrivateAddressUnresolved = 10;  // the private proxy address did not resolve
inline constexpr int kDatabaseUnreachable = 5;        // wallet_floor_job
inline constexpr int kOtherFailure = 6;               // wallet_floor_job
inline constexpr int kListingIncomplete = 3;          // replica_diff: a folder could not be listed
}  // namespace exit_status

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

// A program's own settings whose absence ends it with a status of its own
// (2 and above), in the order of their statuses: the order the program
// checks them in.
std::vector<const SettingFact*> missing_setting_checks(const ProgramFacts& facts);

// The "Settings:" and "Exit statuses:" sections, as --help ends.
std::string render_facts(const ProgramFacts& facts);

}  // namespace meterops::util
