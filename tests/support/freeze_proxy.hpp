// A loopback TCP proxy in front of a server that the test can freeze: frozen,
// it moves no byte either way yet keeps every connection open and keeps
// accepting new ones, which is how a stopped (SIGSTOP) or hung server looks
// from the network; its kernel still takes connections and data, nothing
// ever answers. Thawed, everything held moves on.
//
//   FreezeProxy proxy("127.0.0.1", server_port);
//   proxy.freeze();   // clients of 127.0.0.1:proxy.port() now wait
//   proxy.thaw();
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace meterops::testing {

class FreezeProxy {
 public:
  FreezeProxy(const std::string& host, int port);
  ~FreezeProxy();
  FreezeProxy(const FreezeProxy&) = delete;
  FreezeProxy& operator=(const FreezeProxy&) = delete;

  // The loopback port clients connect to.
  int port() const { return port_; }
  void freeze();
  void thaw();
  // Connections from clients accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void run();
  void wake();

  std::string host_;
  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace meterops::testing
