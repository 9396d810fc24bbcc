#include "mediator/channel.hpp"

#include "engine/outage.hpp"
#include "engine/fiber.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <sstream>

#include "util/errors.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace meterops::mediator {

namespace {

METEROPS_MODULE_LOGGER("mediator.channel")

// -1 until first read.
std::atomic<long long>& deadline_ms() {
  static std::atomic<long long> v{-1};
  return v;
}
std::atomic<long long>& connect_timeout_ms() {
  static std::atomic<long long> v{-1};
  return v;
}

constexpr double kMaxSeconds = 86400;

// A time setting in seconds: above 0, at most a day, fractions allowed.
std::chrono::milliseconds seconds_setting(const char* variable, double fallback) {
  double seconds = util::env_double(variable, fallback);
  if (!(seconds > 0) || seconds > kMaxSeconds) {
    throw util::ValueError(std::string(variable) + " must be above 0 and at most 86400 seconds, got " +
                           util::env_text_or(variable, ""));
  }
  // At least a millisecond, so a tiny fraction never means "no time at all".
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

// The setting's value, read on first use unless an override came first.
std::chrono::milliseconds cached(std::atomic<long long>& v, std::chrono::milliseconds (*read)()) {
  long long ms = v.load();
  if (ms < 0) {
    ms = read().count();
    long long unset = -1;
    // The first reader wins; an override made meanwhile is kept.
    if (!v.compare_exchange_strong(unset, ms)) ms = v.load();
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::chrono::milliseconds read_deadline_setting() { return seconds_setting("MEDIATOR_DEADLINE_SECONDS", 30); }

std::chrono::milliseconds call_deadline() { return cached(deadline_ms(), read_deadline_setting); }

void set_deadline(std::chrono::milliseconds d) { deadline_ms() = d.count(); }

std::chrono::milliseconds read_connect_timeout_setting() {
  return seconds_setting("MEDIATOR_CONNECT_TIMEOUT_SECONDS", 10);
}

std::chrono::milliseconds connect_timeout() { return cached(connect_timeout_ms(), read_connect_timeout_setting); }

void set_connect_timeout(std::chrono::milliseconds t) { connect_timeout_ms() = t.count(); }

std::string status_code_name(grpc::StatusCode code) {
  static const char* const names[] = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  auto i = static_cast<int>(code);
  return i >= 0 && i < 17 ? names[i] : "UNKNOWN";
}

namespace {

// What is wrong with a mediator address ("must be host:port ..."), none when
// nothing is.
std::optional<std::string> address_fault(const std::string& address) {
  // A password there would be written into every log line naming the mediator.
  if (address.find('@') != std::string::npos) return "must be host:port without user information";
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return "must be host:port";
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) || std::iscntrl(u) || c == '/') return "must be host:port";
  }
  const char* b = address.data() + colon + 1;
  const char* e = address.data() + address.size();
  int port = 0;
  auto [ptr, ec] = std::from_chars(b, e, port);
  if (ec != std::errc() || ptr != e || port < 1 || port > 65535) return "must be host:port";
  return std::nullopt;
}

// The address as a message shows it: user information (up to the last '@')
// masked, control characters as '?'.
std::string shown_address(const std::string& address) {
  auto at = address.rfind('@');
  std::string shown = at == std::string::npos ? address : "***" + address.substr(at);
  for (char& c : shown) {
    if (std::iscntrl(static_cast<unsigned char>(c))) c = '?';
  }
  return util::valid_utf8(shown);
}

}  // namespace

void check_address(const std::string& address) {
  if (auto fault = address_fault(address)) {
    throw util::ValueError("mediator address " + *fault + ", got '" + shown_address(address) + "'");
  }
}

std::string pem_setting(const char* variable, const std::string& value) {
  std::string text;
  if (value.find("-----BEGIN ") != std::string::npos) {
    text = value;
  } else {
    std::ifstream in(value, std::ios::binary);
    if (!in) throw util::ValueError(std::string(variable) + ": cannot read the file " + value);
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (text.find("-----BEGIN ") == std::string::npos) {
      throw util::ValueError(std::string(variable) + ": " + value + " holds no PEM block");
    }
  }
  return text;
}

namespace detail {

// The certificate texts, read once: a file that cannot be read fails the
// program at start, never one meter's call.
struct TlsMaterial {
  bool tls = false;
  grpc::SslCredentialsOptions options;
  // What tells its channels from others': the certificate texts themselves,
  // so a replaced file gets a new channel.
  std::string key;
};

// An address that passed check_address, and its channel's cache key.
struct CheckedTarget {
  std::string address;
  std::shared_ptr<const TlsMaterial> tls;
  std::string cache_key;
};

}  // namespace detail

namespace {

using detail::TlsMaterial;

TlsMaterial read_tls_material() {
  auto ca = util::env_text("MEDIATOR_CA_CERT");
  auto cert = util::env_text("MEDIATOR_CLIENT_CERT");
  auto key = util::env_text("MEDIATOR_CLIENT_KEY");
  TlsMaterial m;
  if (!ca && !cert && !key) return m;
  if (cert.has_value() != key.has_value()) {
    throw util::ValueError(cert ? "MEDIATOR_CLIENT_CERT is set but MEDIATOR_CLIENT_KEY is not"
                                : "MEDIATOR_CLIENT_KEY is set but MEDIATOR_CLIENT_CERT is not");
  }
  m.tls = true;
  if (ca) m.options.pem_root_certs = pem_setting("MEDIATOR_CA_CERT", *ca);
  if (cert) {
    m.options.pem_cert_chain = pem_setting("MEDIATOR_CLIENT_CERT", *cert);
    m.options.pem_private_key = pem_setting("MEDIATOR_CLIENT_KEY", *key);
  }
  for (const std::string* part : {&m.options.pem_root_certs, &m.options.pem_cert_chain, &m.options.pem_private_key}) {
    m.key += std::to_string(part->size());
    m.key += ':';
    m.key += *part;
  }
  return m;
}

// Keyed by the three settings' texts, so a process (a test) that changes them
// gets the new files; a program reads its files once.
std::shared_ptr<const TlsMaterial> tls_material() {
  static std::mutex mu;
  static std::optional<std::array<std::string, 3>> key;
  static std::shared_ptr<const TlsMaterial> cached;
  std::array<std::string, 3> now{util::env_text_or("MEDIATOR_CA_CERT", ""),
                                 util::env_text_or("MEDIATOR_CLIENT_CERT", ""),
                                 util::env_text_or("MEDIATOR_CLIENT_KEY", "")};
  std::lock_guard lock(mu);
  if (!key || *key != now) {
    cached = std::make_shared<const TlsMaterial>(read_tls_material());
    key = now;
  }
  return cached;
}

// What makes two channels interchangeable: the address and the credentials.
std::string cache_key(const std::string& address, const TlsMaterial& m) {
  std::string key = address;
  key += '\0';
  key += m.tls ? m.key : "plaintext";
  return key;
}

}  // namespace

const std::string& CheckedAddress::address() const { return checked_->address; }

CheckedAddress check_mediator_address(const std::string& address) {
  check_address(address);
  auto target = std::make_shared<detail::CheckedTarget>();
  target->address = address;
  target->tls = tls_material();
  target->cache_key = cache_key(address, *target->tls);
  return CheckedAddress(std::move(target));
}

std::shared_ptr<grpc::ChannelCredentials> client_credentials() {
  auto m = tls_material();
  if (!m->tls) return grpc::InsecureChannelCredentials();
  return grpc::SslCredentials(m->options);
}

void load_client_settings(bool with_server) {
  call_deadline();
  connect_timeout();
  tls_material();
  if (auto server = with_server ? util::env_text("MEDIATOR_SERVER") : std::nullopt) {
    if (auto fault = address_fault(*server)) {
      throw util::ValueError("MEDIATOR_SERVER " + *fault + ", got '" + shown_address(*server) + "'");
    }
  }
}

namespace detail {

namespace {

// Channels kept alive after their last client went: enough for every
// mediator a job talks to at once, small enough that a job visiting one
// mediator per meter does not keep a connection open to each.
constexpr std::size_t kCachedChannels = 64;

std::shared_ptr<SharedChannel> build_channel(const std::string& address, const TlsMaterial& m) {
  grpc::ChannelArguments args;
  // No retry policy is configured, so gRPC re-sends only a call the mediator
  // provably never processed (refused by a server that was going away):
  // transparent, safe for a token push, and no retry of ours.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  // The channel outlives any one mediator outage: reconnect within seconds
  // of the mediator's return, not after minutes of backoff.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // Calls carry small messages; bandwidth probes would only add a ping and
  // its answer to many of them.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto creds = m.tls ? grpc::SslCredentials(m.options) : grpc::InsecureChannelCredentials();
  auto shared = std::make_shared<SharedChannel>();
  shared->channel = grpc::CreateCustomChannel(address, creds, args);
  shared->mediator = v1::Mediator::NewStub(shared->channel);
  shared->prepay = v1::Prepay::NewStub(shared->channel);
  return shared;
}

// Most recently used first.
struct ChannelCache {
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<SharedChannel>>> order;
  std::map<std::string, decltype(order)::iterator, std::less<>> index;
};

ChannelCache& channel_cache() {
  // Never destroyed: clients in other static objects may still use a channel at exit.
  static auto* cache = new ChannelCache;
  return *cache;
}

}  // namespace

std::shared_ptr<SharedChannel> shared_channel(const std::string& address) {
  return shared_channel(check_mediator_address(address));
}

std::shared_ptr<SharedChannel> shared_channel(const CheckedAddress& target) {
  const CheckedTarget& t = *target.checked();
  auto& cache = channel_cache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.index.find(t.cache_key); it != cache.index.end()) {
    cache.order.splice(cache.order.begin(), cache.order, it->second);
    return it->second->second;
  }
  auto shared = build_channel(t.address, *t.tls);
  cache.order.emplace_front(t.cache_key, shared);
  cache.index.emplace(t.cache_key, cache.order.begin());
  if (cache.order.size() > kCachedChannels) {
    cache.index.erase(cache.order.back().first);
    cache.order.pop_back();
  }
  return shared;
}

Channel::Channel(const std::string& addr, std::optional<util::Level> level,
                 std::optional<std::chrono::milliseconds> per_call)
    : Channel(check_mediator_address(addr), level, per_call) {}

Channel::Channel(const CheckedAddress& target, std::optional<util::Level> level,
                 std::optional<std::chrono::milliseconds> per_call)
    : address(target.address()),
      logging_level(level),
      deadline(per_call),
      shared(shared_channel(target)),
      mediator(shared->mediator.get()),
      prepay(shared->prepay.get()) {}

bool Channel::connected_by(std::chrono::system_clock::time_point until) const {
  auto& ch = *shared->channel;
  grpc_connectivity_state state = ch.GetState(true);
  if (state == GRPC_CHANNEL_READY) return true;
  if (!util::in_fiber()) return ch.WaitForConnected(until);
  CallQueue& queue = CallQueue::current();
  while (state != GRPC_CHANNEL_READY) {
    if (std::chrono::system_clock::now() >= until) return false;
    Completion changed;
    if (!queue.start(nullptr, [&](grpc::CompletionQueue* cq) { ch.NotifyOnStateChange(state, until, cq, &changed); })) {
      return false;
    }
    changed.done.wait();
    if (!changed.ok) return false;  // the deadline passed with no change
    state = ch.GetState(true);
  }
  return true;
}

grpc::Status call_status(const grpc::Status& st, bool ok, bool cancelled_by_shutdown) {
  // A call's Finish always completes with ok; without it the status was never filled in.
  if (!ok) return grpc::Status(grpc::StatusCode::CANCELLED, "the call did not complete");
  if (cancelled_by_shutdown && st.error_code() == grpc::StatusCode::CANCELLED) {
    return grpc::Status(grpc::StatusCode::CANCELLED,
                        "the mediator call queue was shut down while the call was pending");
  }
  return st;
}

void Channel::not_sent(const char* operation, const std::string& serial, std::chrono::milliseconds limit,
                       std::chrono::steady_clock::duration elapsed) const {
  grpc::Status st(grpc::UNAVAILABLE, "no connection to the mediator within the deadline of " +
                                         std::to_string(limit.count()) + " ms; the call was not sent");
  finish(operation, serial, st, elapsed, false, true);
  std::abort();  // finish throws for every failure
}

void Channel::not_started(const char* operation, const std::string& serial,
                          std::chrono::steady_clock::duration elapsed) const {
  grpc::Status st(grpc::CANCELLED, "the mediator call queue is shut down; the call was not sent");
  finish(operation, serial, st, elapsed, false);
  std::abort();  // finish throws for every failure
}

void Channel::finish(const char* operation, const std::string& serial, const grpc::Status& st,
                     std::chrono::steady_clock::duration elapsed, bool sent, bool unreachable) const {
  std::string code = status_code_name(st.error_code());
  // The client's own level hides its per-call lines when the caller asks for less detail.
  if ((!logging_level || *logging_level <= util::Level::debug) && logger().enabled(util::Level::debug)) {
    logger().debug("mediator call", {{"operation", operation},
                                     {"serial", serial},
                                     {"mediator_address", address},
                                     {"status", code},
                                     {"elapsed_ms", std::chrono::duration<double, std::milli>(elapsed).count()}});
  }
  if (!st.ok()) {
    std::string message = std::string(operation) + " for meter " + serial + " failed (" + code + ")";
    if (!st.error_message().empty()) message += ": " + util::valid_utf8(st.error_message());
    // Counted by the run loop: many units in a row like this are an outage.
    if (unreachable) util::note_unreachable(util::Unreachable::mediator);
    throw MediatorClientException(code, message, sent);
  }
}

}  // namespace detail

}  // namespace meterops::mediator
