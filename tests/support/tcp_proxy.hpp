// A loopback TCP proxy inside the test process, put between a program and
// a service (the database, the mediator) so a test can take the service away
// while the program runs:
//
//   meterops::testing::TcpProxy proxy(pg_port);   // listens on 127.0.0.1:proxy.port()
//   ... point the program at proxy.port() ...
//   proxy.cut();      // listener and every connection closed: connects are refused
//   proxy.freeze();   // connections stay open, nothing is forwarded
//   proxy.thaw();     // forwarding again
//
// One thread forwards every connection (non-blocking sockets, one poll), so
// a proxy costs one thread however many connections pass; it is joined when
// the object goes.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace meterops::testing {

class TcpProxy {
 public:
  // Forwards connections to 127.0.0.1:`target_port`.
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // Closes the listener and every connection, for good: a new connect to
  // port() is refused, a connection in use sees its peer go.
  void cut();
  // Stops forwarding in both directions; connections stay open and new ones
  // are accepted (and then hang), as a service that stopped answering.
  void freeze();
  // Forwards again whatever was held back.
  void thaw();
  // Connections accepted so far.
  std::size_t accepted() const { return accepted_.load(); }

 private:
  enum class Mode { forward, frozen, cut };
  void loop();
  void wake();

  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<Mode> mode_{Mode::forward};
  std::atomic<bool> quit_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex cut_mu_;  // cut() returns only once the loop has closed everything
  std::condition_variable cut_cv_;
  bool cut_done_ = false;
  std::thread thread_;
};

// A socket listening on 127.0.0.1 at a free port (`extra_flags` for
// socket(), e.g. SOCK_NONBLOCK); the port goes to `port`. runtime_error
// naming `who` when it cannot listen.
int listen_on_loopback(int& port, const char* who, int extra_flags = 0);

// 127.0.0.1:`port`.
sockaddr_in loopback_address(int port);

// The port of `url` (scheme://user@host:PORT/...), and the same URL with
// its port replaced by `port`.
int port_of(const std::string& url);
std::string with_port(const std::string& url, int port);

}  // namespace meterops::testing
