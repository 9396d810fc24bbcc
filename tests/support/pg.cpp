#include "support/pg.hpp"

#include <libpq-fe.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/process.hpp"

namespace meterops::testing {

namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Conn connect(const std::string& url) {
  Conn c(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error("test database: cannot connect: " + std::string(PQerrorMessage(c.get())));
  }
  return c;
}

void run(PGconn* c, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql.c_str()), &PQclear);
  auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error("test database: " + std::string(PQresultErrorMessage(r.get())) + " in: " + sql);
  }
}

}  // namespace

TestDatabase::TestDatabase() {
  const char* server = std::getenv("METEROPS_TEST_PG");
  if (!server || !*server) {
    throw std::runtime_error(
        "METEROPS_TEST_PG is not set: run the tests through scripts/test, or start a server with "
        "eval \"$(scripts/testdb start /tmp/meterops-db)\"");
  }
  server_ = server;
  static std::atomic<int> counter{0};
  name_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  auto admin = connect(server_ + "/postgres");
  // CREATE DATABASE from a template fails while another session uses the
  // template; retry briefly.
  for (int attempt = 0;; ++attempt) {
    try {
      run(admin.get(), "CREATE DATABASE " + name_ + " TEMPLATE meterops_template");
      break;
    } catch (const std::exception&) {
      if (attempt >= 50) throw;
      usleep(100000);
    }
  }
  url_ = server_ + "/" + name_;
}

TestDatabase::~TestDatabase() {
  try {
    auto admin = connect(server_ + "/postgres");
    run(admin.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

void TestDatabase::exec(const std::string& sql) const {
  auto c = connect(url_);
  run(c.get(), sql);
}

nlohmann::ordered_json TestDatabase::query(const std::string& sql) const {
  auto c = connect(url_);
  std::string wrapped = "SELECT coalesce(json_agg(q), '[]'::json)::text FROM (" + sql + ") q";
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), wrapped.c_str()), &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    throw std::runtime_error("test database: " + std::string(PQresultErrorMessage(r.get())) + " in: " + sql);
  }
  return nlohmann::ordered_json::parse(PQgetvalue(r.get(), 0, 0));
}

namespace {

// Processes whose parent is `parent`, from /proc.
std::vector<int> children_of(int parent) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

OwnServer::OwnServer() {
  char tmpl[] = "/tmp/meterops-ownpg.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // The server runs as the postgres user when the tests run as root.
  chmod(root_.c_str(), 0755);
  dir_ = root_ + "/db";
  ProcessOptions o;
  o.timeout = std::chrono::seconds(90);
  auto r = run_process(source_path("scripts/testdb"), {"start", dir_}, o);
  const std::string prefix = "export METEROPS_TEST_PG=";
  auto at = r.out.find(prefix);
  if (r.status != 0 || at == std::string::npos) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    throw std::runtime_error("own PostgreSQL server did not start: " + r.err + r.out);
  }
  base_url_ = r.out.substr(at + prefix.size());
  base_url_ = base_url_.substr(0, base_url_.find_first_of("\r\n"));
}

OwnServer::~OwnServer() {
  thaw();
  ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  run_process(source_path("scripts/testdb"), {"stop", dir_}, o);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

int OwnServer::postmaster_pid() const {
  std::ifstream in(dir_ + "/data/postmaster.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

void OwnServer::freeze() {
  int pm = postmaster_pid();
  if (pm <= 0) return;
  // The postmaster first: it starts no process once stopped.
  ::kill(pm, SIGSTOP);
  for (int pid : children_of(pm)) ::kill(pid, SIGSTOP);
}

void OwnServer::thaw() {
  int pm = postmaster_pid();
  if (pm <= 0) return;
  for (int pid : children_of(pm)) ::kill(pid, SIGCONT);
  ::kill(pm, SIGCONT);
}

}  // namespace meterops::testing
