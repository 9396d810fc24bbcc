// A loopback HTTP/1.1 proxy in front of a plain-HTTP service that breaks
// chosen requests after the service has handled them, as a load balancer or
// a network fault does: the request reaches the service (and its write is
// done), then the program sees its connection reset, or a 503 in place of
// the answer. Every other exchange passes through unchanged.
//
//   meterops::testing::HttpFaultProxy proxy(gateway_port);
//   proxy.break_after_forwarding("PATCH", "\"pushing_token\"", HttpFaultProxy::Fault::reset);
//   ... point the program at http://127.0.0.1:proxy.port() ...
//   proxy.faults_done();   // how many answers were broken
//
// One thread per connection (the programs under test open a handful), each
// bounded by the proxy's life; all are joined when the object goes.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace meterops::testing {

class HttpFaultProxy {
 public:
  enum class Fault { reset, unavailable };

  // Forwards to 127.0.0.1:`target_port`.
  explicit HttpFaultProxy(int target_port);
  ~HttpFaultProxy();
  HttpFaultProxy(const HttpFaultProxy&) = delete;
  HttpFaultProxy& operator=(const HttpFaultProxy&) = delete;

  int port() const { return port_; }
  // The next `times` requests with `method` whose body contains `body_part`
  // are forwarded and answered by the service; then the program gets
  // `fault` instead of the answer. Replaces any earlier rule.
  void break_after_forwarding(const std::string& method, const std::string& body_part, Fault fault, int times = 1);
  // Answers broken so far.
  int faults_done() const { return faults_done_.load(); }
  // Requests forwarded so far.
  int forwarded() const { return forwarded_.load(); }

 private:
  void accept_loop();
  void serve(int client);
  // Whether this request's answer is to be broken (and counts it).
  bool take_fault(const std::string& method, const std::string& body, Fault& fault);

  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> quit_{false};
  std::atomic<int> faults_done_{0};
  std::atomic<int> forwarded_{0};
  std::mutex mu_;
  std::string method_, body_part_;
  Fault fault_ = Fault::reset;
  int remaining_ = 0;
  std::list<std::thread> connections_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace meterops::testing
