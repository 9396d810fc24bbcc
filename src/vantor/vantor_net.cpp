#include "vantor/vantor_net.hpp"

#include <ares.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "net/ares_loop.hpp"
#include "util/errors.hpp"
#include "vantor/codec/frame.hpp"

namespace meterops::vantor {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A deadline `timeout` from now that saturates instead of wrapping.
Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout < std::chrono::milliseconds::zero()) timeout = std::chrono::milliseconds::zero();
  return timeout >= room ? Clock::time_point::max() : now + timeout;
}

// poll()'s time-out is an int of milliseconds: clamp, never wrap.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

// Waits for `events` on `fd` until `deadline`, resuming after signals.
// True when ready (or in error: the next call reports it), false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) {
      if (Clock::now() >= deadline) return false;
      continue;  // the clamped wait ran out before the deadline
    }
    if (errno != EINTR) return true;
  }
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

std::string name_server_override;

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Address> addresses;
};

void on_addresses(void* arg, int status, int, ares_addrinfo* res) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (status != ARES_SUCCESS || res == nullptr) {
    if (res) ares_freeaddrinfo(res);
    return;
  }
  for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
    if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.addr, n->ai_addr, n->ai_addrlen);
    a.len = n->ai_addrlen;
    a.family = n->ai_family;
    lookup->addresses.push_back(a);
  }
  ares_freeaddrinfo(res);
}

// Every address of `host` in the resolver's order. Address literals resolve
// at once; names go through c-ares on this thread, bounded by the deadline.
template <class Fail>
std::vector<Address> resolve(const std::string& host, int port, Clock::time_point deadline, Fail fail) {
  if (host.empty()) throw fail("empty host name");
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) {
    std::vector<Address> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      Address x;
      std::memcpy(&x.addr, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof x.addr));
      x.len = a->ai_addrlen;
      x.family = a->ai_family;
      out.push_back(x);
    }
    ::freeaddrinfo(res);
    return out;
  }

  util::ares_init_once();
  // Declared before the channel: destroying a channel with a query still
  // pending calls the callback, which must find the lookup alive.
  Lookup lookup;
  ares_channel channel = nullptr;
  int rc = ares_init(&channel);
  if (rc != ARES_SUCCESS) throw fail(std::string("cannot resolve host: ") + ares_strerror(rc));
  std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)> guard(channel, &ares_destroy);
  if (!name_server_override.empty()) {
    rc = ares_set_servers_ports_csv(channel, name_server_override.c_str());
    if (rc != ARES_SUCCESS) throw fail(std::string("cannot resolve host: ") + ares_strerror(rc));
  }
  ares_addrinfo_hints ahints{};
  ahints.ai_family = AF_UNSPEC;
  ahints.ai_socktype = SOCK_STREAM;
  ahints.ai_flags = ARES_AI_NUMERICSERV;
  ares_getaddrinfo(channel, host.c_str(), service.c_str(), &ahints, on_addresses, &lookup);
  if (!util::run_ares_until(channel, lookup.done, deadline)) throw fail("cannot resolve host: timed out");
  if (lookup.status != ARES_SUCCESS) throw fail(std::string("cannot resolve host: ") + ares_strerror(lookup.status));
  if (lookup.addresses.empty()) throw fail("cannot resolve host: no address");
  return std::move(lookup.addresses);
}

// One non-blocking connect bounded by `deadline`: the socket, or -1 with
// `error` set ("timed out" when the deadline passed).
int connect_one(const Address& a, Clock::time_point deadline, std::string& error) {
  Fd s(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.get() < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len);
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    if (!wait_for(s.get(), POLLOUT, deadline)) {
      error = "timed out";
      return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) {
    error = std::strerror(errno);
    return -1;
  }
  return s.release();
}

}  // namespace

void set_name_server_for_lookups(std::string server) { name_server_override = std::move(server); }

VantorNET::VantorNET(std::string host, int port, std::chrono::milliseconds connect_timeout,
                     std::chrono::milliseconds read_timeout)
    : host_(std::move(host)), port_(port), connect_timeout_(connect_timeout), read_timeout_(read_timeout) {}

codec::Bytes VantorNET::send_message(const codec::Bytes& request) {
  const std::string where = host_ + ":" + std::to_string(port_);
  auto fail = [&](const std::string& what) -> util::TransportError {
    return util::TransportError("meter " + where + ": " + what);
  };
  if (port_ <= 0 || port_ > 65535) throw fail("invalid port");

  auto connect_deadline = deadline_after(connect_timeout_);
  std::vector<Address> addrs = resolve(host_, port_, connect_deadline, fail);
  // Each address gets an equal share of what is left, so one that never
  // answers cannot use up the time of the ones after it.
  int fd = -1;
  std::string last_error = "no address";
  bool all_timed_out = true;
  for (std::size_t i = 0; i < addrs.size() && fd < 0; ++i) {
    auto now = Clock::now();
    if (now >= connect_deadline) break;
    auto share = (connect_deadline - now) / static_cast<long>(addrs.size() - i);
    fd = connect_one(addrs[i], i + 1 == addrs.size() ? connect_deadline : now + share, last_error);
    if (fd < 0 && last_error != "timed out") all_timed_out = false;
  }
  if (fd < 0 && all_timed_out) throw fail("connect timed out");
  if (fd < 0) throw fail("cannot connect: " + last_error);
  Fd sock(fd);

  auto deadline = deadline_after(read_timeout_);
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_for(sock.get(), POLLOUT, deadline)) throw fail("send timed out");
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw fail(std::string("send failed: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  codec::Bytes answer;
  std::size_t want = 2;  // delimiter and length byte first
  while (answer.size() < want) {
    if (!wait_for(sock.get(), POLLIN, deadline)) {
      throw fail(answer.empty() ? "no answer before the read time-out"
                                : "answer cut short: " + std::to_string(answer.size()) + " of " + std::to_string(want) +
                                      " bytes before the read time-out");
    }
    std::uint8_t buf[512];
    ssize_t n = ::recv(sock.get(), buf, std::min(sizeof buf, want - answer.size()), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw fail(std::string("read failed: ") + std::strerror(errno));
    }
    if (n == 0) {
      throw fail(answer.empty()
                     ? "connection closed without an answer"
                     : "answer cut short: " + std::to_string(answer.size()) + " of " + std::to_string(want) + " bytes");
    }
    answer.insert(answer.end(), buf, buf + n);
    if (answer.size() >= 1 && answer[0] != codec::VexoFrame::kDelimiter) {
      throw fail("answer does not start with the frame delimiter");
    }
    if (want == 2 && answer.size() >= 2) want = std::size_t{answer[1]} + 1;
  }
  return answer;
}

}  // namespace meterops::vantor
