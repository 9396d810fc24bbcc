#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <list>
#include <stdexcept>
#include <vector>

namespace meterops::testing {

namespace {

void non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One proxied connection: the program's side, the service's side, and what
// each direction still has to write.
struct Pair {
  int client = -1;
  int server = -1;
  std::string to_server, to_client;
  bool client_eof = false, server_eof = false;
  bool client_shut = false, server_shut = false;
  bool broken = false;
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

// Reads what `from` has into `buffer`; false on end of stream or error.
bool pull(int from, std::string& buffer, bool& eof, bool& broken) {
  char chunk[65536];
  ssize_t n = ::read(from, chunk, sizeof chunk);
  if (n > 0) {
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0) {
    eof = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    broken = true;
  }
  return false;
}

void push(int to, std::string& buffer, bool& broken) {
  ssize_t n = ::send(to, buffer.data(), buffer.size(), MSG_NOSIGNAL);
  if (n > 0) {
    buffer.erase(0, static_cast<std::size_t>(n));
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    broken = true;
  }
}

}  // namespace

sockaddr_in loopback_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int listen_on_loopback(int& port, const char* who, int extra_flags) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
  sockaddr_in a = loopback_address(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(who) + ": cannot listen on a loopback port");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("tcp proxy: pipe failed");
  listener_ = listen_on_loopback(port_, "tcp proxy", SOCK_NONBLOCK);
  thread_ = std::thread([this] { loop(); });
}

TcpProxy::~TcpProxy() {
  quit_ = true;
  wake();
  thread_.join();
  if (listener_ >= 0) ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpProxy::wake() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
}

void TcpProxy::cut() {
  std::unique_lock lock(cut_mu_);
  mode_ = Mode::cut;
  wake();
  cut_cv_.wait(lock, [&] { return cut_done_; });
}

void TcpProxy::freeze() {
  if (mode_ != Mode::cut) mode_ = Mode::frozen;
  wake();
}

void TcpProxy::thaw() {
  if (mode_ != Mode::cut) mode_ = Mode::forward;
  wake();
}

void TcpProxy::loop() {
  std::list<Pair> pairs;
  while (!quit_) {
    Mode mode = mode_;
    if (mode == Mode::cut && listener_ >= 0) {
      // Reset, not a polite close: the program sees its service gone.
      for (auto& p : pairs) {
        linger off{1, 0};
        ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      }
      pairs.clear();
      ::close(listener_);
      listener_ = -1;
      std::lock_guard lock(cut_mu_);
      cut_done_ = true;
      cut_cv_.notify_all();
    }
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
    // Per pair: the index of its first entry in fds (client, then server).
    std::vector<std::pair<Pair*, std::size_t>> polled;
    if (mode == Mode::forward) {
      for (auto& p : pairs) {
        short c = 0, s = 0;
        if (p.to_server.empty() && !p.client_eof) c |= POLLIN;
        if (!p.to_client.empty()) c |= POLLOUT;
        if (p.to_client.empty() && !p.server_eof) s |= POLLIN;
        if (!p.to_server.empty()) s |= POLLOUT;
        polled.emplace_back(&p, fds.size());
        fds.push_back({p.client, c, 0});
        fds.push_back({p.server, s, 0});
      }
    }
    int n = ::poll(fds.data(), fds.size(), 200);
    if (n < 0) continue;
    if (fds[0].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (mode_ != mode) continue;  // changed while polling: look again
    if (listener_ >= 0 && fds.size() > 1 && fds[1].revents) {
      for (;;) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        ++accepted_;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback_address(target_port_);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          if (server >= 0) ::close(server);
          ::close(client);
          continue;
        }
        non_blocking(server);
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto& p = pairs.emplace_back();
        p.client = client;
        p.server = server;
      }
    }
    for (auto& [p, at] : polled) {
      short c = fds[at].revents, s = fds[at + 1].revents;
      if (c & (POLLIN | POLLHUP | POLLERR)) pull(p->client, p->to_server, p->client_eof, p->broken);
      if (s & (POLLIN | POLLHUP | POLLERR)) pull(p->server, p->to_client, p->server_eof, p->broken);
      if ((c & POLLOUT) && !p->to_client.empty()) push(p->client, p->to_client, p->broken);
      if ((s & POLLOUT) && !p->to_server.empty()) push(p->server, p->to_server, p->broken);
      // An end of stream is passed on once what came before it is written.
      if (p->client_eof && p->to_server.empty() && !p->server_shut) {
        ::shutdown(p->server, SHUT_WR);
        p->server_shut = true;
      }
      if (p->server_eof && p->to_client.empty() && !p->client_shut) {
        ::shutdown(p->client, SHUT_WR);
        p->client_shut = true;
      }
    }
    pairs.remove_if([](const Pair& p) { return p.broken || (p.client_shut && p.server_shut); });
  }
}

namespace {

// Where the port of `url` starts and ends.
std::pair<std::size_t, std::size_t> port_span(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t to = std::min(url.find('/', from), url.size());
  auto colon = url.rfind(':', to);
  if (colon == std::string::npos || colon < from || url.find('@', colon) < to || colon + 1 == to) {
    throw std::runtime_error("no port in the address");
  }
  return {colon + 1, to};
}

}  // namespace

int port_of(const std::string& url) {
  auto [from, to] = port_span(url);
  return std::stoi(url.substr(from, to - from));
}

std::string with_port(const std::string& url, int port) {
  auto [from, to] = port_span(url);
  return url.substr(0, from) + std::to_string(port) + url.substr(to);
}

}  // namespace meterops::testing
