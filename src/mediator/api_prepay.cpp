/*
 * Implements the prepayment client. Each operation fills a request message and passes
 * detail::Channel::call a lambda that prepares the matching async Prepay stub call on the context
 * and completion queue it is given; the reply is read only after call returns. The constructors
 * check the address and take the process-wide shared gRPC channel for it. token_status turns the
 * reply's state and time into a TokenStatus, and wait_connected bounds a connection wait.
 */
#include "mediator/api_prepay.hpp"

#include <algorithm>

#include "mediator/channel.hpp"
#include "util/errors.hpp"
#include "vantor/codec/epoch.hpp"

namespace meterops::mediator {

// Building detail::Channel runs check_mediator_address, so a malformed address raises
// util::ValueError here, before any call.
VantorPrepayAPI::VantorPrepayAPI(const std::string& mediator_address, std::optional<util::Level> logging_level,
                                 std::optional<std::chrono::milliseconds> deadline)
    : address_(mediator_address),
      channel_(std::make_unique<detail::Channel>(mediator_address, logging_level, deadline)) {}
VantorPrepayAPI::VantorPrepayAPI(const CheckedAddress& mediator_address, std::optional<util::Level> logging_level,
                                 std::optional<std::chrono::milliseconds> deadline)
    : address_(mediator_address.address()),
      channel_(std::make_unique<detail::Channel>(mediator_address, logging_level, deadline)) {}
// The channel comes from the shared cache entry, so clients with the same address and credentials
// get the same object.
std::shared_ptr<grpc::Channel> VantorPrepayAPI::channel() const { return channel_->shared->channel; }
VantorPrepayAPI::~VantorPrepayAPI() = default;
VantorPrepayAPI::VantorPrepayAPI(VantorPrepayAPI&&) noexcept = default;
VantorPrepayAPI& VantorPrepayAPI::operator=(VantorPrepayAPI&&) noexcept = default;

void VantorPrepayAPI::prepay_enabled_write(const std::string& serial, bool enabled) {
  v1::PrepayWriteRequest req;
  req.set_serial(serial);
  req.set_enabled(enabled);
  v1::Empty rep;
  // The lambda captures req by reference; req is a local that lives until call returns.
  channel_->call("prepay_enabled_write", serial, &rep, [&](grpc::ClientContext& ctx, grpc::CompletionQueue* cq) {
    return channel_->prepay->PrepareAsyncPrepayEnabledWrite(&ctx, req, cq);
  });
}

double VantorPrepayAPI::prepay_balance(const std::string& serial) {
  v1::SerialRequest req;
  req.set_serial(serial);
  v1::BalanceReply rep;
  channel_->call("prepay_balance", serial, &rep, [&](grpc::ClientContext& ctx, grpc::CompletionQueue* cq) {
    return channel_->prepay->PrepareAsyncPrepayBalance(&ctx, req, cq);
  });
  return rep.balance();
}

void VantorPrepayAPI::token_push(const std::string& serial, const std::string& token) {
  v1::TokenRequest req;
  req.set_serial(serial);
  req.set_token(token);
  v1::Empty rep;
  channel_->call("token_push", serial, &rep, [&](grpc::ClientContext& ctx, grpc::CompletionQueue* cq) {
    return channel_->prepay->PrepareAsyncTokenPush(&ctx, req, cq);
  });
}

TokenStatus VantorPrepayAPI::token_status(const std::string& serial, const std::string& token) {
  v1::TokenRequest req;
  req.set_serial(serial);
  req.set_token(token);
  v1::TokenStatusReply rep;
  channel_->call("token_status", serial, &rep, [&](grpc::ClientContext& ctx, grpc::CompletionQueue* cq) {
    return channel_->prepay->PrepareAsyncTokenStatus(&ctx, req, cq);
  });
  TokenStatus out;
  // A NOT_ACCEPTED reply returns at once, so any acceptance time it carries is ignored.
  switch (rep.state()) {
    case v1::TokenStatusReply::ACCEPTED:
      out.accepted = true;
      break;
    case v1::TokenStatusReply::NOT_ACCEPTED:
      return out;
    default:
      // Taking a missing state as "not accepted" would invite a second push.
      throw MediatorClientException(
          "DATA_LOSS", "token_status for meter " + serial + ": the answer says neither accepted nor not accepted");
  }
  // Only an accepted reply gets here; without a time, accepted_at stays none.
  if (rep.has_accepted_at()) {
    try {
      out.accepted_at = vantor::codec::parse_iso(rep.accepted_at());
    } catch (const util::ValueError&) {
      throw MediatorClientException("DATA_LOSS",
                                    "token_status for meter " + serial + ": the acceptance time is not ISO 8601");
    }
  }
  return out;
}

bool VantorPrepayAPI::wait_connected(std::chrono::milliseconds timeout) {
  // A negative timeout becomes 0, which checks the state once. A timeout longer than
  // connect_timeout() is cut to it: 60000 ms with the default 10 s setting waits 10000 ms.
  auto bound = std::clamp(timeout, std::chrono::milliseconds(0), connect_timeout());
  return channel_->connected_by(std::chrono::system_clock::now() + bound);
}

bool VantorPrepayAPI::wait_connected() { return wait_connected(connect_timeout()); }

}  // namespace meterops::mediator
