// Keys never go in clear to another host. The programs run inside a network
// namespace the test makes itself (unshare -n), where 10.99.0.1 is an address
// of its own loopback device that no rule treats as loopback, and a small
// server there (and on 127.0.0.1) records what arrives: a PostgreSQL
// SSLRequest it declines ('N'), a startup and a password message, an HTTP
// request with its key headers, or a TLS handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace mt = meterops::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kInside = "METEROPS_TEST_IN_OWN_NETNS";
constexpr const char* kRemote = "10.99.0.1";
constexpr int kPort = 7000;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the current test again inside a network namespace of its own, with
// 10.99.0.1/32 on its loopback device. Returns true inside (run the test
// body), false outside once the inner run has been checked; `skip` says why
// the namespace could not be made.
bool inside_own_network_namespace(std::string& skip) {
  if (std::getenv(kInside)) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  mt::ProcessOptions o;
  o.env = {{kInside, "1"}};
  o.timeout = std::chrono::seconds(240);
  auto r = mt::run_process("/usr/bin/unshare",
                           {"-n", "--", "/bin/sh", "-c",
                            "ip link set lo up && ip addr add 10.99.0.1/32 dev lo && exec \"$0\" \"$@\"", self, filter},
                           o);
  if (r.status != 0 && has(r.err, "unshare failed")) {
    skip = "cannot make a network namespace here (unshare -n is not permitted): " + r.err;
    return false;
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "[  PASSED  ] 1 test")) << r.out;
  return false;
}

// What one listener saw, over all its connections.
struct Seen {
  int connections = 0;
  bool ssl_request = false;   // a PostgreSQL client asked for TLS (and was declined)
  bool startup = false;       // ... then started a session in clear
  bool password = false;      // ... and sent a password message
  bool http = false;          // an HTTP request in clear
  bool key_in_clear = false;  // ... carrying an apikey or Authorization header
  bool tls_hello = false;     // a TLS handshake began
};

// A server on `ip`:kPort that declines TLS and asks for a password in clear,
// and records what arrives. One thread per connection, each bounded.
class Recorder {
 public:
  explicit Recorder(const std::string& ip) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on " + ip + ": " + std::strerror(errno));
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Recorder() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (auto& t : handlers_) t.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
  }
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(mu_);
        ++seen_.connections;
      }
      handlers_.emplace_back([this, c] {
        handle(c);
        close(c);
      });
    }
  }

  // Reads exactly n bytes within 10 s; false when the peer went or took too long.
  static bool read_n(int c, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      ssize_t r = read(c, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static std::uint32_t be32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
  }
  void mark(bool Seen::*flag) {
    std::lock_guard lock(mu_);
    seen_.*flag = true;
  }

  void handle(int c) {
    char head[8];
    if (!read_n(c, head, 1)) return;
    if (head[0] == 0x16) return mark(&Seen::tls_hello);  // a TLS record: nothing more to learn
    if (std::isalpha(static_cast<unsigned char>(head[0]))) return http(c, head[0]);
    if (!read_n(c, head + 1, 7)) return;
    // PostgreSQL: SSLRequest / GSSENCRequest (declined) until the startup.
    for (;;) {
      std::uint32_t len = be32(head), code = be32(head + 4);
      if (len == 8 && (code == 80877103 || code == 80877104)) {
        if (code == 80877103) mark(&Seen::ssl_request);
        if (write(c, "N", 1) != 1 || !read_n(c, head, 8)) return;
        continue;
      }
      if (len < 8 || len > 10000) return;
      std::string rest(len - 8, '\0');
      if (!read_n(c, rest.data(), rest.size())) return;
      mark(&Seen::startup);
      break;
    }
    // AuthenticationCleartextPassword: a client that trusts us answers with
    // its password, in clear.
    const char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
    if (write(c, ask, sizeof ask) != static_cast<ssize_t>(sizeof ask)) return;
    char type;
    if (!read_n(c, &type, 1)) return;
    if (type == 'p') mark(&Seen::password);
    const char fail[] = "ESFATAL\0C28P01\0Mrecorded\0";
    std::string e(fail, sizeof fail);  // 'E', then fields; the length goes in after the type
    std::uint32_t n = htonl(static_cast<std::uint32_t>(e.size() - 1 + 4));
    std::string msg = "E" + std::string(reinterpret_cast<char*>(&n), 4) + e.substr(1);
    (void)!write(c, msg.data(), msg.size());
  }

  void http(int c, char first) {
    mark(&Seen::http);
    std::string head(1, first);
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t r = read(c, buf, sizeof buf);
      if (r <= 0) break;
      head.append(buf, static_cast<std::size_t>(r));
    }
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (has(lower, "\r\napikey:") || has(lower, "\r\nauthorization:")) mark(&Seen::key_in_clear);
    const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(c, answer.data(), answer.size());
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::thread> handlers_;
  std::mutex mu_;
  Seen seen_;
};

using Env = std::map<std::string, std::optional<std::string>>;

struct Case {
  const char* name;
  std::string program;  // wallet_floor_job for SUPABASE_URL, mediator_ctl for FLY_API_HOSTNAME
  Env env;
  int status;
  std::string err;  // standard error holds it ("" for nothing particular)
  bool remote;      // the recorder that should see it: 10.99.0.1, else 127.0.0.1
  Seen want;        // connections 0: nothing may arrive at either
  bool unverified_warning = false;
};

const char* kPassword = "pw-SECRET";

std::string pg(const std::string& host, const std::string& query = "") {
  return "postgres://ops:" + std::string(kPassword) + "@" + host + ":" + std::to_string(kPort) + "/meterops" + query;
}
std::string web(const std::string& scheme, const std::string& host) {
  return scheme + "://" + host + ":" + std::to_string(kPort);
}

Seen none() { return {}; }
Seen declined() { return {.connections = 1, .ssl_request = true}; }
Seen password_sent(bool asked_tls) {
  return {.connections = 1, .ssl_request = asked_tls, .startup = true, .password = true};
}
Seen http_with_key() { return {.connections = 1, .http = true, .key_in_clear = true}; }
Seen tls() { return {.connections = 1, .tls_hello = true}; }

}  // namespace

TEST(Transport, KeysGoToAnotherHostOnlyEncryptedUnlessAllowed) {
  std::string skip;
  if (!inside_own_network_namespace(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  mt::TempDir dir;
  std::string ca = dir.file("ca.pem");
  mt::write_file(ca, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  const std::string refused_db = "would let the password travel in clear to 10.99.0.1";
  const std::string refused_http = "must be https:// for host 10.99.0.1";
  const std::string remote(kRemote), local("127.0.0.1");
  const Case cases[] = {
      // postgres:// to another host: never in clear.
      {"no sslmode: require",
       "wallet_floor_job",
       {{"SUPABASE_URL", pg(remote)}},
       5,
       "the database server's certificate is not verified",
       true,
       declined(),
       true},
      {"no sslmode, a CA: verify-full",
       "wallet_floor_job",
       {{"SUPABASE_URL", pg(remote)}, {"SUPABASE_CA_FILE", ca}},
       5,
       "",
       true,
       declined()},
      {"sslmode=require",
       "wallet_floor_job",
       {{"SUPABASE_URL", pg(remote, "?sslmode=require")}},
       5,
       "",
       true,
       declined()},
      {"sslmode=verify-full",
       "wallet_floor_job",
       {{"SUPABASE_URL", pg(remote, "?sslmode=verify-full")}},
       5,
       "",
       true,
       declined()},
      {"sslmode=disable refused",
       "wallet_floor_job",
       {{"SUPABASE_URL", pg(remote, "?sslmode=disable")}},
       1,
       "SUPABASE_URL: sslmode=disable " + refused_db,
       true,
       none()},
      {"sslmode=prefer refused",
       "wallet_floor_job",
       {{"SUPABASE_URL", pg(remote, "?sslmode=prefer")}},
       1,
       "SUPABASE_URL: sslmode=prefer " + refused_db,
       true,
       none()},
      {"sslmode=allow refused",
       "wallet_floor_job",
       {{"SUPABASE_URL", pg(remote, "?sslmode=allow")}},
       1,
       "ALLOW_PLAINTEXT_TRANSPORT=true",
       true,
       none()},
      {"PGSSLMODE=disable refused",
       "wallet_floor_job",
       {{"SUPABASE_URL", pg(remote)}, {"PGSSLMODE", "disable"}},
       1,
       "SUPABASE_URL: PGSSLMODE=disable " + refused_db,
       true,
       none()},
      // The opt-out gives back libpq's own way: prefer, then clear.
      {"allowed, no sslmode",
       "wallet_floor_job",
       {{"SUPABASE_URL", pg(remote)}, {"ALLOW_PLAINTEXT_TRANSPORT", "true"}},
       5,
       "",
       true,
       password_sent(true)},
      {"allowed, sslmode=disable",
       "wallet_floor_job",
       {{"SUPABASE_URL", pg(remote, "?sslmode=disable")}, {"ALLOW_PLAINTEXT_TRANSPORT", "true"}},
       5,
       "",
       true,
       password_sent(false)},
      // Loopback keeps today's behaviour.
      {"loopback, no sslmode", "wallet_floor_job", {{"SUPABASE_URL", pg(local)}}, 5, "", false, password_sent(true)},
      {"loopback, sslmode=disable",
       "wallet_floor_job",
       {{"SUPABASE_URL", pg("localhost", "?sslmode=disable")}},
       5,
       "",
       false,
       password_sent(false)},
      // The REST interface.
      {"http to another host refused",
       "wallet_floor_job",
       {{"SUPABASE_URL", web("http", remote)}},
       1,
       "SUPABASE_URL " + refused_http,
       true,
       none()},
      {"https to another host", "wallet_floor_job", {{"SUPABASE_URL", web("https", remote)}}, 5, "", true, tls()},
      {"http allowed",
       "wallet_floor_job",
       {{"SUPABASE_URL", web("http", remote)}, {"ALLOW_PLAINTEXT_TRANSPORT", "yes"}},
       6,
       "",
       true,
       http_with_key()},
      {"http to loopback", "wallet_floor_job", {{"SUPABASE_URL", web("http", local)}}, 6, "", false, http_with_key()},
      // The machines platform.
      {"platform http refused",
       "mediator_ctl",
       {{"FLY_API_HOSTNAME", web("http", remote)}},
       1,
       "FLY_API_HOSTNAME " + refused_http,
       true,
       none()},
      {"platform https", "mediator_ctl", {{"FLY_API_HOSTNAME", web("https", remote)}}, 1, "", true, tls()},
      {"platform http allowed",
       "mediator_ctl",
       {{"FLY_API_HOSTNAME", web("http", remote)}, {"ALLOW_PLAINTEXT_TRANSPORT", "true"}},
       1,
       "failed to get machines",
       true,
       http_with_key()},
      {"platform http to loopback",
       "mediator_ctl",
       {{"FLY_API_HOSTNAME", web("http", local)}},
       1,
       "failed to get machines",
       false,
       http_with_key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder at_remote(kRemote), at_local("127.0.0.1");
    mt::ProcessOptions o;
    o.env = {{"SUPABASE_ANON_KEY", "anon-SECRET"},
             {"PUBLIC_BACKEND_ROLE_KEY", "backend-SECRET"},
             {"FLY_REGION", "lhr"},
             {"MEDIATOR_SERVER", "127.0.0.1:1"},
             {"SUPABASE_CONNECT_TIMEOUT_SECONDS", "5"},
             {"SUPABASE_TIMEOUT_SECONDS", "5"},
             {"SUPABASE_CA_FILE", std::nullopt},
             {"FLY_API_TOKEN", "fly-SECRET"},
             {"MEDIATOR_APP", "mediators"},
             {"FLY_API_TIMEOUT_SECONDS", "5"},
             {"FLY_API_HOSTNAME", std::nullopt},
             {"ALLOW_PLAINTEXT_TRANSPORT", std::nullopt},
             {"PGSSLMODE", std::nullopt},
             {"PGHOST", std::nullopt},
             {"PGHOSTADDR", std::nullopt},
             {"LOG_FORMAT", std::nullopt},
             {"LOG_LEVEL", std::nullopt}};
    for (const auto& [k, v] : c.env) o.env[k] = v;
    o.timeout = std::chrono::seconds(60);
    auto r =
        mt::run_process(mt::bin_path(c.program),
                        c.program == "mediator_ctl" ? std::vector<std::string>{"list"} : std::vector<std::string>{}, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
    EXPECT_EQ(has(r.err, "certificate is not verified"), c.unverified_warning) << r.err;
    EXPECT_FALSE(has(r.out + r.err, "SECRET")) << r.out << r.err;
    Seen got = (c.remote ? at_remote : at_local).seen();
    Seen other = (c.remote ? at_local : at_remote).seen();
    EXPECT_EQ(other.connections, 0);
    EXPECT_EQ(got.connections > 0, c.want.connections > 0) << got.connections;
    EXPECT_EQ(got.ssl_request, c.want.ssl_request);
    EXPECT_EQ(got.startup, c.want.startup);
    EXPECT_EQ(got.password, c.want.password);
    EXPECT_EQ(got.http, c.want.http);
    EXPECT_EQ(got.key_in_clear, c.want.key_in_clear);
    EXPECT_EQ(got.tls_hello, c.want.tls_hello);
  }
}
