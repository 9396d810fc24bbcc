// The simulator's fleet file: its checks, shared with the fuzz target so any
// document the simulator accepts is one it can serve.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <grpcpp/support/status_code_enum.h>
#include <nlohmann/json.hpp>

namespace meterops::sim {

using Json = nlohmann::json;

// gRPC status names a failure may give, OK excluded.
extern const std::map<std::string, grpc::StatusCode> kStatusCodes;
// Operation names a failure may target.
extern const std::vector<std::string> kOperations;

// The hash the simulator derives a meter's values from: FNV-1a's multiply
// and xor with an offset of its own (so not FNV-1a); stable across builds,
// since tests and benchmarks rely on the readings it gives.
std::uint64_t serial_hash(const std::string& s);
// Bytes from hex digits (checked by check_fleet before use).
std::string from_hex(const std::string& hex);
// Refuses anything the simulator could not serve, naming the meter and
// field: util::ValueError.
void check_fleet(const Json& doc);

}  // namespace meterops::sim
