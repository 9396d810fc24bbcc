// The systemd units of deploy/systemd: systemd-analyze verifies every unit
// (its programs pointed at the built ones) and rates its hardening, each
// service follows the rules a fleet run needs, and each timer fires when its
// CronJob in deploy/kubernetes does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "support/process.hpp"

namespace mt = meterops::testing;
namespace fs = std::filesystem;

namespace {

mt::ProcessResult shell(const std::string& script) {
  mt::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  o.env["TZ"] = "UTC";
  return mt::run_process("/bin/sh", {"-c", script}, o);
}

std::string units_folder() { return mt::source_path("deploy/systemd"); }

std::vector<std::string> unit_files(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".service") || n.ends_with(".timer")) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Empty when systemd-analyze can verify a unit here; else why not.
std::string analyzer_missing() {
  // scripts/setup installs it: missing is a failure (the caller's skip then
  // reports failed); a sandbox that cannot run it is a skip.
  if (shell("command -v systemd-analyze").status != 0) {
    ADD_FAILURE() << "systemd-analyze is not installed (scripts/setup installs package systemd)";
    return "systemd-analyze is not installed";
  }
  mt::TempDir dir;
  mt::write_file(dir.file("probe.service"), "[Service]\nType=oneshot\nExecStart=/bin/true\n");
  auto r = shell("systemd-analyze verify '" + dir.file("probe.service") + "'");
  if (r.status != 0) return "systemd-analyze cannot verify units in this sandbox: " + r.out + r.err;
  return "";
}

// Key=value lines of a unit, by section.
using Unit = std::map<std::string, std::multimap<std::string, std::string>>;

Unit parse_unit(const std::string& text) {
  Unit unit;
  std::string section;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    auto eq = line.find('=');
    if (eq != std::string::npos) unit[section].emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return unit;
}

std::vector<std::string> values(const Unit& unit, const std::string& section, const std::string& key) {
  std::vector<std::string> out;
  auto s = unit.find(section);
  if (s == unit.end()) return out;
  auto [from, to] = s->second.equal_range(key);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

// The longest unit of a run: the mediator deadline plus the database time-out
// that meterops.env.example sets (the programs' defaults otherwise).
int longest_unit(const std::string& env_text) {
  std::map<std::string, int> v{{"MEDIATOR_DEADLINE_SECONDS", 30}, {"SUPABASE_TIMEOUT_SECONDS", 300}};
  std::istringstream in(env_text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos && v.count(line.substr(0, eq))) v[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
  }
  return v["MEDIATOR_DEADLINE_SECONDS"] + v["SUPABASE_TIMEOUT_SECONDS"];
}

// What a fleet service must say; one line per problem.
std::vector<std::string> service_problems(const std::string& name, const std::string& text, int unit_seconds) {
  std::vector<std::string> problems;
  Unit unit = parse_unit(text);
  auto one = [&](const std::string& key) {
    auto v = values(unit, "Service", key);
    return v.empty() ? std::optional<std::string>() : std::optional<std::string>(v.back());
  };
  const std::vector<std::pair<std::string, std::string>> required = {
      {"Type", "oneshot"},
      {"EnvironmentFile", "/etc/meterops/meterops.env"},
      {"DynamicUser", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"NoNewPrivileges", "yes"},
      {"PrivateTmp", "yes"},
      {"PrivateDevices", "yes"},
      {"RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"},
      {"SystemCallFilter", "@system-service"},
      {"CapabilityBoundingSet", ""},
      {"KillMode", "mixed"},
      {"StateDirectory", "meterops"},
  };
  for (const auto& [key, value] : required) {
    if (one(key) != value) problems.push_back(name + ": " + key + "=" + value + " expected");
  }
  std::vector<std::string> commands = values(unit, "Service", "ExecStart");
  for (const auto& pre : values(unit, "Service", "ExecStartPre")) commands.push_back(pre);
  for (const auto& c : commands) {
    if (!c.starts_with("/usr/local/bin/")) problems.push_back(name + ": " + c + " is not a program in /usr/local/bin/");
  }
  std::map<std::string, std::string> env;
  for (const auto& e : values(unit, "Service", "Environment")) {
    auto eq = e.find('=');
    if (eq != std::string::npos) env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  // Each program, frequency and shard its own file, in the folder systemd keeps.
  std::string textfile = env["METRICS_TEXTFILE"];
  if (!textfile.starts_with("/var/lib/" + one("StateDirectory").value_or("?") + "/") ||
      textfile.find("{program}") == std::string::npos || textfile.find("{freq}") == std::string::npos) {
    problems.push_back(name + ": METRICS_TEXTFILE must lie in the StateDirectory and hold {program} and {freq}");
  }
  // The TLS files reach the run's own user as credentials.
  if (values(unit, "Service", "LoadCredential").empty())
    problems.push_back(name + ": LoadCredential of the TLS files expected");
  for (const char* setting : {"MEDIATOR_CA_CERT", "MEDIATOR_CLIENT_CERT", "MEDIATOR_CLIENT_KEY"}) {
    if (!env[setting].starts_with("%d/"))
      problems.push_back(name + ": " + setting + " must name a credential (%d/...)");
  }
  int stop = std::atoi(one("TimeoutStopSec").value_or("0").c_str());
  if (stop <= unit_seconds) {
    problems.push_back(name + ": TimeoutStopSec must be above " + std::to_string(unit_seconds) +
                       " (mediator deadline plus database time-out)");
  }
  if (name == "meterops-token-dispatch-batch.service") {
    auto pre = values(unit, "Service", "ExecStartPre");
    if (std::none_of(pre.begin(), pre.end(), [](const std::string& c) { return c.ends_with(" --reconcile"); })) {
      problems.push_back(name + ": the reconcile run must come first (ExecStartPre=... --reconcile)");
    }
  }
  return problems;
}

// "HH:MM:SS" of every firing of a daily-periodic cron schedule.
std::set<std::string> cron_times(const std::string& schedule) {
  std::istringstream in(schedule);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() != 5 || fields[2] != "*" || fields[3] != "*" || fields[4] != "*") {
    ADD_FAILURE() << "not a daily-periodic schedule: " << schedule;
    return {};
  }
  auto expand = [](const std::string& field, int max) {
    std::set<int> out;
    std::istringstream parts(field);
    for (std::string p; std::getline(parts, p, ',');) {
      int step = 1;
      if (auto slash = p.find('/'); slash != std::string::npos) {
        step = std::stoi(p.substr(slash + 1));
        p = p.substr(0, slash);
      }
      int lo = 0, hi = max;
      if (p != "*") {
        auto dash = p.find('-');
        lo = std::stoi(p.substr(0, dash));
        hi = dash == std::string::npos ? lo : std::stoi(p.substr(dash + 1));
      }
      for (int v = lo; v <= hi; v += step) out.insert(v);
    }
    return out;
  };
  std::set<std::string> times;
  for (int h : expand(fields[1], 23)) {
    for (int m : expand(fields[0], 59)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%02d:%02d:00", h, m);
      times.insert(buf);
    }
  }
  return times;
}

// "HH:MM:SS" of the firings of an OnCalendar= expression over a day or more,
// as systemd itself computes them.
std::set<std::string> calendar_times(const std::string& expression) {
  auto r = shell("systemd-analyze calendar --iterations=288 '" + expression + "'");
  EXPECT_EQ(r.status, 0) << expression << ": " << r.out << r.err;
  std::set<std::string> times;
  std::regex time_re(R"((\d\d:\d\d:\d\d) UTC)");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), time_re); it != std::sregex_iterator(); ++it) {
    times.insert((*it)[1]);
  }
  return times;
}

// A CronJob's schedule and whether it is suspended, read from its manifest.
struct CronJob {
  std::string schedule;
  bool suspended = false;
};

std::map<std::string, CronJob> cron_jobs() {
  std::map<std::string, CronJob> jobs;
  for (const auto& e : fs::directory_iterator(mt::source_path("deploy/kubernetes"))) {
    std::string text = mt::read_file(e.path().string());
    if (e.path().extension() != ".yaml" || text.find("\nkind: CronJob\n") == std::string::npos) continue;
    std::smatch m;
    CronJob job;
    if (std::regex_search(text, m, std::regex("\n  schedule: \"([^\"]+)\""))) job.schedule = m[1];
    job.suspended = text.find("\n  suspend: true\n") != std::string::npos;
    jobs[e.path().stem().string()] = job;
  }
  return jobs;
}

// Problems of a timer against the CronJob schedule it stands for.
std::vector<std::string> timer_problems(const std::string& name, const std::string& text, const std::string& schedule) {
  std::vector<std::string> problems;
  auto calendars = values(parse_unit(text), "Timer", "OnCalendar");
  if (calendars.size() != 1) return {name + ": one OnCalendar= expected"};
  const std::string& calendar = calendars[0];
  if (!calendar.ends_with(" UTC")) problems.push_back(name + ": OnCalendar must be in UTC, as the CronJobs' timeZone");
  if (calendar_times(calendar) != cron_times(schedule)) {
    problems.push_back(name + ": OnCalendar=" + calendar + " does not fire when the CronJob's \"" + schedule +
                       "\" does");
  }
  if (values(parse_unit(text), "Install", "WantedBy") != std::vector<std::string>{"timers.target"}) {
    problems.push_back(name + ": WantedBy=timers.target expected");
  }
  return problems;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A copy of the units in `dir` with their programs at the built ones, so
// verify finds every executable.
void copy_with_built_programs(const std::string& from, const mt::TempDir& dir) {
  for (const auto& name : unit_files(from)) {
    std::string text = mt::read_file(from + "/" + name);
    for (auto at = text.find("/usr/local/bin/"); at != std::string::npos; at = text.find("/usr/local/bin/", at)) {
      text.replace(at, std::string("/usr/local/bin/").size(), mt::bin_path(""));
    }
    mt::write_file(dir.file(name), text);
  }
}

// systemd-analyze verify of every unit in `folder`; its complaints about our
// units (a warning too: verify still ends 0 on an unknown key).
std::string verify_complaints(const std::string& folder) {
  std::string files;
  for (const auto& name : unit_files(folder)) files += " '" + folder + "/" + name + "'";
  auto r = shell("cd '" + folder + "' && systemd-analyze verify" + files);
  std::string complaints;
  std::istringstream in(r.out + r.err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("meterops-") != std::string::npos) complaints += line + "\n";
  }
  if (r.status != 0 && complaints.empty()) complaints = "status " + std::to_string(r.status) + ": " + r.out + r.err;
  return complaints;
}

}  // namespace

TEST(DeploySystemd, EveryUnitVerifies) {
  if (auto why = analyzer_missing(); !why.empty()) GTEST_SKIP() << why;
  std::regex program_re("/usr/local/bin/([a-z_]+)");
  for (const auto& name : unit_files(units_folder())) {
    std::string text = mt::read_file(units_folder() + "/" + name);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), program_re); it != std::sregex_iterator(); ++it) {
      ASSERT_TRUE(fs::exists(mt::bin_path((*it)[1]))) << name << " runs " << (*it)[1] << ", which is not built";
    }
  }
  mt::TempDir dir;
  copy_with_built_programs(units_folder(), dir);
  EXPECT_EQ(verify_complaints(dir.path()), "");

  // A misspelt setting is only a warning to systemd, and still refused here.
  mt::TempDir broken;
  copy_with_built_programs(units_folder(), broken);
  std::string path = broken.file("meterops-fleet-sync-daily.service");
  std::string text = mt::read_file(path);
  text.replace(text.find("ProtectHome=yes"), 15, "ProtectHomes=yes");
  mt::write_file(path, text);
  EXPECT_NE(verify_complaints(broken.path()).find("ProtectHomes"), std::string::npos);
}

// systemd's own rating of each service's sandbox: 2.0 at most ("OK" is below 4.5).
TEST(DeploySystemd, ServicesAreHardened) {
  if (auto why = analyzer_missing(); !why.empty()) GTEST_SKIP() << why;
  for (const auto& name : unit_files(units_folder())) {
    if (!name.ends_with(".service")) continue;
    auto r = shell("systemd-analyze security --offline=true --threshold=20 '" + units_folder() + "/" + name + "'");
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0) << r.err;
  }
}

TEST(DeploySystemd, ServicesFollowTheRules) {
  int unit_seconds = longest_unit(mt::read_file(units_folder() + "/meterops.env.example"));
  EXPECT_EQ(unit_seconds, 60);
  int services = 0;
  for (const auto& name : unit_files(units_folder())) {
    if (!name.ends_with(".service")) continue;
    ++services;
    EXPECT_EQ(joined(service_problems(name, mt::read_file(units_folder() + "/" + name), unit_seconds)), "");
  }
  EXPECT_EQ(services, 7);

  // Each rule refuses the unit it is there for.
  struct Case {
    std::string unit, from, to, problem;
  };
  const std::vector<Case> cases = {
      {"fleet-sync-hourly", "DynamicUser=yes", "DynamicUser=no", "DynamicUser=yes expected"},
      {"fleet-sync-daily", "ProtectSystem=strict", "ProtectSystem=full", "ProtectSystem=strict expected"},
      {"clock-drift-repair", "KillMode=mixed", "KillMode=none", "KillMode=mixed expected"},
      {"wallet-floor-job", "CapabilityBoundingSet=", "CapabilityBoundingSet=CAP_NET_RAW",
       "CapabilityBoundingSet= expected"},
      {"token-dispatch-batch", "AF_INET AF_INET6 AF_UNIX", "AF_INET AF_INET6 AF_UNIX AF_NETLINK",
       "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX expected"},
      {"fleet-sync-12hourly", "EnvironmentFile=/etc/meterops/meterops.env", "EnvironmentFile=/root/meterops.env",
       "EnvironmentFile=/etc/meterops/meterops.env expected"},
      {"fleet-sync-hourly", "ExecStart=/usr/local/bin/", "ExecStart=/usr/bin/", "is not a program in /usr/local/bin/"},
      {"credit-mode-sweep@", "TimeoutStopSec=150", "TimeoutStopSec=60", "TimeoutStopSec must be above 60"},
      {"token-dispatch-batch", "ExecStartPre=/usr/local/bin/token_dispatch_batch --reconcile\n", "",
       "the reconcile run must come first"},
      {"fleet-sync-daily", "/var/lib/meterops/", "/var/lib/prometheus/node-exporter/",
       "METRICS_TEXTFILE must lie in the StateDirectory"},
      {"fleet-sync-daily", "_{program}_{freq}", "_{program}",
       "METRICS_TEXTFILE must lie in the StateDirectory and hold"},
      {"clock-drift-repair", "MEDIATOR_CLIENT_KEY=%d/", "MEDIATOR_CLIENT_KEY=/etc/meterops/tls/",
       "MEDIATOR_CLIENT_KEY must name a credential"},
      {"wallet-floor-job", "Type=oneshot", "Type=simple", "Type=oneshot expected"},
  };
  for (const auto& c : cases) {
    std::string name = "meterops-" + c.unit + ".service";
    std::string text = mt::read_file(units_folder() + "/" + name);
    auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << name << ": " << c.from;
    std::string problems = joined(service_problems(name, text.replace(at, c.from.size(), c.to), unit_seconds));
    EXPECT_NE(problems.find(c.problem), std::string::npos) << name << ": " << c.to << "\n" << problems;
  }
}

// A timer per scheduled CronJob, firing at the same UTC times; the suspended
// sweep gets a service template to start by hand and no timer.
TEST(DeploySystemd, TimersFireWhenTheCronJobsDo) {
  if (auto why = analyzer_missing(); !why.empty()) GTEST_SKIP() << why;
  auto jobs = cron_jobs();
  ASSERT_EQ(jobs.size(), 7u);
  std::set<std::string> expected_units;
  for (const auto& [stem, job] : jobs) {
    if (job.suspended) {
      expected_units.insert("meterops-" + stem + "@.service");
      continue;
    }
    std::string timer = "meterops-" + stem + ".timer";
    expected_units.insert(timer);
    expected_units.insert("meterops-" + stem + ".service");
    ASSERT_TRUE(fs::exists(units_folder() + "/" + timer)) << "no timer for CronJob " << stem;
    EXPECT_EQ(joined(timer_problems(timer, mt::read_file(units_folder() + "/" + timer), job.schedule)), "");
  }
  auto files = unit_files(units_folder());
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected_units);

  // The comparison refuses a timer off by a minute, by a time zone, or firing too often.
  struct Case {
    std::string from, to, problem;
  };
  const std::vector<Case> cases = {
      {"02:35:00 UTC", "02:36:00 UTC", "does not fire when the CronJob's \"35 2 * * *\" does"},
      {"02:35:00 UTC", "02:35:00", "OnCalendar must be in UTC"},
      {"02:35:00 UTC", "00/12:35:00 UTC", "does not fire when"},
      {"WantedBy=timers.target", "WantedBy=multi-user.target", "WantedBy=timers.target expected"},
  };
  std::string text = mt::read_file(units_folder() + "/meterops-fleet-sync-daily.timer");
  for (const auto& c : cases) {
    std::string broken = text;
    auto at = broken.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    std::string problems = joined(timer_problems("daily", broken.replace(at, c.from.size(), c.to), "35 2 * * *"));
    EXPECT_NE(problems.find(c.problem), std::string::npos) << c.to << "\n" << problems;
  }
}
