#include "support/freeze_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <stdexcept>
#include <vector>

namespace meterops::testing {

namespace {

void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One client connection and its connection to the server, with the bytes
// read from one side and not yet written to the other.
struct Link {
  int client = -1;
  int server = -1;
  std::string to_server;
  std::string to_client;
  bool client_done = false;  // end of stream read, or the socket failed
  bool server_done = false;
  ~Link() {
    close(client);
    if (server >= 0) close(server);
  }
};

// Reads what `from` has into `out`; false at the end of the stream or on
// a failure.
bool read_into(int from, std::string& out) {
  char buf[65536];
  ssize_t n = recv(from, buf, sizeof buf, 0);
  if (n > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Writes what it can of `data` to `to`; false on a failure.
bool write_from(int to, std::string& data) {
  ssize_t n = send(to, data.data(), data.size(), MSG_NOSIGNAL);
  if (n >= 0) {
    data.erase(0, static_cast<std::size_t>(n));
    return true;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

FreezeProxy::FreezeProxy(const std::string& host, int port) : host_(host), target_port_(port) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe(wake_) != 0) {
    throw std::runtime_error("freeze proxy: cannot listen on a loopback port");
  }
  port_ = ntohs(addr.sin_port);
  nonblocking(listener_);
  nonblocking(wake_[0]);
  thread_ = std::thread([this] { run(); });
}

FreezeProxy::~FreezeProxy() {
  stop_ = true;
  wake();
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void FreezeProxy::freeze() {
  frozen_ = true;
  wake();
}

void FreezeProxy::thaw() {
  frozen_ = false;
  wake();
}

void FreezeProxy::wake() {
  char c = 1;
  (void)!write(wake_[1], &c, 1);
}

void FreezeProxy::run() {
  std::list<Link> links;
  while (!stop_) {
    bool frozen = frozen_;
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    std::vector<Link*> polled;
    if (!frozen) {
      for (auto& l : links) {
        // Read a side only once what it sent before has been passed on.
        auto events = [](bool done, const std::string& pending_out, const std::string& pending_in) {
          return static_cast<short>((!done && pending_out.empty() ? POLLIN : 0) | (!pending_in.empty() ? POLLOUT : 0));
        };
        fds.push_back({l.client, events(l.client_done, l.to_server, l.to_client), 0});
        fds.push_back({l.server, events(l.server_done, l.to_client, l.to_server), 0});
        polled.push_back(&l);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents) {
      // Taken whether frozen or not: a frozen server's kernel still accepts.
      for (int fd; (fd = accept(listener_, nullptr, nullptr)) >= 0;) {
        ++accepted_;
        auto& l = links.emplace_back();
        l.client = fd;
        l.server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(target_port_));
        inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
        if (connect(l.server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) l.server_done = l.client_done = true;
        nonblocking(l.client);
        nonblocking(l.server);
      }
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Link& l = *polled[i];
      const pollfd& c = fds[2 + 2 * i];
      const pollfd& s = fds[3 + 2 * i];
      if (c.revents & POLLOUT && !write_from(l.client, l.to_client)) l.client_done = l.server_done = true;
      if (s.revents & POLLOUT && !write_from(l.server, l.to_server)) l.client_done = l.server_done = true;
      if (c.revents & (POLLIN | POLLHUP | POLLERR) && !l.client_done && !read_into(l.client, l.to_server)) {
        l.client_done = true;
      }
      if (s.revents & (POLLIN | POLLHUP | POLLERR) && !l.server_done && !read_into(l.server, l.to_client)) {
        l.server_done = true;
      }
    }
    // A side that ended closes the link once what it sent has been passed on.
    links.remove_if([&](const Link& l) {
      return !frozen && ((l.client_done && l.to_server.empty()) || (l.server_done && l.to_client.empty()));
    });
  }
}

}  // namespace meterops::testing
