// A database address that takes the connection but never answers: the
// client gives up after SUPABASE_CONNECT_TIMEOUT_SECONDS with a
// ConnectError instead of hanging. Own binary: the setting is read once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "util/supabase.hpp"

using namespace meterops;

namespace {

// Listens on a loopback port and never accepts: the kernel completes the
// TCP handshake, nothing ever speaks.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(DatabaseConnectTimeout, SilentServerIsAConnectErrorWithoutThePassword) {
  setenv("SUPABASE_CONNECT_TIMEOUT_SECONDS", "2", 1);
  SilentListener silent;
  auto client = util::supa_client("postgresql://postgres:hush-pw@127.0.0.1:" + std::to_string(silent.port()) + "/x", "k", "r");
  try {
    client.table("escos").select("id").execute();
    ADD_FAILURE() << "no error";
  } catch (const util::ConnectError& e) {
    EXPECT_EQ(std::string(e.what()).find("hush-pw"), std::string::npos) << e.what();
  }
}
