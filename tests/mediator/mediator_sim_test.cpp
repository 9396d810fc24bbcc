// The mediator_sim program itself: fleet file checks, options, signals,
// dropped answers, many delayed calls at once, drawn delays.
// ctest-label: concurrency (the simulator's calls run on gRPC's threads)
#include <algorithm>
#include <fstream>
#include <memory>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "mediator/api_core.hpp"
#include "mediator/api_prepay.hpp"
#include "mediator/proto/mediator.grpc.pb.h"
#include "support/mediator_sim.hpp"
#include "support/process.hpp"

using namespace meterops;
using nlohmann::json;
namespace mt = meterops::testing;
namespace v1 = meterops::mediator::v1;

namespace {

// The simulator's drawn delays, in journal (call) order.
std::vector<long long> drawn_delays(const mt::MediatorSim& sim) {
  // Only drawn delays appear in the journal as "delay_ms", because a fixed delay is left out. at()
  // therefore throws on a simulator run with a fixed delay.
  std::vector<long long> out;
  for (const auto& j : sim.journal()) out.push_back(j.at("delay_ms").get<long long>());
  return out;
}

// Writes the fleet text to a temporary file and runs the program on it. TempDir lives until the
// function returns, which is after the process has ended.
mt::ProcessResult sim_with_fleet(const std::string& fleet_text) {
  mt::TempDir dir;
  mt::write_file(dir.file("fleet.json"), fleet_text);
  // A fleet that passes would keep serving: the time-out ends it.
  mt::ProcessOptions o;
  o.timeout = std::chrono::seconds(5);
  return mt::run_process(mt::bin_path("mediator_sim"), {"--listen", "127.0.0.1:0", "--fleet", dir.file("fleet.json")},
                         o);
}

}  // namespace

TEST(MediatorSimProgram, MalformedFleetFileNamesTheProblem) {
  struct Case {
    std::string fleet;
    std::string message;
  };
  // The fleet file is {"meters": {...}}, and every level refuses unknown fields. "OK" is refused
  // as a status with the same message as an unknown name. Event errors give the event's index.
  const std::vector<Case> cases = {
      {"{not json", "is not valid JSON"},
      {"[]", "must be a JSON object"},
      {R"({"meter": {}})", "unknown field \"meter\""},
      {R"({"meters": []})", "\"meters\" must be an object"},
      {R"({"meters": {"S1": 5}})", "meter S1 must be an object"},
      {R"({"meters": {"S1": {"hardwre": "P1.ax"}}})", "meter S1: unknown field \"hardwre\""},
      {R"({"meters": {"S1": {"hardware": 3}}})", "meter S1: \"hardware\" must be text or null"},
      {R"({"meters": {"S1": {"prepay_enabled": "yes"}}})", "\"prepay_enabled\" must be true or false"},
      {R"({"meters": {"S1": {"element_a": {"import_active": "1"}}}})",
       "\"element_a\" \"import_active\" must be a number"},
      {R"({"meters": {"S1": {"three_phase": {"import": 1}}}})", "unknown field \"import\""},
      {R"({"meters": {"S1": {"balance": null}}})", "\"balance\" must be a number"},
      {R"({"meters": {"S1": {"delay_ms": -5}}})", "\"delay_ms\" must be a whole number from 0"},
      {R"({"meters": {"S1": {"polyphase_intervals": 1.5}}})", "\"polyphase_intervals\" must be a whole number"},
      {R"({"meters": {"S1": {"events": {}}}})", "\"events\" must be a list"},
      {R"({"meters": {"S1": {"events": [{"timestamp": -1}]}}})", "event 0: \"timestamp\" must be meter epoch seconds"},
      {R"({"meters": {"S1": {"events": [{"timestamp": 1}, {"event_id": 2}]}}})", "event 1: \"timestamp\""},
      {R"({"meters": {"S1": {"events": [{"timestamp": 1, "event_set": "x"}]}}})",
       "\"event_set\" must be a whole number"},
      {R"({"meters": {"S1": {"fail": {"status": "NOPE"}}}})", "\"status\" must name a gRPC status"},
      {R"({"meters": {"S1": {"fail": {"status": "OK"}}}})", "\"status\" must name a gRPC status"},
      {R"({"meters": {"S1": {"fail": {"status": "INTERNAL", "operation": "balance"}}}})",
       "\"operation\" must be \"*\" or one of"},
      {R"({"meters": {"S1": {"drop_answer": "UNAVAILABLE"}}})", "meter S1: \"drop_answer\" must be an object"},
      {R"({"meters": {"S1": {"drop_answer": {"operation": "token_push"}}}})",
       "meter S1: \"drop_answer\" \"status\" must name a gRPC status"},
      {R"({"meters": {"S1": {"drop_answer": {"status": "OK"}}}})",
       "\"drop_answer\" \"status\" must name a gRPC status"},
      {R"({"meters": {"S1": {"drop_answer": {"status": "UNAVAILABLE", "operation": "push"}}}})",
       "\"drop_answer\" \"operation\" must be \"*\" or one of"},
      {R"({"meters": {"S1": {"drop_answer": {"status": "UNAVAILABLE", "delay_ms": 1.5}}}})",
       "\"drop_answer\" \"delay_ms\" must be a whole number from 0 to 600000"},
      {R"({"meters": {"S1": {"drop_answer": {"status": "UNAVAILABLE", "delay_ms": 600001}}}})",
       "\"drop_answer\" \"delay_ms\" must be a whole number from 0 to 600000"},
      {R"({"meters": {"S1": {"drop_answer": {"status": "UNAVAILABLE", "message_hex": "00"}}}})",
       "\"drop_answer\" has unknown field \"message_hex\" (known: operation, status, delay_ms)"},
      {R"({"meters": {"S1": {"fail": {"status": "INTERNAL", "times": 0}}}})",
       "\"fail\" \"times\" must be a whole number from 1 to 1000000000"},
      {R"({"meters": {"S1": {"deliver_late": "DEADLINE_EXCEEDED"}}})", "\"deliver_late\" must be an object"},
      {R"({"meters": {"S1": {"deliver_late": {"status": "DEADLINE_EXCEEDED"}}}})",
       "\"deliver_late\" \"deliver_ms\" must be a whole number from 0 to 600000"},
      {R"({"meters": {"S1": {"deliver_late": {"status": "OK", "deliver_ms": 1}}}})",
       "\"deliver_late\" \"status\" must name a gRPC status"},
      {R"({"meters": {"S1": {"deliver_late": {"status": "UNAVAILABLE", "deliver_ms": 1, "answer_ms": -1}}}})",
       "\"deliver_late\" \"answer_ms\" must be a whole number from 0 to 600000"},
      {R"({"meters": {"S1": {"deliver_late": {"status": "UNAVAILABLE", "deliver_ms": 1, "delay_ms": 1}}}})",
       "\"deliver_late\" has unknown field \"delay_ms\" (known: operation, status, answer_ms, deliver_ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fleet);
    auto r = sim_with_fleet(c.fleet);
    // A fleet that was accepted would serve until the five-second timeout, so not timing out shows
    // it was refused.
    EXPECT_FALSE(r.timed_out);
    // Fleet problems exit with status 1, while usage errors (see the next tests) exit with 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(MediatorSimProgram, BadOptionsAndTakenPorts) {
  // running holds a port, so the last case can try to listen on a taken one.
  mt::MediatorSim running;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Bad values or pairings of options exit with 2. Files that cannot be read or written exit with
  // 1.
  const std::vector<Case> cases = {
      {{"--delay-ms", "-1"}, 2, "--delay-ms"},
      {{"--delay-ms", "soon"}, 2, "--delay-ms"},
      {{"--tls-cert", "/nonexistent.pem"}, 2, "--tls-cert and --tls-key go together"},
      {{"--fleet", "/nonexistent/fleet.json"}, 1, "cannot read fleet file /nonexistent/fleet.json"},
      {{"--journal", "/nonexistent/journal"}, 1, "cannot write journal /nonexistent/journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Port 0 gives each run its own port, so only the option under test can fail.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    mt::ProcessOptions o;
    o.timeout = std::chrono::seconds(10);
    auto r = mt::run_process(mt::bin_path("mediator_sim"), args, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A port already taken.
  {
    mt::ProcessOptions o;
    o.timeout = std::chrono::seconds(10);
    auto r = mt::run_process(mt::bin_path("mediator_sim"), {"--listen", running.address()}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot listen on " + running.address()), std::string::npos) << r.err;
  }
}

TEST(MediatorSimProgram, StopsCleanlyOnSignals) {
  // 2 and 15 are the POSIX signal numbers of SIGINT and SIGTERM.
  for (int signal : {2, 15}) {
    SCOPED_TRACE(signal);
    mt::MediatorSim sim(json{{"S1", {{"hardware", "P3.cx"}}}});
    // One answered call first, so each stop is checked on a server that has served.
    EXPECT_EQ(mediator::VantorMediatorAPI(sim.address()).hardware("S1"), "P3.cx");
    // Stopping on either signal must exit with status 0.
    EXPECT_EQ(sim.stop(signal), 0) << sim.log();
    EXPECT_NE(sim.log().find("mediator_sim stopped"), std::string::npos) << sim.log();
  }
}

TEST(MediatorSimProgram, FleetDocumentAndWriteStateAndJournal) {
  // The whole fleet document is taken as well as its "meters" map.
  mt::MediatorSim sim(json{{"meters", {{"S1", {{"prepay_enabled", true}}}}}});
  mediator::VantorMediatorAPI api(sim.address());
  EXPECT_TRUE(api.prepay_enabled("S1"));
  api.clock_time_write("S1");
  // The journal has one entry per call, in order, with op, serial and start/end times in
  // nanoseconds.
  auto j = sim.journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["op"], "prepay_enabled");
  EXPECT_EQ(j[1]["op"], "clock_time_write");
  EXPECT_EQ(j[1]["serial"], "S1");
  // The calls ran one after another, so the first ended before the second began, which also gives
  // the peak of 1.
  EXPECT_LE(j[0]["end_ns"].get<long long>(), j[1]["start_ns"].get<long long>());
  EXPECT_EQ(sim.peak_concurrency(), 1);
}

TEST(MediatorSimProgram, DroppedAnswerStillDoesTheWork) {
  mt::MediatorSim sim(
      json{{"S1",
            {{"prepay_enabled", false},
             {"drop_answer", {{"operation", "prepay_enabled_write"}, {"status", "DEADLINE_EXCEEDED"}}}}}});
  mediator::VantorMediatorAPI api(sim.address());
  mediator::VantorPrepayAPI prepay(sim.address());
  try {
    prepay.prepay_enabled_write("S1", true);
    ADD_FAILURE() << "no error";
  } catch (const mediator::MediatorClientException& e) {
    EXPECT_EQ(e.code_str(), "DEADLINE_EXCEEDED");
  }
  EXPECT_TRUE(api.prepay_enabled("S1"));  // the write was done
  auto writes = sim.calls("prepay_enabled_write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["ok"], false);
  EXPECT_EQ(writes[0]["status"], "DEADLINE_EXCEEDED");
  EXPECT_EQ(writes[0]["answer_dropped"], true);
  EXPECT_FALSE(writes[0].contains("accepted"));  // token deliveries only
  // Calls whose answer was not dropped carry no "answer_dropped" field.
  EXPECT_FALSE(sim.calls("prepay_enabled")[0].contains("answer_dropped"));
}

// A fleet at a meter's latency: 10,000 calls held for 3 s each, at once, on
// the simulator's few threads (a thread per waiting call would need 10,000).
// One client thread fires them and takes their answers from a completion
// queue.
TEST(MediatorSimProgram, HoldsTenThousandDelayedCallsOnAFewThreads) {
  constexpr int kCalls = 10000;
  mt::ProcessOptions quiet;
  quiet.env["LOG_LEVEL"] = "warning";
  // The second argument holds every call for 3000 ms. No extra options are passed.
  mt::MediatorSim sim(json::object(), 3000, {}, quiet);
  // Four connections, each with its own HTTP/2 flow-control window (one
  // window holds about 5,000 of these requests until the simulator has read them).
  std::vector<std::unique_ptr<v1::Mediator::Stub>> stubs;
  for (int i = 0; i < 4; ++i) {
    grpc::ChannelArguments args;
    // Each channel gets its own subchannel rather than one from the shared global pool, so the
    // four stubs use four connections.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(
        v1::Mediator::NewStub(grpc::CreateCustomChannel(sim.address(), grpc::InsecureChannelCredentials(), args)));
  }
  // gRPC writes into rep and status through pointers until the call completes, and ctx must
  // outlive it. unique_ptr keeps each Call at a fixed address while the vector grows.
  struct Call {
    grpc::ClientContext ctx;
    v1::SerialRequest req;
    v1::TextReply rep;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<v1::TextReply>> reader;
  };
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<Call>> calls;
  // One deadline for all calls, far longer than the 3 s hold.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(240);
  for (int i = 0; i < kCalls; ++i) {
    auto& c = calls.emplace_back(std::make_unique<Call>());
    c->ctx.set_deadline(deadline);
    c->req.set_serial("S" + std::to_string(i));
    // Round robin over the four stubs gives 2500 calls per connection.
    c->reader = stubs[i % stubs.size()]->AsyncHardware(&c->ctx, c->req, &cq);
    // The Call's address is the tag. Finish names where its reply and status are written.
    c->reader->Finish(&c->rep, &c->status, c.get());
  }
  // The simulator's threads are counted between answers, from the first
  // call in flight to the last.
  int done = 0, peak_threads = 0;
  // Ten seconds past the deadline, every call should have completed or failed.
  auto give_up = deadline + std::chrono::seconds(10);
  while (done < kCalls && std::chrono::system_clock::now() < give_up) {
    // The simulator's threads are sampled about every 20 ms while answers come in.
    peak_threads = std::max(peak_threads, mt::threads_of(sim.pid()));
    void* tag = nullptr;
    bool ok = false;
    // AsyncNext waits at most 20 ms, so sampling goes on even when no answer arrives. Each
    // GOT_EVENT is one finished call, whether it succeeded or failed.
    auto next = cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::milliseconds(20));
    if (next == grpc::CompletionQueue::GOT_EVENT) ++done;
  }
  if (done < kCalls) {
    // Cancelling the calls still open makes their completions arrive, so the drain below can end.
    for (auto& c : calls) c->ctx.TryCancel();
  }
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  // The queue is drained until Next returns false, which must happen before the queue and the
  // calls are destroyed.
  while (cq.Next(&tag, &ok)) {
  }
  ASSERT_EQ(done, kCalls);
  int failed = 0;
  std::string first_failure;
  for (const auto& c : calls) {
    // An unknown serial's hardware is "P1.ax", so any other value counts as a failure.
    if (c->status.ok() && c->rep.value() == "P1.ax") continue;
    // Only the first failure's serial and message are kept for the report.
    if (failed++ == 0) first_failure = c->req.serial() + ": " + c->status.error_message();
  }
  EXPECT_EQ(failed, 0) << first_failure;
  EXPECT_GT(peak_threads, 0);
  // 32 threads at most is the bound on the simulator's threads.
  EXPECT_LE(peak_threads, 32);
  auto journal = sim.journal();
  ASSERT_EQ(journal.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(sim.calls("hardware").size(), static_cast<std::size_t>(kCalls));
  EXPECT_FALSE(journal[0].contains("delay_ms"));  // a fixed delay is not journalled
  for (const auto& j : journal) {
    // Each call was held at least 3000 ms, which is 3 × 10^9 ns, from start to end.
    ASSERT_GE(j["end_ns"].get<long long>() - j["start_ns"].get<long long>(), 3000LL * 1000 * 1000) << j;
  }
  // Firing them takes about a second (several under a sanitizer), so
  // thousands wait together; a thread per waiting call refused all but about 500.
  EXPECT_GT(sim.peak_concurrency(), 2000);
}

TEST(MediatorSimProgram, DelayDistributionMistakesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Usage errors exit with 2 and start with "mediator_sim: error: ". The form is
  // lognormal:MEDIAN_MS:SIGMA, with the median above 0 and at most 600000. Sigma must be a number
  // of 0 or more.
  const std::vector<Case> cases = {
      {{"--delay-dist", "normal:100:0.5"}, "--delay-dist: unknown distribution \"normal\""},
      {{"--delay-dist", ""}, "--delay-dist: unknown distribution \"\""},
      {{"--delay-dist", "lognormal"}, "--delay-dist must be lognormal:MEDIAN_MS:SIGMA, not \"lognormal\""},
      {{"--delay-dist", "lognormal:100"}, "--delay-dist must be lognormal:MEDIAN_MS:SIGMA"},
      {{"--delay-dist", "lognormal:100:0.5:1"}, "--delay-dist must be lognormal:MEDIAN_MS:SIGMA"},
      {{"--delay-dist", "lognormal:soon:0.5"}, "--delay-dist: the median \"soon\" is not a number of milliseconds"},
      {{"--delay-dist", "lognormal::0.5"}, "--delay-dist: the median \"\" is not a number"},
      {{"--delay-dist", "lognormal:inf:0.5"}, "--delay-dist: the median \"inf\" is not a number"},
      {{"--delay-dist", "lognormal:-100:0.5"},
       "--delay-dist: the median must be more than 0 and at most 600000 ms, not -100"},
      {{"--delay-dist", "lognormal:0:0.5"},
       "--delay-dist: the median must be more than 0 and at most 600000 ms, not 0"},
      {{"--delay-dist", "lognormal:600001:0.5"},
       "--delay-dist: the median must be more than 0 and at most 600000 ms, not 600001"},
      {{"--delay-dist", "lognormal:100:wide"}, "--delay-dist: sigma \"wide\" is not a number"},
      {{"--delay-dist", "lognormal:100:nan"}, "--delay-dist: sigma \"nan\" is not a number"},
      {{"--delay-dist", "lognormal:100:-0.5"}, "--delay-dist: sigma must be 0 or more, not -0.5"},
      {{"--delay-ms", "5", "--delay-dist", "lognormal:100:0.5"},
       "--delay-ms and --delay-dist cannot both be given: a fixed delay or a drawn one"},
      {{"--delay-ms", "0", "--delay-dist", "lognormal:100:0.5"}, "--delay-ms and --delay-dist cannot both be given"},
      {{"--seed", "3"}, "--seed goes with --delay-dist"},
      {{"--delay-dist", "lognormal:100:0.5", "--seed", "-1"},
       "--seed must be a whole number from 0 to 18446744073709551615, not \"-1\""},
      {{"--delay-dist", "lognormal:100:0.5", "--seed", "1.5"}, "--seed must be a whole number"},
      {{"--delay-dist", "lognormal:100:0.5", "--seed", "18446744073709551616"}, "--seed must be a whole number"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The trace shows the arguments as a JSON array.
    SCOPED_TRACE(json(c.args).dump());
    mt::ProcessOptions o;
    o.timeout = std::chrono::seconds(10);
    auto r = mt::run_process(mt::bin_path("mediator_sim"), args, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("mediator_sim: error: " + c.message), std::string::npos) << r.err;
  }
}

// Drawn delays follow the seed call by call, centre on the median asked
// for, and are waited out.
TEST(MediatorSimProgram, LognormalDelaysFollowTheSeed) {
  const std::vector<std::string> seven = {"--delay-dist", "lognormal:10:0.5", "--seed", "7"};
  // Each run starts its own simulator with no fixed delay plus args, and makes calls one at a
  // time. It returns the simulator so its journal can be read afterwards.
  auto run = [](const std::vector<std::string>& args, int calls) {
    auto sim = std::make_unique<mt::MediatorSim>(json::object(), 0, args);
    mediator::VantorMediatorAPI api(sim->address());
    for (int i = 0; i < calls; ++i) EXPECT_EQ(api.hardware("S" + std::to_string(i)), "P1.ax");
    return sim;
  };
  // 101 calls give an odd count, so sorted[50] is the median.
  auto first = run(seven, 101);
  auto again = run(seven, 101);
  // The same distribution with seed 8: its first 20 delays must differ from those of seed 7.
  auto other = run({"--delay-dist", "lognormal:10:0.5", "--seed", "8"}, 20);
  auto delays = drawn_delays(*first);
  ASSERT_EQ(delays.size(), 101u);
  EXPECT_EQ(drawn_delays(*again), delays);
  EXPECT_NE(drawn_delays(*other), std::vector<long long>(delays.begin(), delays.begin() + 20));
  auto sorted = delays;
  std::sort(sorted.begin(), sorted.end());
  // The median of the draws lies between 7 and 14 ms around the 10 ms asked for.
  EXPECT_GE(sorted[50], 7);
  EXPECT_LE(sorted[50], 14);
  EXPECT_LT(sorted.front(), sorted.back());  // spread, not one value
  for (const auto& j : first->journal()) {
    // Each call lasted at least its drawn delay, converted from milliseconds to nanoseconds.
    EXPECT_GE(j["end_ns"].get<long long>() - j["start_ns"].get<long long>(),
              j["delay_ms"].get<long long>() * 1000 * 1000)
        << j;
  }
  // The simulator's log names the distribution it was started with.
  EXPECT_NE(first->log().find("delay_dist=lognormal:10:0.5"), std::string::npos) << first->log();
}
