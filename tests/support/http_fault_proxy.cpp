#include "support/http_fault_proxy.hpp"

#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace meterops::testing {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads more of `fd` into `buffer`, waiting in short steps so a proxy being
// destroyed is noticed; false on end of stream, error or quit.
bool read_more(int fd, std::string& buffer, const std::atomic<bool>& quit) {
  while (!quit.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char chunk[16384];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return false;
  }
  return false;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One HTTP/1.1 message taken off the front of `buffer` (reading more from
// `fd` as needed): its head (lower-cased for lookups) and the whole raw
// text. False when the stream ends first.
struct Message {
  std::string raw, head_lower, body;
};

bool read_message(int fd, std::string& buffer, bool is_response, const std::atomic<bool>& quit, Message& out) {
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, buffer, quit)) return false;
  }
  head_end += 4;
  out.head_lower = lower(buffer.substr(0, head_end));
  const std::string& h = out.head_lower;
  auto header = [&](const std::string& name) -> std::string {
    auto at = h.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    auto start = at + name.size() + 3;
    auto end = h.find("\r\n", start);
    std::string v = h.substr(start, end - start);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  };
  bool no_body = is_response && (h.rfind("http/1.1 204", 0) == 0 || h.rfind("http/1.1 304", 0) == 0);
  std::size_t end = head_end;
  if (no_body) {
    // nothing follows the head
  } else if (header("transfer-encoding").find("chunked") != std::string::npos) {
    std::size_t at = head_end;
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer.find("\r\n", at)) == std::string::npos) {
        if (!read_more(fd, buffer, quit)) return false;
      }
      std::size_t size = std::stoul(buffer.substr(at, line_end - at), nullptr, 16);
      if (size == 0) {
        // Trailers (usually none) end with an empty line.
        while ((end = buffer.find("\r\n\r\n", line_end)) == std::string::npos) {
          if (!read_more(fd, buffer, quit)) return false;
        }
        end += 4;
        break;
      }
      std::size_t chunk_end = line_end + 2 + size + 2;
      while (buffer.size() < chunk_end) {
        if (!read_more(fd, buffer, quit)) return false;
      }
      out.body += buffer.substr(line_end + 2, size);
      at = chunk_end;
    }
  } else if (auto length = header("content-length"); !length.empty()) {
    end = head_end + std::stoul(length);
    while (buffer.size() < end) {
      if (!read_more(fd, buffer, quit)) return false;
    }
    out.body = buffer.substr(head_end, end - head_end);
  } else if (is_response) {
    while (read_more(fd, buffer, quit)) {
    }
    end = buffer.size();
    out.body = buffer.substr(head_end);
  }
  out.raw = buffer.substr(0, end);
  buffer.erase(0, end);
  return true;
}

// Closes `fd` so the peer reads a reset, not an orderly end.
void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

HttpFaultProxy::HttpFaultProxy(int target_port) : target_port_(target_port) {
  listener_ = listen_on_loopback(port_, "http fault proxy");
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpFaultProxy::~HttpFaultProxy() {
  quit_ = true;
  acceptor_.join();
  ::close(listener_);
  std::list<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

void HttpFaultProxy::break_after_forwarding(const std::string& method, const std::string& body_part, Fault fault,
                                            int times) {
  std::lock_guard lock(mu_);
  method_ = method;
  body_part_ = body_part;
  fault_ = fault;
  remaining_ = times;
}

bool HttpFaultProxy::take_fault(const std::string& method, const std::string& body, Fault& fault) {
  std::lock_guard lock(mu_);
  if (remaining_ <= 0 || method != method_ || body.find(body_part_) == std::string::npos) return false;
  --remaining_;
  fault = fault_;
  return true;
}

void HttpFaultProxy::accept_loop() {
  while (!quit_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void HttpFaultProxy::serve(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback_address(target_port_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) ::close(server);
    reset(client);
    return;
  }
  std::string from_client, from_server;
  for (;;) {
    Message request, answer;
    if (!read_message(client, from_client, false, quit_, request)) break;
    std::string method = request.raw.substr(0, request.raw.find(' '));
    if (!write_all(server, request.raw)) break;
    ++forwarded_;
    if (!read_message(server, from_server, true, quit_, answer)) break;
    Fault fault;
    if (take_fault(method, request.body, fault)) {
      ++faults_done_;
      if (fault == Fault::reset) {
        reset(client);
        client = -1;
      } else {
        const std::string body = R"({"message":"upstream connect error","code":"503"})";
        write_all(client,
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
                  "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
      }
      break;
    }
    if (!write_all(client, answer.raw)) break;
  }
  ::close(server);
  if (client >= 0) ::close(client);
}

}  // namespace meterops::testing
