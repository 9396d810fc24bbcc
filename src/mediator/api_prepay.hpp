// Client of the mediator service for prepayment operations of one meter.
// Same construction (address check, TLS settings, logging level, own
// deadline), shared channels, deadlines and errors as VantorMediatorAPI.
//
//   mediator::VantorPrepayAPI p("127.0.0.1:50051");
//   if (p.prepay_balance(serial) < minimum) ...
//
// A top-up token reaches its meter at most once: a meter refuses a token it
// already holds (token_push fails "ALREADY_EXISTS", message "token already
// used"), and token_status tells whether it holds one.
//
//   if (!p.wait_connected()) return;            // nothing sent
//   try { p.token_push(serial, token); }
//   catch (const MediatorClientException& e) {
//     if (e.code_str() == "ALREADY_EXISTS") ...  // the meter had it already
//     if (!e.sent()) ...                         // provably not delivered
//     auto s = p.token_status(serial, token);    // otherwise: ask the meter
//   }
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mediator/checked_address.hpp"
#include "mediator/mediator_client_exception.hpp"
#include "util/logging.hpp"

namespace grpc {
class Channel;
}

namespace meterops::mediator {

namespace detail {
struct Channel;
}

// What a meter says about one token.
struct TokenStatus {
  bool accepted = false;
  // When the meter took the token, as it reports it; none when it is not
  // accepted or the meter kept no time.
  std::optional<std::chrono::system_clock::time_point> accepted_at;
};

class VantorPrepayAPI {
 public:
  explicit VantorPrepayAPI(const std::string& mediator_address, std::optional<util::Level> logging_level = std::nullopt,
                           std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // The same for an address checked once (check_mediator_address): neither
  // the address nor the TLS settings are looked at again.
  explicit VantorPrepayAPI(const CheckedAddress& mediator_address,
                           std::optional<util::Level> logging_level = std::nullopt,
                           std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  ~VantorPrepayAPI();
  VantorPrepayAPI(VantorPrepayAPI&&) noexcept;
  VantorPrepayAPI& operator=(VantorPrepayAPI&&) noexcept;

  // Switches prepayment mode on or off; returns once the meter took it.
  void prepay_enabled_write(const std::string& serial, bool enabled);
  // The meter's current credit balance.
  double prepay_balance(const std::string& serial);
  // Enters a top-up token into the meter. The token is never logged. A
  // token the meter already holds fails "ALREADY_EXISTS" and is not entered
  // again.
  void token_push(const std::string& serial, const std::string& token);
  // Whether the meter holds `token` (and since when). Fails like any call;
  // an answer that says neither accepted nor not accepted, or an acceptance
  // time that is not ISO 8601, is MediatorClientException "DATA_LOSS". The
  // token is never logged.
  TokenStatus token_status(const std::string& serial, const std::string& token);

  // Connects the channel (when it is not connected yet) and tells whether
  // it is connected, waiting at most `timeout` and never longer than
  // MEDIATOR_CONNECT_TIMEOUT_SECONDS (connect_timeout() in channel.hpp).
  // For a caller about to do something irreversible: on false it can give
  // up with nothing done. Calls wait for a connection by themselves (within
  // their deadline); this lets the caller find out first, within a bound
  // of its own.
  bool wait_connected(std::chrono::milliseconds timeout);
  // The same within MEDIATOR_CONNECT_TIMEOUT_SECONDS.
  bool wait_connected();

  const std::string& mediator_address() const { return address_; }
  // The gRPC channel the calls go on: one per address and credentials in
  // the process, shared with every other client of the same pair.
  std::shared_ptr<grpc::Channel> channel() const;

 private:
  std::string address_;
  std::unique_ptr<detail::Channel> channel_;
};

}  // namespace meterops::mediator
