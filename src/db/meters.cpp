/*
 * Decides whether a meter is three-phase by reading its model code from meter_registry and
 * matching the text before the code's first dot against a set of families. The set is built once
 * from THREE_PHASE_FAMILIES; load_meter_settings forces that read early.
 */
#include "db/meters.hpp"

#include <set>
#include <sstream>

#include "util/settings.hpp"

namespace meterops::util {

namespace {

const std::set<std::string>& three_phase_families() {
  static const std::set<std::string> families = [] {
    std::set<std::string> out;
    // The list is split on commas, each entry has its spaces (not tabs) trimmed, and empty entries
    // are dropped: " P3, ,X1 " gives {P3, X1}.
    std::stringstream ss(env_text_or("THREE_PHASE_FAMILIES", "P3"));
    for (std::string f; std::getline(ss, f, ',');) {
      f.erase(0, f.find_first_not_of(' '));
      f.erase(f.find_last_not_of(' ') + 1);
      if (!f.empty()) out.insert(f);
    }
    return out;
  }();
  return families;
}

}  // namespace

void load_meter_settings() { three_phase_families(); }

std::optional<std::string> get_hardware(const Client& supabase, const std::string& meter_id) {
  auto rows = as_list(supabase.table("meter_registry").select("hardware").eq("id", meter_id).execute());
  // A missing row, or a hardware value that is null or not a string, gives nullopt.
  if (rows.empty() || !rows[0]["hardware"].is_string()) return std::nullopt;
  return rows[0]["hardware"].get<std::string>();
}

bool is_three_phase_lookup(const Client& supabase, const std::string& meter_id) {
  return is_three_phase(get_hardware(supabase, meter_id));
}

bool is_three_phase(const std::optional<std::string>& hardware) {
  if (!hardware) return false;
  // A code with no dot counts as its own family, so "P3" is three-phase under the default.
  return three_phase_families().count(hardware->substr(0, hardware->find('.'))) > 0;
}

}  // namespace meterops::util
