// A top-up token reaches its meter at most once: token_push of a token the
// meter holds is refused ALREADY_EXISTS, token_status tells what the meter
// holds, an answer dropped after the meter took the token still counts as a
// delivery, and a simulator restarted on its journal still knows its
// meters' tokens. Tokens never reach a log.
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include "mediator/api_prepay.hpp"
#include "mediator/channel.hpp"
#include "support/mediator_sim.hpp"
#include "support/process.hpp"
#include "util/logging.hpp"

using namespace meterops;
using namespace std::chrono_literals;
using nlohmann::json;
namespace mt = meterops::testing;

namespace {

// "ok", or the failure's code.
std::string code_of(const std::function<void()>& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const mediator::MediatorClientException& e) {
    if (message) *message = e.what();
    return e.code_str();
  }
  return "ok";
}

std::string state_of(mediator::VantorPrepayAPI& api, const std::string& serial, const std::string& token,
                     std::string* message = nullptr) {
  std::string state;
  std::string code =
      code_of([&] { state = api.token_status(serial, token).accepted ? "ACCEPTED" : "NOT_ACCEPTED"; }, message);
  return code == "ok" ? state : code;
}

// token_push lines of `path` (a journal, maybe with lines torn by a killed
// simulator, which are left out) that put `token` into `serial`.
int deliveries_in(const std::string& path, const std::string& serial, const std::string& token) {
  std::istringstream in(mt::read_file(path));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    if (j.value("op", "") == "token_push" && j.value("serial", "") == serial && j.value("token", "") == token &&
        j.value("accepted", false)) {
      ++n;
    }
  }
  return n;
}

// Every meter behaviour the table needs.
const json kFleet = {
    {"DROP", {{"drop_answer", {{"operation", "token_push"}, {"status", "UNAVAILABLE"}}}}},
    {"LATE", {{"drop_answer", {{"operation", "token_push"}, {"status", "UNAVAILABLE"}, {"delay_ms", 1500}}}}},
    {"DENY", {{"fail", {{"operation", "token_push"}, {"status", "PERMISSION_DENIED"}}}}},
    {"ASKDOWN", {{"fail", {{"operation", "token_status"}, {"status", "UNAVAILABLE"}}}}},
    // A refusal comes before the work: nothing to drop.
    {"BOTH",
     {{"fail", {{"operation", "token_push"}, {"status", "INTERNAL"}}},
      {"drop_answer", {{"operation", "token_push"}, {"status", "UNAVAILABLE"}}}}},
};

}  // namespace

TEST(TokenOnce, PushStatusAndRefusalThroughTheSimulator) {
  mt::MediatorSim sim(kFleet, 0, {}, [] {
    mt::ProcessOptions o;
    o.env["LOG_LEVEL"] = "debug";  // every line the simulator can write
    return o;
  }());
  auto old_level = util::log_level();
  util::set_log_level(util::Level::debug);
  util::LogCapture cap;
  mediator::VantorPrepayAPI api(sim.address(), util::Level::debug, 10s);
  mediator::VantorPrepayAPI hasty(sim.address(), util::Level::debug, 400ms);
  // Connected before any short deadline counts (see SimulatorKilledMidPushEnteredNothing).
  ASSERT_TRUE(hasty.channel()->WaitForConnected(std::chrono::system_clock::now() + 30s));

  struct Step {
    enum Kind { push, status } kind;
    std::string serial, token;
    std::string expect;        // "ok", "ACCEPTED", "NOT_ACCEPTED" or a failure's code
    std::string message = "";  // in the failure's text
    bool short_deadline = false;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::map<std::pair<std::string, std::string>, int> deliveries;  // (serial, token) -> lines accepted
  };
  const std::vector<Case> cases = {
      {"push, then the meter holds it",
       {{Step::status, "S1", "tok-a1", "NOT_ACCEPTED"},
        {Step::push, "S1", "tok-a1", "ok"},
        {Step::status, "S1", "tok-a1", "ACCEPTED"}},
       {{{"S1", "tok-a1"}, 1}}},
      {"a token no meter got, and a token another meter holds",
       {{Step::status, "S1", "tok-never", "NOT_ACCEPTED"}, {Step::status, "S2", "tok-a1", "NOT_ACCEPTED"}},
       {{{"S1", "tok-never"}, 0}, {{"S2", "tok-a1"}, 0}}},
      {"a second push of a token is refused and enters nothing",
       {{Step::push, "S3", "tok-b1", "ok"},
        {Step::push, "S3", "tok-b1", "ALREADY_EXISTS",
         "token_push for meter S3 failed (ALREADY_EXISTS): token already used"},
        {Step::push, "S3", "tok-b1", "ALREADY_EXISTS"},
        {Step::status, "S3", "tok-b1", "ACCEPTED"}},
       {{{"S3", "tok-b1"}, 1}}},
      {"tokens are per meter", {{Step::push, "S4", "tok-b1", "ok"}}, {{{"S4", "tok-b1"}, 1}}},
      {"answer dropped after the meter took it",
       {{Step::push, "DROP", "tok-c1", "UNAVAILABLE", "token_push for meter DROP failed (UNAVAILABLE)"},
        {Step::status, "DROP", "tok-c1", "ACCEPTED"},
        {Step::push, "DROP", "tok-c1", "ALREADY_EXISTS"}},
       {{{"DROP", "tok-c1"}, 1}}},
      {"answer later than the deadline: outcome unknown to the caller, the meter has it",
       {{Step::push, "LATE", "tok-c2", "DEADLINE_EXCEEDED", "token_push for meter LATE", true},
        {Step::status, "LATE", "tok-c2", "ACCEPTED"}},
       {{{"LATE", "tok-c2"}, 1}}},
      {"a refused push enters nothing",
       {{Step::push, "DENY", "tok-d1", "PERMISSION_DENIED"}, {Step::status, "DENY", "tok-d1", "NOT_ACCEPTED"}},
       {{{"DENY", "tok-d1"}, 0}}},
      {"a refusal wins over a dropped answer",
       {{Step::push, "BOTH", "tok-d2", "INTERNAL"}, {Step::status, "BOTH", "tok-d2", "NOT_ACCEPTED"}},
       {{{"BOTH", "tok-d2"}, 0}}},
      {"token_status fails like any call",
       {{Step::status, "ASKDOWN", "tok-e1", "UNAVAILABLE", "token_status for meter ASKDOWN failed (UNAVAILABLE)"}},
       {}},
  };
  std::vector<std::string> tokens, messages;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.serial + " " + s.token);
      tokens.push_back(s.token);
      auto& client = s.short_deadline ? hasty : api;
      std::string message;
      std::string got = s.kind == Step::push ? code_of([&] { client.token_push(s.serial, s.token); }, &message)
                                             : state_of(client, s.serial, s.token, &message);
      EXPECT_EQ(got, s.expect) << message;
      EXPECT_NE(message.find(s.message), std::string::npos) << message;
      messages.push_back(message);
    }
    for (const auto& [key, n] : c.deliveries) {
      EXPECT_EQ(deliveries_in(sim.journal_path(), key.first, key.second), n) << key.first << " " << key.second;
    }
  }
  // What the journal says of each push (every line is written before the
  // answer, a late one included).
  auto pushes = sim.calls("token_push");
  ASSERT_EQ(pushes.size(), 10u);
  std::map<std::string, std::vector<json>> by_serial;
  for (const auto& p : pushes) by_serial[p["serial"]].push_back(p);
  EXPECT_EQ(by_serial["S1"][0]["ok"], true);
  EXPECT_EQ(by_serial["S1"][0]["accepted"], true);
  EXPECT_FALSE(by_serial["S1"][0].contains("status"));
  EXPECT_EQ(by_serial["S3"][1]["ok"], false);
  EXPECT_EQ(by_serial["S3"][1]["status"], "ALREADY_EXISTS");
  EXPECT_EQ(by_serial["S3"][1]["accepted"], false);
  for (const char* dropped : {"DROP", "LATE"}) {
    SCOPED_TRACE(dropped);
    EXPECT_EQ(by_serial[dropped][0]["ok"], false);
    EXPECT_EQ(by_serial[dropped][0]["status"], "UNAVAILABLE");
    EXPECT_EQ(by_serial[dropped][0]["accepted"], true);
    EXPECT_EQ(by_serial[dropped][0]["answer_dropped"], true);
  }
  EXPECT_EQ(by_serial["DENY"][0]["status"], "PERMISSION_DENIED");
  EXPECT_EQ(by_serial["DENY"][0]["accepted"], false);
  auto asked = sim.calls("token_status");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0]["answer"], "NOT_ACCEPTED");
  EXPECT_EQ(asked[0]["token"], "tok-a1");
  for (const auto& a : asked) EXPECT_FALSE(a.contains("accepted")) << a;  // delivery lines only

  // Tokens stay out of the simulator's log, the client's log and the errors.
  util::set_log_level(old_level);
  ASSERT_TRUE(cap.contains("mediator call", util::Level::debug));
  std::string client_log;
  for (const auto& r : cap.records()) client_log += r.event + " " + r.fields.dump() + "\n";
  for (const auto& t : tokens) {
    EXPECT_EQ(sim.log().find(t), std::string::npos) << t << " in the simulator's log";
    EXPECT_EQ(client_log.find(t), std::string::npos) << t << " in the client's log";
    for (const auto& m : messages) EXPECT_EQ(m.find(t), std::string::npos) << t << " in " << m;
  }
}

TEST(TokenOnce, StatusCarriesTheAcceptanceTime) {
  mt::MediatorSim sim;
  mediator::VantorPrepayAPI api(sim.address());
  auto before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  api.token_push("S1", "tok-time");
  auto after = std::chrono::system_clock::now();
  auto s = api.token_status("S1", "tok-time");
  EXPECT_TRUE(s.accepted);
  ASSERT_TRUE(s.accepted_at.has_value());
  EXPECT_GE(*s.accepted_at, before);
  EXPECT_LE(*s.accepted_at, after);
  auto none = api.token_status("S1", "tok-other");
  EXPECT_FALSE(none.accepted);
  EXPECT_FALSE(none.accepted_at.has_value());
}

TEST(TokenOnce, RestartedSimulatorStillKnowsItsMetersTokens) {
  mt::TempDir dir;
  std::string journal = dir.file("journal.jsonl");
  json fleet = {{"DROP", {{"drop_answer", {{"operation", "token_push"}, {"status", "INTERNAL"}}}}},
                {"DENY", {{"fail", {{"operation", "token_push"}, {"status", "PERMISSION_DENIED"}}}}}};
  std::optional<mediator::TokenStatus> first_s1;
  {
    mt::MediatorSim first(fleet, 0, {"--journal", journal});
    mediator::VantorPrepayAPI api(first.address());
    api.token_push("S1", "tok-r1");
    EXPECT_EQ(code_of([&] { api.token_push("DROP", "tok-r2"); }), "INTERNAL");
    EXPECT_EQ(code_of([&] { api.token_push("DENY", "tok-r3"); }), "PERMISSION_DENIED");
    first_s1 = api.token_status("S1", "tok-r1");
    EXPECT_EQ(first.stop(), 0) << first.log();
  }
  // A simulator killed while writing leaves a torn last line: it enters nothing.
  {
    std::ofstream out(journal, std::ios::app);
    out << R"({"op":"token_push","serial":"S1","token":"tok-r9","ok":tr)";
  }
  mt::MediatorSim again(fleet, 0, {"--journal", journal});
  mediator::VantorPrepayAPI api(again.address());
  struct Case {
    std::string serial, token, state;
  };
  for (const Case& c : std::vector<Case>{{"S1", "tok-r1", "ACCEPTED"},
                                         {"DROP", "tok-r2", "ACCEPTED"},
                                         {"DENY", "tok-r3", "NOT_ACCEPTED"},
                                         {"S1", "tok-r9", "NOT_ACCEPTED"},
                                         {"S2", "tok-r1", "NOT_ACCEPTED"}}) {
    EXPECT_EQ(state_of(api, c.serial, c.token), c.state) << c.serial << " " << c.token;
  }
  EXPECT_EQ(api.token_status("S1", "tok-r1").accepted_at, first_s1->accepted_at);
  std::string message;
  EXPECT_EQ(code_of([&] { api.token_push("S1", "tok-r1"); }, &message), "ALREADY_EXISTS") << message;
  EXPECT_NE(message.find("token already used"), std::string::npos) << message;
  EXPECT_EQ(code_of([&] { api.token_push("DROP", "tok-r2"); }), "ALREADY_EXISTS");
  api.token_push("S1", "tok-r9");
  EXPECT_EQ(state_of(api, "S1", "tok-r9"), "ACCEPTED");

  // One delivery each over both runs; the torn line stayed apart from the
  // lines written after it.
  EXPECT_EQ(deliveries_in(journal, "S1", "tok-r1"), 1);
  EXPECT_EQ(deliveries_in(journal, "DROP", "tok-r2"), 1);
  EXPECT_EQ(deliveries_in(journal, "DENY", "tok-r3"), 0);
  EXPECT_EQ(deliveries_in(journal, "S1", "tok-r9"), 1);
  std::istringstream lines(mt::read_file(journal));
  int torn = 0;
  for (std::string line; std::getline(lines, line);) {
    if (json::parse(line, nullptr, false).is_discarded()) {
      ++torn;
      EXPECT_EQ(line, R"({"op":"token_push","serial":"S1","token":"tok-r9","ok":tr)");
    }
  }
  EXPECT_EQ(torn, 1);
  auto log = again.log();
  EXPECT_NE(log.find("journal read back"), std::string::npos) << log;
  EXPECT_NE(log.find("accepted_tokens=2"), std::string::npos) << log;
  EXPECT_NE(log.find("journal lines skipped"), std::string::npos) << log;
  for (const char* t : {"tok-r1", "tok-r2", "tok-r3", "tok-r9"}) EXPECT_EQ(log.find(t), std::string::npos) << t;
}

// The meter takes a token after the configured delay, just before it
// answers: a simulator killed while a push waits entered nothing.
TEST(TokenOnce, SimulatorKilledMidPushEnteredNothing) {
  mt::TempDir dir;
  std::string journal = dir.file("journal.jsonl");
  {
    mt::MediatorSim slow(json{{"S1", {{"delay_ms", 5000}}}}, 0, {"--journal", journal});
    mediator::VantorPrepayAPI hasty(slow.address(), std::nullopt, 300ms);
    // Connected first, so the short deadline can only run out while the push
    // waits on the meter, never while a loaded machine is still connecting.
    ASSERT_TRUE(hasty.channel()->WaitForConnected(std::chrono::system_clock::now() + 30s));
    EXPECT_EQ(code_of([&] { hasty.token_push("S1", "tok-k1"); }), "DEADLINE_EXCEEDED");
    slow.stop(SIGKILL);  // well inside the meter's delay
  }
  EXPECT_EQ(deliveries_in(journal, "S1", "tok-k1"), 0);
  mt::MediatorSim again(json::object(), 0, {"--journal", journal});
  mediator::VantorPrepayAPI api(again.address());
  EXPECT_EQ(state_of(api, "S1", "tok-k1"), "NOT_ACCEPTED");
  api.token_push("S1", "tok-k1");
  EXPECT_EQ(state_of(api, "S1", "tok-k1"), "ACCEPTED");
  EXPECT_EQ(deliveries_in(journal, "S1", "tok-k1"), 1);
}

// A push that reaches the meter after its answer (deliver_late): the caller
// hears the rule's status at once, the meter holds nothing yet, and the
// token goes in later, even when the simulator is stopped in between (the
// stop waits for it). A "fail" rule with "times" fails only the first calls.
TEST(TokenOnce, LateDeliveryAndFailuresThatPass) {
  mt::TempDir dir;
  std::string journal = dir.file("journal.jsonl");
  json fleet = {
      {"LATE",
       {{"deliver_late",
         {{"operation", "token_push"}, {"status", "DEADLINE_EXCEEDED"}, {"answer_ms", 50}, {"deliver_ms", 1500}}}}},
      {"ONCE", {{"fail", {{"operation", "token_push"}, {"status", "UNAVAILABLE"}, {"times", 1}}}}}};
  mt::MediatorSim sim(fleet, 0, {"--journal", journal});
  mediator::VantorPrepayAPI api(sim.address(), std::nullopt, 10s);

  EXPECT_EQ(code_of([&] { api.token_push("ONCE", "tok-o1"); }), "UNAVAILABLE");
  EXPECT_EQ(state_of(api, "ONCE", "tok-o1"), "NOT_ACCEPTED");
  api.token_push("ONCE", "tok-o1");
  EXPECT_EQ(state_of(api, "ONCE", "tok-o1"), "ACCEPTED");

  std::string message;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { api.token_push("LATE", "tok-l1"); }, &message), "DEADLINE_EXCEEDED") << message;
  EXPECT_NE(message.find("sent before its work was done"), std::string::npos) << message;
  EXPECT_EQ(state_of(api, "LATE", "tok-l1"), "NOT_ACCEPTED");
  // Asked well before the delivery is due (a loaded machine may not be).
  if (std::chrono::steady_clock::now() - started < 1s) {
    EXPECT_EQ(deliveries_in(journal, "LATE", "tok-l1"), 0);
  }
  EXPECT_EQ(sim.stop(), 0) << sim.log();
  EXPECT_EQ(deliveries_in(journal, "LATE", "tok-l1"), 1);
  EXPECT_EQ(deliveries_in(journal, "ONCE", "tok-o1"), 1);
  auto late = sim.calls("token_push");
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(late[2]["serial"], "LATE");
  EXPECT_EQ(late[2]["ok"], false);
  EXPECT_EQ(late[2]["status"], "DEADLINE_EXCEEDED");
  EXPECT_EQ(late[2]["answer_dropped"], true);
  EXPECT_GE(late[2]["end_ns"].get<long long>() - late[2]["start_ns"].get<long long>(), 1500LL * 1000000);
  EXPECT_EQ(sim.log().find("tok-l1"), std::string::npos);
}
