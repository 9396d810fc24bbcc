// A database address that takes the connection but never answers: the
// direct backend gives up after SUPABASE_CONNECT_TIMEOUT_SECONDS with a
// ConnectError, the REST backend after SUPABASE_TIMEOUT_SECONDS with a
// GeneralError; neither hangs. Own binary: the settings are read once.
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

class DatabaseTimeouts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SUPABASE_CONNECT_TIMEOUT_SECONDS", "2", 1);
    setenv("SUPABASE_TIMEOUT_SECONDS", "2", 1);
  }
};

TEST_F(DatabaseTimeouts, SilentDatabaseIsAConnectErrorWithoutThePassword) {
  SilentListener silent;
  auto client = util::supa_client("postgresql://postgres:hush-pw@127.0.0.1:" + std::to_string(silent.port()) + "/x", "k", "r");
  try {
    client.table("escos").select("id").execute();
    ADD_FAILURE() << "no error";
  } catch (const util::ConnectError& e) {
    EXPECT_EQ(std::string(e.what()).find("hush-pw"), std::string::npos) << e.what();
  }
}

TEST_F(DatabaseTimeouts, SilentRestServiceIsAGeneralErrorWithoutTheKeys) {
  SilentListener silent;
  auto client = util::supa_client("http://127.0.0.1:" + std::to_string(silent.port()), "anon-hush", "role-hush");
  try {
    client.table("escos").select("id").execute();
    ADD_FAILURE() << "no error";
  } catch (const util::ConnectError& e) {
    ADD_FAILURE() << "the connection was taken, so not a connect error: " << e.what();
  } catch (const util::GeneralError& e) {
    EXPECT_EQ(std::string(e.what()).find("hush"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("escos"), std::string::npos) << e.what();
  }
}
