#include "fleet_file.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/errors.hpp"

namespace meterops::sim {

std::uint64_t serial_hash(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;  // not FNV's offset basis; kept, as every derived reading rests on it
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

const std::map<std::string, grpc::StatusCode> kStatusCodes = {
    {"CANCELLED", grpc::CANCELLED},
    {"UNKNOWN", grpc::UNKNOWN},
    {"INVALID_ARGUMENT", grpc::INVALID_ARGUMENT},
    {"DEADLINE_EXCEEDED", grpc::DEADLINE_EXCEEDED},
    {"NOT_FOUND", grpc::NOT_FOUND},
    {"ALREADY_EXISTS", grpc::ALREADY_EXISTS},
    {"PERMISSION_DENIED", grpc::PERMISSION_DENIED},
    {"RESOURCE_EXHAUSTED", grpc::RESOURCE_EXHAUSTED},
    {"FAILED_PRECONDITION", grpc::FAILED_PRECONDITION},
    {"ABORTED", grpc::ABORTED},
    {"OUT_OF_RANGE", grpc::OUT_OF_RANGE},
    {"UNIMPLEMENTED", grpc::UNIMPLEMENTED},
    {"INTERNAL", grpc::INTERNAL},
    {"UNAVAILABLE", grpc::UNAVAILABLE},
    {"DATA_LOSS", grpc::DATA_LOSS},
    {"UNAUTHENTICATED", grpc::UNAUTHENTICATED},
};

const std::vector<std::string> kOperations = {
    "read_element_a",       "read_element_b",      "three_phase_read", "hardware",         "firmware_version",
    "prepay_enabled",       "tariffs_active_read", "event_log",        "clock_time_write", "polyphase_series",
    "prepay_enabled_write", "prepay_balance",      "token_push",       "token_status"};

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

namespace {

bool is_whole(const Json& v, long long lo, long long hi) {
  if (!v.is_number_integer()) return false;
  long long n = v.get<long long>();
  return n >= lo && n <= hi;
}

// An error text for a bad value, empty when the value is fine.
using Check = std::function<std::string(const Json&)>;

Check text_or_null() {
  return [](const Json& v) { return v.is_string() || v.is_null() ? "" : "must be text or null"; };
}
Check flag() {
  return [](const Json& v) { return v.is_boolean() ? "" : "must be true or false"; };
}
Check number() {
  return [](const Json& v) { return v.is_number() ? "" : "must be a number"; };
}
Check whole(long long lo, long long hi) {
  return [=](const Json& v) {
    return is_whole(v, lo, hi) ? std::string() : fmt::format("must be a whole number from {} to {}", lo, hi);
  };
}
Check anything() {
  return [](const Json&) { return std::string(); };
}
// An object of numbers with only the given keys.
Check totals(std::vector<std::string> keys) {
  return [=](const Json& v) -> std::string {
    if (!v.is_object()) return "must be an object";
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
        return fmt::format("has unknown field \"{}\" (known: {})", it.key(), fmt::join(keys, ", "));
      }
      if (!it.value().is_number()) return fmt::format("\"{}\" must be a number", it.key());
    }
    return "";
  };
}
Check events() {
  return [](const Json& v) -> std::string {
    if (!v.is_array()) return "must be a list of events";
    for (std::size_t i = 0; i < v.size(); ++i) {
      const Json& e = v[i];
      if (!e.is_object()) return fmt::format("event {} must be an object", i);
      if (!is_whole(e.value("timestamp", Json()), 0, 0xFFFFFFFFLL)) {
        return fmt::format("event {}: \"timestamp\" must be meter epoch seconds (0 to 4294967295)", i);
      }
      for (const char* k : {"event_id", "event_set"}) {
        if (e.contains(k) && !is_whole(e[k], INT32_MIN, INT32_MAX)) {
          return fmt::format("event {}: \"{}\" must be a whole number", i, k);
        }
      }
    }
    return "";
  };
}

// The "operation" a rule applies to, when given: "*" or a known one.
std::string operation_problem(const Json& v) {
  if (v.contains("operation")) {
    const Json& op = v["operation"];
    if (!op.is_string() ||
        (op != "*" && std::find(kOperations.begin(), kOperations.end(), op.get<std::string>()) == kOperations.end())) {
      return "\"operation\" must be \"*\" or one of: " + fmt::format("{}", fmt::join(kOperations, ", "));
    }
  }
  return "";
}

Check failure() {
  return [](const Json& v) -> std::string {
    if (!v.is_object()) return "must be an object with \"status\" and optional \"operation\"";
    if (!v.value("status", Json()).is_string() || !kStatusCodes.count(v["status"].get<std::string>())) {
      return "\"status\" must name a gRPC status such as \"UNAVAILABLE\" (OK is not a failure)";
    }
    if (auto problem = operation_problem(v); !problem.empty()) return problem;
    if (v.contains("times") && !is_whole(v["times"], 1, 1000000000)) {
      return "\"times\" must be a whole number from 1 to 1000000000";
    }
    if (v.contains("message_hex")) {
      const Json& hex = v["message_hex"];
      if (!hex.is_string() || hex.get<std::string>().size() % 2 != 0 ||
          hex.get<std::string>().find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return "\"message_hex\" must be the status message's bytes as hex digits";
      }
    }
    return "";
  };
}

// The work done, then a failure in place of the answer (after an optional
// wait): {"operation", "status", "delay_ms"}.
Check dropped_answer() {
  return [](const Json& v) -> std::string {
    static const std::vector<std::string> keys = {"operation", "status", "delay_ms"};
    if (!v.is_object()) return "must be an object with \"status\" and optional \"operation\" and \"delay_ms\"";
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
        return fmt::format("has unknown field \"{}\" (known: {})", it.key(), fmt::join(keys, ", "));
      }
    }
    if (!v.value("status", Json()).is_string() || !kStatusCodes.count(v["status"].get<std::string>())) {
      return "\"status\" must name a gRPC status such as \"UNAVAILABLE\" (OK is not a failure)";
    }
    if (auto problem = operation_problem(v); !problem.empty()) return problem;
    if (v.contains("delay_ms") && !is_whole(v["delay_ms"], 0, 600000)) {
      return "\"delay_ms\" must be a whole number from 0 to 600000";
    }
    return "";
  };
}

// The answer now and the work later, as a mediator that carries on after
// answering: {"operation", "status", "answer_ms", "deliver_ms"}.
Check late_delivery() {
  return [](const Json& v) -> std::string {
    static const std::vector<std::string> keys = {"operation", "status", "answer_ms", "deliver_ms"};
    if (!v.is_object()) {
      return "must be an object with \"status\" and \"deliver_ms\", and optional \"operation\" and \"answer_ms\"";
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
        return fmt::format("has unknown field \"{}\" (known: {})", it.key(), fmt::join(keys, ", "));
      }
    }
    if (!v.value("status", Json()).is_string() || !kStatusCodes.count(v["status"].get<std::string>())) {
      return "\"status\" must name a gRPC status such as \"DEADLINE_EXCEEDED\" (OK is not a failure)";
    }
    if (auto problem = operation_problem(v); !problem.empty()) return problem;
    if (!v.contains("deliver_ms") || !is_whole(v["deliver_ms"], 0, 600000)) {
      return "\"deliver_ms\" must be a whole number from 0 to 600000";
    }
    if (v.contains("answer_ms") && !is_whole(v["answer_ms"], 0, 600000)) {
      return "\"answer_ms\" must be a whole number from 0 to 600000";
    }
    return "";
  };
}

// Every field a meter may have in the fleet file, with its check.
const std::vector<std::pair<std::string, Check>>& meter_fields() {
  static const std::vector<std::pair<std::string, Check>> fields = {
      {"hardware", text_or_null()},
      {"firmware_version", text_or_null()},
      {"prepay_enabled", flag()},
      {"element_a", totals({"import_active", "export_active"})},
      {"element_b", totals({"import_active", "export_active"})},
      {"three_phase", totals({"active_import", "active_export"})},
      {"tariffs_active", anything()},
      {"events", events()},
      {"balance", number()},
      {"delay_ms", whole(0, 600000)},
      {"polyphase_intervals", whole(0, 10000)},
      {"fail", failure()},
      {"drop_answer", dropped_answer()},
      {"deliver_late", late_delivery()},
  };
  return fields;
}

}  // namespace

// Refuses anything the simulator could not serve, naming the meter and field.
void check_fleet(const Json& doc) {
  if (!doc.is_object()) throw meterops::util::ValueError("fleet file: must be a JSON object with \"meters\"");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() != "meters") throw meterops::util::ValueError("fleet file: unknown field \"" + it.key() + "\"");
  }
  if (!doc.contains("meters")) return;
  const Json& meters = doc["meters"];
  if (!meters.is_object())
    throw meterops::util::ValueError("fleet file: \"meters\" must be an object of serial -> meter");
  for (auto m = meters.begin(); m != meters.end(); ++m) {
    if (!m.value().is_object()) throw meterops::util::ValueError("fleet file: meter " + m.key() + " must be an object");
    for (auto f = m.value().begin(); f != m.value().end(); ++f) {
      const auto& fields = meter_fields();
      auto known = std::find_if(fields.begin(), fields.end(), [&](const auto& p) { return p.first == f.key(); });
      if (known == fields.end()) {
        std::vector<std::string> names;
        for (const auto& p : fields) names.push_back(p.first);
        throw meterops::util::ValueError(fmt::format("fleet file: meter {}: unknown field \"{}\" (known: {})", m.key(),
                                                     f.key(), fmt::join(names, ", ")));
      }
      std::string problem = known->second(f.value());
      if (!problem.empty()) {
        throw meterops::util::ValueError("fleet file: meter " + m.key() + ": \"" + f.key() + "\" " + problem);
      }
    }
  }
}

}  // namespace meterops::sim
