// The report of a program's --check: one line per check on standard output,
// its fields joined by two spaces and its result last ("ok", or what is
// missing), and the exit status they add up to.
//
//   util::CheckReport report(std::cout, {key});
//   report.line({"mediator", "127.0.0.1:50051", "connect"}, std::nullopt);   // "... connect  ok"
//   report.line({"database", "operator", url, what}, "missing column escos.code");
//   return report.finish("fleet_sync");   // 0: every check held; 1 otherwise
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace meterops::util {

class CheckReport {
 public:
  // `secrets` (keys, tokens; 4 characters or more) are masked in every
  // line, whatever a service's message quotes.
  explicit CheckReport(std::ostream& out, std::vector<std::string> secrets = {});

  // One check: `problem` none is "ok". A URL among the fields is masked.
  void line(const std::vector<std::string>& fields, const std::optional<std::string>& problem);
  // A check that held with a remark ("ok (...)").
  void ok_with(const std::vector<std::string>& fields, const std::string& remark);

  std::size_t failed() const { return failed_; }
  std::size_t checks() const { return checks_; }
  int status() const { return failed_ == 0 ? 0 : 1; }
  // The last line, "check  <program>  ok: N checks held" or "... F of N
  // checks failed"; returns status().
  int finish(const std::string& program);

 private:
  void write(const std::vector<std::string>& fields, const std::string& result);

  std::ostream& out_;
  std::vector<std::string> secrets_;
  std::size_t checks_ = 0;
  std::size_t failed_ = 0;
};

// Whether `argv` asks for --check (before any "--"), so a program can tell
// before parsing that its run's required options are not required.
bool asks_check(int argc, char** argv);

}  // namespace meterops::util
