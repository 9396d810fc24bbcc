// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fake_meter.hpp"
#include "support/dns_server.hpp"
#include "util/errors.hpp"
#include "vantor/vantor_net.hpp"

namespace meterops {
namespace {

using testing::answer_frame;
using testing::FakeMeter;
using vantor::codec::Bytes;

const Bytes kRequest{0x7E, 0x01, 0x02};

// Sends SIGUSR1 (handled, without SA_RESTART) to one thread every few
// milliseconds while alive, so every blocking call there is interrupted.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target) : target_(target) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pthread_kill(target_, SIGUSR1);
        ++sent_;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
    ::sigaction(SIGUSR1, &old_, nullptr);
  }
  int sent() const { return sent_; }

 private:
  pthread_t target_;
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

TEST(VantorTransport, SignalsDuringConnectSendAndReadAreResumedNotTimeOuts) {
  FakeMeter slow([](const Bytes&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return answer_frame({0x01, 0x02});
  });
  vantor::VantorNET net("127.0.0.1", slow.port(), std::chrono::seconds(2), std::chrono::seconds(3));
  SignalStorm storm(pthread_self());
  Bytes answer = net.send_message(kRequest);
  EXPECT_EQ(answer, answer_frame({0x01, 0x02}));
  EXPECT_GT(storm.sent(), 10);
}

// A listening socket whose accept queue is full: the kernel drops further
// handshakes, so a connect to it hangs until its time-out, like an address
// that does not answer, while staying on loopback.
class BlackHole {
 public:
  BlackHole(int family, int port) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 0) == 0;
    for (int i = 0; ok_ && i < 4; ++i) {
      int c = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&ss), len);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~BlackHole() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
  std::vector<int> fillers_;
};

TEST(VantorTransport, ANameWhoseFirstAddressNeverAnswersIsReachedThroughTheNext) {
  FakeMeter meter([](const Bytes&) { return answer_frame({0x07}); });
  BlackHole hole(AF_INET6, meter.port());
  if (!hole.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  {
    // The black hole really holds a connect until its time-out.
    vantor::VantorNET direct("::1", meter.port(), std::chrono::milliseconds(300), std::chrono::seconds(1));
    try {
      direct.send_message(kRequest);
      ADD_FAILURE() << "no error";
    } catch (const util::TransportError& e) {
      EXPECT_NE(std::string(e.what()).find("connect timed out"), std::string::npos) << e.what();
    }
  }
  // IPv6 loopback sorts before IPv4, so the black hole is tried first.
  testing::DnsServer dns({"meter-7.test,127.0.0.1,::1"});
  vantor::set_name_server_for_lookups(dns.server());
  vantor::VantorNET net("meter-7.test", meter.port(), std::chrono::seconds(4), std::chrono::seconds(2));
  auto start = std::chrono::steady_clock::now();
  Bytes answer = net.send_message(kRequest);
  auto took = std::chrono::steady_clock::now() - start;
  vantor::set_name_server_for_lookups("");
  EXPECT_EQ(answer, answer_frame({0x07}));
  // Not a timing assertion on speed: the second address must be reached
  // within the one connect time-out, not after it.
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(meter.requests().size(), 1u);
}

TEST(VantorTransport, NameLookupsAreBoundedByTheConnectTimeOutWithoutAThreadLeftBehind) {
  testing::SilentUdpServer silent;
  vantor::set_name_server_for_lookups(silent.server());
  auto threads = [] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
    return n;
  };
  int before = threads();
  for (int i = 0; i < 3; ++i) {
    vantor::VantorNET net("meter.nowhere.test", 8080, std::chrono::milliseconds(200), std::chrono::seconds(1));
    try {
      net.send_message(kRequest);
      ADD_FAILURE() << "no error";
    } catch (const util::TransportError& e) {
      EXPECT_NE(std::string(e.what()).find("meter.nowhere.test:8080: cannot resolve host: timed out"),
                std::string::npos)
          << e.what();
    }
  }
  vantor::set_name_server_for_lookups("");
  EXPECT_EQ(threads(), before);

  testing::DnsServer dns({"other.test,127.0.0.1"});
  vantor::set_name_server_for_lookups(dns.server());
  vantor::VantorNET unknown("missing.test", 8080, std::chrono::seconds(2), std::chrono::seconds(1));
  try {
    unknown.send_message(kRequest);
    ADD_FAILURE() << "no error";
  } catch (const util::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.test:8080: cannot resolve host"), std::string::npos) << e.what();
  }
  vantor::set_name_server_for_lookups("");
}

TEST(VantorTransport, TimeOutsTooLargeForPollAreClampedNotWrapped) {
  FakeMeter meter([](const Bytes&) { return answer_frame({0x03}); });
  // 2^32 + 100 ms wraps to 100 ms in an int; a day and the largest value
  // must wait as long as needed instead.
  for (auto timeout : {std::chrono::milliseconds((1LL << 32) + 100), std::chrono::milliseconds(86'400'000LL * 30),
                       std::chrono::milliseconds::max()}) {
    FakeMeter slow([](const Bytes&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      return answer_frame({0x04});
    });
    vantor::VantorNET net("127.0.0.1", slow.port(), timeout, timeout);
    EXPECT_EQ(net.send_message(kRequest), answer_frame({0x04})) << timeout.count();
  }
}

}  // namespace
}  // namespace meterops
