#include "sim_journal.hpp"

#include <nlohmann/json.hpp>

namespace meterops::sim {

JournalReadBack read_journal(std::istream& in) {
  JournalReadBack out;
  std::size_t number = 0;
  for (std::string text; std::getline(in, text);) {
    ++number;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    ++out.lines;
    auto line = nlohmann::json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object() || !line.contains("op") || !line["op"].is_string()) {
      out.skipped.push_back(number);
      continue;
    }
    if (line["op"] != "token_push") continue;
    auto serial = line.find("serial");
    auto token = line.find("token");
    if (serial == line.end() || token == line.end() || !serial->is_string() || !token->is_string()) {
      out.skipped.push_back(number);
      continue;
    }
    bool taken = line.contains("accepted") ? line["accepted"] == true : line.contains("ok") && line["ok"] == true;
    if (!taken) continue;
    std::string at;
    if (auto a = line.find("accepted_at"); a != line.end() && a->is_string()) at = a->get<std::string>();
    out.accepted[serial->get<std::string>()].emplace(token->get<std::string>(), at);
  }
  return out;
}

}  // namespace meterops::sim
