// The gRPC channel behind the mediator clients: the address check,
// credentials (plaintext, or TLS when certificates are configured), the
// per-call deadline and the mapping of failed calls to
// MediatorClientException.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "mediator/call_queue.hpp"
#include "mediator/checked_address.hpp"
#include "mediator/mediator_client_exception.hpp"
#include "mediator/proto/mediator.grpc.pb.h"
#include "engine/fiber.hpp"
#include "util/logging.hpp"

namespace meterops::mediator {

// The call deadline: MEDIATOR_DEADLINE_SECONDS (default 30, fractions
// allowed), read once per process on first use; set_deadline overrides it
// (tests, benchmarks).
std::chrono::milliseconds call_deadline();
void set_deadline(std::chrono::milliseconds deadline);

// Reads MEDIATOR_DEADLINE_SECONDS now: above 0 and at most a day; anything
// else is a util::ValueError naming the variable.
std::chrono::milliseconds read_deadline_setting();

// The longest wait for a connection before something that must not be done
// twice (VantorPrepayAPI::wait_connected): MEDIATOR_CONNECT_TIMEOUT_SECONDS
// (default 10, fractions allowed), read once per process on first use;
// set_connect_timeout overrides it (tests).
std::chrono::milliseconds connect_timeout();
void set_connect_timeout(std::chrono::milliseconds timeout);

// Reads MEDIATOR_CONNECT_TIMEOUT_SECONDS now: above 0 and at most a day;
// anything else is a util::ValueError naming the variable.
std::chrono::milliseconds read_connect_timeout_setting();

// "DEADLINE_EXCEEDED", "UNAVAILABLE", ...
std::string status_code_name(grpc::StatusCode code);

// Checks "host:port" (port 1 to 65535, no user information, no blank or
// control character); util::ValueError otherwise, showing the address with
// any user information masked ("***@host:port").
void check_address(const std::string& address);

// A certificate setting's PEM text: the value itself when it is PEM text,
// otherwise the file it names. util::ValueError naming the variable (never
// the contents) when the file cannot be read or holds no PEM block.
std::string pem_setting(const char* variable, const std::string& value);

// Channel credentials from MEDIATOR_CA_CERT (trusted roots; the system's
// when unset) and MEDIATOR_CLIENT_CERT + MEDIATOR_CLIENT_KEY (mutual TLS),
// read once per process. Plaintext when none of the three is set; one of the
// client pair without the other is a util::ValueError.
std::shared_ptr<grpc::ChannelCredentials> client_credentials();

// Reads and checks every mediator client setting now (programs call it at
// start, before any work): MEDIATOR_DEADLINE_SECONDS,
// MEDIATOR_CONNECT_TIMEOUT_SECONDS, the TLS files, and the form of
// MEDIATOR_SERVER when it is set (and `with_server`: a program that finds
// its mediators another way never reads it). util::ValueError naming the
// variable otherwise.
void load_client_settings(bool with_server = true);

namespace detail {

// One gRPC channel and its stubs (both thread-safe), shared by every client
// of the same address and credentials.
struct SharedChannel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::Mediator::Stub> mediator;
  std::unique_ptr<v1::Prepay::Stub> prepay;
};

// The channel for `address` under the current credentials: built on first
// use, then handed to every later client with the same address and
// credentials. The most recently used channels stay cached; one dropped from
// the cache lives on while clients still hold it. Safe from any thread.
std::shared_ptr<SharedChannel> shared_channel(const std::string& address);
// The same for an address checked already, under the credentials read when
// it was checked.
std::shared_ptr<SharedChannel> shared_channel(const CheckedAddress& target);

// A finished call's status: `st` as gRPC set it, unless the completion came
// with ok false (the call did not complete) or the call was cancelled by its
// queue's shutdown.
grpc::Status call_status(const grpc::Status& st, bool ok, bool cancelled_by_shutdown);

// A client's view of a shared channel: its own address, logging level and
// deadline (none: call_deadline() at each call).
struct Channel {
  Channel(const std::string& address, std::optional<util::Level> logging_level,
          std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  Channel(const CheckedAddress& target, std::optional<util::Level> logging_level,
          std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // Runs one call with a fresh context and the deadline; throws
  // MediatorClientException naming the operation and serial on failure.
  // `prepare(ctx, cq)` prepares the call on gRPC's asynchronous API
  // (`stub->PrepareAsyncOp(&ctx, req, cq)`) on this thread's CallQueue
  // (CallQueue::current); its answer lands in `reply`. The caller waits for
  // the completion without holding its thread when it runs in a fiber. The
  // call waits for a connection (gRPC wait-for-ready) within its deadline,
  // so a mediator that restarts meanwhile costs time, not a failure; with no
  // connection by the deadline it is never sent and fails UNAVAILABLE with
  // sent() false.
  template <class Reply, class Prepare>
  void call(const char* operation, const std::string& serial, Reply* reply, Prepare&& prepare) {
    auto begin = std::chrono::steady_clock::now();
    auto limit = deadline ? *deadline : call_deadline();
    auto until = std::chrono::system_clock::now() + limit;
    CallQueue& queue = CallQueue::current();
    if (!connected_by(until)) {
      if (queue.closed()) not_started(operation, serial, std::chrono::steady_clock::now() - begin);
      not_sent(operation, serial, limit, std::chrono::steady_clock::now() - begin);
    }
    grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(until);
    grpc::Status st;
    Completion finished;
    // Kept until the call completes.
    decltype(prepare(ctx, std::declval<grpc::CompletionQueue*>())) call;
    CallQueue::Call pending(&ctx);
    bool started = queue.start(&pending, [&](grpc::CompletionQueue* cq) {
      call = prepare(ctx, cq);
      call->StartCall();
      call->Finish(reply, &st, &finished);
    });
    if (!started) not_started(operation, serial, std::chrono::steady_clock::now() - begin);
    finished.done.wait();
    queue.finished(pending);
    finish(operation, serial, call_status(st, finished.ok, pending.cancelled),
           std::chrono::steady_clock::now() - begin);
  }

  // True once the channel is connected, false when it is not by `until`.
  // Starts connecting when the channel is idle. In a fiber the wait goes
  // through this thread's CallQueue, and is false at once when it is closed.
  bool connected_by(std::chrono::system_clock::time_point until) const;

  std::string address;
  std::optional<util::Level> logging_level;
  std::optional<std::chrono::milliseconds> deadline;
  std::shared_ptr<SharedChannel> shared;
  v1::Mediator::Stub* mediator;
  v1::Prepay::Stub* prepay;

 private:
  void finish(const char* operation, const std::string& serial, const grpc::Status& st,
              std::chrono::steady_clock::duration elapsed, bool sent = true, bool unreachable = false) const;
  [[noreturn]] void not_sent(const char* operation, const std::string& serial, std::chrono::milliseconds limit,
                             std::chrono::steady_clock::duration elapsed) const;
  // The call's CallQueue was closed before it could start.
  [[noreturn]] void not_started(const char* operation, const std::string& serial,
                                std::chrono::steady_clock::duration elapsed) const;
};

}  // namespace detail

}  // namespace meterops::mediator
