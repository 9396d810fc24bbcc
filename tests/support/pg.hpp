// A fresh PostgreSQL database per test, copied from the template database
// that scripts/test (or `eval "$(scripts/testdb start DIR)"`) prepared with
// db/schema.sql. Dropped on destruction, so tests run in parallel safely.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace meterops::testing {

class TestDatabase {
 public:
  TestDatabase();  // fails the test run with a clear message when no server is configured
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // postgresql://postgres@127.0.0.1:PORT/<fresh database>
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

  // Runs SQL (several statements allowed); throws std::runtime_error on error.
  void exec(const std::string& sql) const;
  // Rows of a query as a JSON array of objects (column order kept).
  nlohmann::ordered_json query(const std::string& sql) const;

 private:
  std::string server_;
  std::string name_;
  std::string url_;
};

// A PostgreSQL server of the test's own (scripts/testdb in a folder of its
// own), for a test that freezes the server: the shared one is never
// stopped. TestDatabase makes its databases there while METEROPS_TEST_PG
// names it (ScopedEnv with base_url()). Stopped and removed on destruction,
// thawed first.
//
//   mt::OwnServer server;
//   mt::ScopedEnv on("METEROPS_TEST_PG", server.base_url());
//   mt::TestDatabase db;  // on the own server
//   server.freeze();      // SIGSTOP: its port still takes connections, nothing answers
class OwnServer {
 public:
  OwnServer();  // runtime_error with testdb's output when it does not start
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  // postgresql://postgres@127.0.0.1:PORT (no database).
  const std::string& base_url() const { return base_url_; }
  // SIGSTOP to the postmaster and then to every process it started (its
  // backends among them); thaw() sends SIGCONT to the same and to any
  // started since. Both are idempotent.
  void freeze();
  void thaw();

 private:
  int postmaster_pid() const;
  std::string root_;  // the folder testdb's own folder sits in
  std::string dir_;
  std::string base_url_;
};

}  // namespace meterops::testing
