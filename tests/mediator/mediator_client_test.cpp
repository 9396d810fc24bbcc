// The mediator clients against mediator_sim: every operation, injected
// failures, and the client settings (deadline, address, log level).
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "mediator/api_core.hpp"
#include "mediator/api_prepay.hpp"
#include "mediator/channel.hpp"
#include "support/mediator_sim.hpp"
#include "support/process.hpp"

using namespace meterops;
using nlohmann::json;
namespace mt = meterops::testing;

namespace {

// Runs f and reduces its outcome to one comparable string: the status code text of a
// MediatorClientException, or "no error" when f returns. Any other exception type is not caught,
// so a ValueError or GeneralError escapes and fails the test on its own.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const mediator::MediatorClientException& e) {
    return e.code_str();
  }
  return "no error";
}

using meterops::testing::ScopedEnv;

}  // namespace

TEST(MediatorClient, EveryOperationRoundTrips) {
  json events = json::array();
  // Event i gets timestamp 789000000 - 60*i and id i+1, so ids run 1..13 from newest to oldest.
  // With pages of ten, page 0 holds ids 1..10, page 1 holds ids 11..13 and page 2 is empty.
  for (int i = 0; i < 13; ++i)
    events.push_back({{"timestamp", 789000000 - i * 60}, {"event_id", i + 1}, {"event_set", 2}});
  // S1 carries a value for every read the test makes. NOHW has null hardware and firmware, so the
  // client's std::optional results can be checked for nullopt.
  mt::MediatorSim sim({{"S1",
                        {{"hardware", "P3.ax"},
                         {"firmware_version", "2.4.1"},
                         {"prepay_enabled", true},
                         {"element_a", {{"import_active", 1.5}, {"export_active", 0.25}}},
                         {"element_b", {{"import_active", 7.0}, {"export_active", 0.5}}},
                         {"three_phase", {{"active_import", 9.5}, {"active_export", 1.0}}},
                         {"tariffs_active", {{"rate", 0.31}, {"bands", {1, 2}}}},
                         {"events", events},
                         {"balance", 12.5}}},
                       {"NOHW", {{"hardware", nullptr}, {"firmware_version", nullptr}}}});
  // The core and prepay clients share one simulator, so a write made through one is visible to
  // reads made through the other.
  mediator::VantorMediatorAPI api(sim.address(), util::Level::info);
  mediator::VantorPrepayAPI prepay(sim.address(), util::Level::info);
  auto a = api.read_element_a("S1");
  auto b = api.read_element_b("S1");
  EXPECT_EQ(a.import_active, 1.5);
  EXPECT_EQ(a.export_active, 0.25);
  EXPECT_EQ(b.import_active, 7.0);
  EXPECT_EQ(b.export_active, 0.5);
  auto tp = api.three_phase_read("S1");
  EXPECT_EQ(tp.active_import, 9.5);
  EXPECT_EQ(tp.active_export, 1.0);
  EXPECT_EQ(api.hardware("S1"), "P3.ax");
  EXPECT_EQ(api.firmware_version("S1"), "2.4.1");
  // A null field on the meter comes back as std::nullopt, not as an empty string.
  EXPECT_EQ(api.hardware("NOHW"), std::nullopt);
  EXPECT_EQ(api.firmware_version("NOHW"), std::nullopt);
  EXPECT_TRUE(api.prepay_enabled("S1"));
  // The fleet document is built with nlohmann::json, whose objects keep their keys sorted. The
  // simulator therefore holds, and returns, "bands" before "rate".
  EXPECT_EQ(api.tariffs_active_read("S1").dump(), R"({"bands":[1,2],"rate":0.31})");
  auto page0 = api.event_log("S1", 0);
  // With 13 events and pages of ten, page 0 is full: events 0..9, and event 0 is the newest.
  ASSERT_EQ(page0.events.size(), 10u);
  EXPECT_EQ(page0.events[0].timestamp, 789000000);
  EXPECT_EQ(page0.events[0].event_id, 1);
  EXPECT_EQ(page0.events[0].event_set, 2);
  auto page1 = api.event_log("S1", 1);
  ASSERT_EQ(page1.events.size(), 3u);
  // Page 1 starts at the eleventh event, whose id is 11.
  EXPECT_EQ(page1.events[0].event_id, 11);
  // Page 2 starts past the 13th event, so it comes back empty rather than as an error.
  EXPECT_TRUE(api.event_log("S1", 2).events.empty());
  // Index 10 is refused by the client itself with ValueError, not as a MediatorClientException.
  EXPECT_THROW(api.event_log("S1", 10), util::ValueError);
  api.clock_time_write("S1");
  prepay.prepay_enabled_write("S1", false);
  // The prepay client's write changed the state that the core client reads.
  EXPECT_FALSE(api.prepay_enabled("S1"));  // the write sticks
  EXPECT_EQ(prepay.prepay_balance("S1"), 12.5);
  prepay.token_push("S1", "12345678901234567890");

  // sim.calls(op) gives the recorded requests for one operation in call order, each with the
  // request's fields.
  auto writes = sim.calls("prepay_enabled_write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["enabled"], false);
  EXPECT_EQ(sim.calls("token_push")[0]["token"], "12345678901234567890");
  EXPECT_EQ(sim.calls("clock_time_write").size(), 1u);
  // The second recorded event_log call is the one that asked for page 1.
  EXPECT_EQ(sim.calls("event_log")[1]["log_idx"], 1);
  // Only pages 0, 1 and 2 were sent, which makes three calls.
  EXPECT_EQ(sim.calls("event_log").size(), 3u);  // index 10 never left the client
  // The simulator logs every call, but never a token.
  EXPECT_NE(sim.log().find("token_push"), std::string::npos);
  EXPECT_EQ(sim.log().find("12345678901234567890"), std::string::npos);
}

// For a serial that has no fleet entry, the simulator derives every answer from the serial. Two
// fresh simulators must therefore agree, and different serials must differ.
TEST(MediatorClient, UnknownSerialsGetValuesDerivedFromTheSerial) {
  std::vector<std::string> answers[2];
  for (auto& out : answers) {
    mt::MediatorSim sim;  // a fresh simulator each time: nothing random
    mediator::VantorMediatorAPI api(sim.address());
    mediator::VantorPrepayAPI prepay(sim.address());
    EXPECT_EQ(api.hardware("X1"), "P1.ax");
    // The values are collected as strings: import for X1 and X2, X1's firmware, balance and event
    // count. std::to_string prints doubles with six decimals, so the comparison holds at that
    // precision.
    out = {std::to_string(api.read_element_a("X1").import_active),
           std::to_string(api.read_element_a("X2").import_active), *api.firmware_version("X1"),
           std::to_string(prepay.prepay_balance("X1")), std::to_string(api.event_log("X1", 0).events.size())};
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_NE(answers[0][0], answers[0][1]);
  // The derived event log of an unknown serial is not empty.
  EXPECT_NE(answers[0][4], "0");
}

TEST(MediatorClient, FailuresCarryTheStatusNameOperationAndSerial) {
  // SLOW answers after 1500 ms, which is past the 300 ms deadline its case gets. BAL fails only
  // prepay_balance and DENY fails only token_push. ALL has no "operation", so it fails every
  // operation.
  mt::MediatorSim sim({{"SLOW", {{"delay_ms", 1500}}},
                       {"BAL", {{"fail", {{"operation", "prepay_balance"}, {"status", "NOT_FOUND"}}}}},
                       {"DENY", {{"fail", {{"operation", "token_push"}, {"status", "PERMISSION_DENIED"}}}}},
                       {"ALL", {{"fail", {{"status", "INTERNAL"}}}}}});
  mediator::VantorMediatorAPI api(sim.address());
  mediator::VantorPrepayAPI prepay(sim.address());
  // free_port gives a port with nothing listening on it, so the call cannot connect and fails as
  // UNAVAILABLE.
  mediator::VantorMediatorAPI closed("127.0.0.1:" + std::to_string(mt::free_port()));
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* code;
    // The message must contain this text. For "no error" cases it is empty and never checked,
    // because nothing is thrown.
    const char* names;  // in the message
  };
  const std::vector<Case> cases = {
      {"slow meter", [&] { api.hardware("SLOW"); }, "DEADLINE_EXCEEDED", "hardware for meter SLOW"},
      {"injected on one operation", [&] { prepay.prepay_balance("BAL"); }, "NOT_FOUND", "prepay_balance for meter BAL"},
      {"other operations of that meter", [&] { prepay.token_push("BAL", "1"); }, "no error", ""},
      {"injected on a write", [&] { prepay.token_push("DENY", "1"); }, "PERMISSION_DENIED",
       "token_push for meter DENY"},
      {"injected on every operation", [&] { api.clock_time_write("ALL"); }, "INTERNAL",
       "clock_time_write for meter ALL"},
      {"every operation, a read", [&] { api.event_log("ALL", 0); }, "INTERNAL", "event_log for meter ALL"},
      {"nothing listening", [&] { closed.hardware("S1"); }, "UNAVAILABLE", "hardware for meter S1"},
  };
  // Connected first: the short deadline below must meet the answer's delay,
  // not a slow first connection (a sanitizer build on a loaded machine).
  mediator::set_deadline(std::chrono::milliseconds(20000));
  // WARM is an unknown serial with derived answers, so this call must succeed. It also opens the
  // connection under the long deadline.
  EXPECT_NO_THROW(api.hardware("WARM"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Short only where the deadline is what the case is about: a loaded
    // machine (sanitizers) may take longer than that for an answered call.
    bool slow = std::string(c.code) == "DEADLINE_EXCEEDED";
    // set_deadline is a free function, not a member of api. Each case's call takes whatever value
    // was set just before it.
    mediator::set_deadline(slow ? std::chrono::milliseconds(300) : std::chrono::milliseconds(20000));
    try {
      c.call();
      // When the call returns normally, the test passes only if the case expected "no error".
      EXPECT_STREQ(c.code, "no error");
    } catch (const mediator::MediatorClientException& e) {
      EXPECT_EQ(e.code_str(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
  // Puts back 30 s, which DeadlineSetting shows is the value used when the variable is unset.
  mediator::set_deadline(std::chrono::seconds(30));
  // A failed write is not recorded as done.
  auto pushes = sim.calls("token_push");
  // token_push ran twice: first for BAL, which succeeded because its failure is injected on
  // prepay_balance only, then for DENY.
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1]["ok"], false);
  EXPECT_EQ(pushes[1]["status"], "PERMISSION_DENIED");
}

TEST(MediatorClient, PolyphaseSeriesFromTheSimulator) {
  // P3 is set to produce 8 intervals. BAD has an injected failure on polyphase_series.
  mt::MediatorSim sim({{"P3", {{"polyphase_intervals", 8}}},
                       {"BAD", {{"fail", {{"operation", "polyphase_series"}, {"status", "UNAVAILABLE"}}}}}});
  mt::TempDir dir;
  mediator::VantorMediatorAPI api(sim.address());
  // The request fields are day, start, end, CSV path and whether to write a status column. Passing
  // true here is why the header below ends in "status".
  auto r = api.polyphase_series("P3", {"2024-03-01", std::nullopt, std::nullopt, dir.file("p3.csv"), true});
  ASSERT_EQ(r.intervals.size(), 8u);
  auto text = mt::read_file(dir.file("p3.csv"));
  EXPECT_EQ(text.substr(0, text.find('\n')), "timestamp,active_import_l1,active_import_l2,active_import_l3,status");
  // One header line plus 8 interval rows gives 9 newlines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
  // The second interval falls at 00:30, half an hour after midnight.
  EXPECT_NE(text.find("\n2024-03-01T00:30:00+00:00,"), std::string::npos) << text;
  // A window inside the day: start included, end excluded.
  auto window = api.polyphase_series(
      "P3", {"2024-03-01", "2024-03-01T01:00:00Z", "2024-03-01T02:30:00+00:00", dir.file("window.csv"), false});
  // 01:00 up to, but not including, 02:30 keeps 01:00, 01:30 and 02:00, which is three intervals.
  // The start uses "Z" and the end uses "+00:00", and both are accepted.
  ASSERT_EQ(window.intervals.size(), 3u);
  EXPECT_EQ(window.intervals[0].timestamp, "2024-03-01T01:00:00+00:00");
  EXPECT_EQ(window.intervals[2].timestamp, "2024-03-01T02:00:00+00:00");
  // The start time reaches the simulator exactly as written, with the "Z" form kept.
  EXPECT_EQ(sim.calls("polyphase_series")[1]["start_time"], "2024-03-01T01:00:00Z");
  // Month 13 is not a valid date, and code_of reduces the failure to its code.
  EXPECT_EQ(code_of([&] {
              api.polyphase_series("P3", {"2024-13-01", {}, {}, dir.file("x.csv"), false});
            }),
            "INVALID_ARGUMENT");
  EXPECT_EQ(code_of([&] {
              api.polyphase_series("BAD", {"2024-03-01", {}, {}, dir.file("bad.csv"), false});
            }),
            "UNAVAILABLE");
  std::vector<std::string> files;
  // Only the two calls that succeeded left files. The month-13 call and the BAD call left neither
  // x.csv nor bad.csv.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"p3.csv", "window.csv"}));
}

TEST(MediatorClient, DeadlineSetting) {
  struct Case {
    std::optional<std::string> value;
    // Cases: unset or empty gives the 30000 ms default. " 2.5 " is trimmed to 2500 ms. 0.0001 s is
    // 0.1 ms, which comes back as 1 ms. Zero, negative values, units, nan, inf, 86401 and 1e300
    // are all refused.
    long long ms;  // -1: a ValueError naming the variable
  };
  const std::vector<Case> cases = {
      {std::nullopt, 30000}, {"", 30000}, {"5", 5000}, {" 2.5 ", 2500}, {"0.0001", 1}, {"0", -1},     {"-3", -1},
      {"abc", -1},           {"5s", -1},  {"nan", -1}, {"inf", -1},     {"86401", -1}, {"1e300", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // A value of std::nullopt stands for the variable being unset, as the "<unset>" trace label
    // shows.
    ScopedEnv env("MEDIATOR_DEADLINE_SECONDS", c.value);
    if (c.ms < 0) {
      try {
        // read_deadline_setting reads the environment each time it is called, so each case sees
        // its own value.
        mediator::read_deadline_setting();
        ADD_FAILURE() << "accepted";
      } catch (const util::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("MEDIATOR_DEADLINE_SECONDS"), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(mediator::read_deadline_setting().count(), c.ms);
    }
  }
}

TEST(MediatorClient, ConnectTimeoutSetting) {
  struct Case {
    std::optional<std::string> value;
    // The same rules as the deadline apply, with a 10000 ms default. 86400 s is still accepted
    // (86400000 ms) while 86401 is refused. The error must quote the rejected value as well as the
    // variable name.
    long long ms;  // -1: a ValueError naming the variable and the value
  };
  const std::vector<Case> cases = {
      {std::nullopt, 10000}, {"", 10000},         {"3", 3000}, {" 0.25 ", 250},
      {"0.0001", 1},         {"86400", 86400000}, {"0", -1},   {"-1", -1},
      {"soon", -1},          {"10s", -1},         {"nan", -1}, {"86401", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("MEDIATOR_CONNECT_TIMEOUT_SECONDS", c.value);
    if (c.ms < 0) {
      try {
        mediator::read_connect_timeout_setting();
        ADD_FAILURE() << "accepted";
      } catch (const util::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("MEDIATOR_CONNECT_TIMEOUT_SECONDS"), std::string::npos) << e.what();
        // Dereferencing c.value is safe here because every rejecting case sets a value.
        EXPECT_NE(std::string(e.what()).find(*c.value), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(mediator::read_connect_timeout_setting().count(), c.ms);
    }
  }
}

TEST(MediatorClient, AddressMustBeHostAndPort) {
  // Construction alone checks the address, since no call is made. Forms accepted are IPv4 host,
  // DNS name and bracketed IPv6, each with a port from 1 to 65535.
  for (const char* good : {"127.0.0.1:50051", "mediator-7.internal:1", "[::1]:65535"}) {
    EXPECT_NO_THROW(mediator::VantorMediatorAPI{good}) << good;
  }
  for (const char* bad :
       {"", "no-port", "host:", ":50051", "host:0", "host:65536", "host:5o051", "host: 1", "dns:///host:1"}) {
    EXPECT_THROW(mediator::VantorMediatorAPI{bad}, util::ValueError) << bad;
    EXPECT_THROW(mediator::VantorPrepayAPI{bad}, util::ValueError) << bad;
  }
}

TEST(MediatorClient, LoggingLevelHidesPerCallLines) {
  mt::MediatorSim sim;
  auto old = util::log_level();
  // The global level is raised to debug, so only the client's own level decides whether its
  // per-call line appears.
  util::set_log_level(util::Level::debug);
  util::LogCapture cap;
  // A client built with Level::info writes no per-call line, even with the global level at debug.
  mediator::VantorMediatorAPI(sim.address(), util::Level::info).hardware("S1");
  EXPECT_FALSE(cap.contains("mediator call"));
  mediator::VantorMediatorAPI(sim.address(), util::Level::debug).hardware("S1");
  // A client built without a level writes the line, just as the explicit debug client does.
  mediator::VantorMediatorAPI(sim.address()).hardware("S2");
  auto lines = cap.find("mediator call", util::Level::debug);
  // Restored before the ASSERT below, because a failing ASSERT returns early and would leave debug
  // logging on for later tests.
  util::set_log_level(old);
  ASSERT_EQ(lines.size(), 2u);
  // lines[1] comes from the default-level client's call for S2.
  EXPECT_EQ(lines[1].fields["operation"], "hardware");
  EXPECT_EQ(lines[1].fields["serial"], "S2");
  EXPECT_EQ(lines[1].fields["status"], "OK");
}

// Fifteen clients in fifteen threads, as a fleet job's worker pool runs
// them: each gets its own meter's answers and the simulator serves them
// side by side.
TEST(MediatorClient, ClientsInManyThreads) {
  // The second argument holds every answer for 1000 ms. reference answers at once, and since
  // answers derive from the serial it gives the expected firmware for each thread.
  mt::MediatorSim sim(json::object(), 1000), reference;
  std::vector<std::thread> threads;
  std::vector<std::string> got(15), want(15);
  for (int i = 0; i < 15; ++i) {
    threads.emplace_back([&, i] {
      mediator::VantorMediatorAPI api(sim.address());
      got[i] = *api.firmware_version("T" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  mediator::VantorMediatorAPI api(reference.address());
  for (int i = 0; i < 15; ++i) EXPECT_EQ(got[i], *api.firmware_version("T" + std::to_string(i))) << i;
  // Each call is held for a second while all 15 threads start, so all 15 calls overlap in the
  // simulator.
  EXPECT_EQ(sim.peak_concurrency(), 15);
}
