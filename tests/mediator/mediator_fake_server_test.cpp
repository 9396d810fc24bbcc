// The clients against an in-process gRPC server whose answers each test
// sets exactly: what the requests carry, bad answers, a server that never
// answers, and the CSV file of polyphase_series.
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "mediator/api_core.hpp"
#include "mediator/api_prepay.hpp"
#include "mediator/channel.hpp"
#include "support/process.hpp"
#include "vantor/codec/epoch.hpp"

using namespace meterops;
namespace fs = std::filesystem;
namespace mt = meterops::testing;
namespace v1 = meterops::mediator::v1;

namespace {

// A gRPC service whose replies are fields set by the test. Every handler records the request text
// and the call's deadline under mu, then returns the shared status through answer().
class FakeMediator final : public v1::Mediator::Service {
 public:
  std::mutex mu;
  // Sent back verbatim as the JsonReply of TariffsActiveRead.
  std::string tariffs_json = "{}";
  // When this is nullopt, Hardware leaves the reply value unset, so the client can tell an absent
  // model from an empty one.
  std::optional<std::string> hardware_text;
  v1::PolyphaseReply polyphase;
  // Returned by every handler after it fills the reply. A non-OK status makes gRPC send no reply
  // body.
  grpc::Status status = grpc::Status::OK;
  bool hang = false;  // answer only when the client gives up
  std::chrono::system_clock::time_point last_deadline;
  std::vector<std::string> seen;  // a text form of each request

  grpc::Status ThreePhaseRead(grpc::ServerContext* ctx, const v1::ThreePhaseRequest* req,
                              v1::ThreePhaseTotals* rep) override {
    record(ctx, req->ShortDebugString());
    rep->set_active_import(9.5);
    return answer(ctx);
  }
  grpc::Status ReadElement(grpc::ServerContext* ctx, const v1::ElementRequest* req, v1::ElementTotals* rep) override {
    record(ctx, req->ShortDebugString());
    // Element "b" answers 2 and anything else answers 1, which lets a test see which element was
    // sent.
    rep->set_import_active(req->element() == "b" ? 2 : 1);
    return answer(ctx);
  }
  grpc::Status Hardware(grpc::ServerContext* ctx, const v1::SerialRequest* req, v1::TextReply* rep) override {
    record(ctx, req->ShortDebugString());
    if (hardware_text) rep->set_value(*hardware_text);
    return answer(ctx);
  }
  grpc::Status TariffsActiveRead(grpc::ServerContext* ctx, const v1::SerialRequest* req, v1::JsonReply* rep) override {
    record(ctx, req->ShortDebugString());
    rep->set_json(tariffs_json);
    return answer(ctx);
  }
  // The reply is left empty, because the tests look only at the request.
  grpc::Status EventLog(grpc::ServerContext* ctx, const v1::EventLogRequest* req, v1::EventLogReply*) override {
    record(ctx, req->ShortDebugString());
    return answer(ctx);
  }
  grpc::Status PolyphaseSeries(grpc::ServerContext* ctx, const v1::PolyphaseRequest* req,
                               v1::PolyphaseReply* rep) override {
    record(ctx, req->ShortDebugString());
    *rep = polyphase;
    return answer(ctx);
  }

 private:
  // Stores the call's deadline next to the request text so EveryCallCarriesTheDeadline can compare
  // it with the one the client set.
  void record(grpc::ServerContext* ctx, std::string text) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(text));
    last_deadline = ctx->deadline();
  }
  grpc::Status answer(grpc::ServerContext* ctx) {
    if (hang) {
      // Polls for at most 500 × 10 ms, which is 5 s. It stops early once the client cancels or its
      // deadline passes, and then returns status anyway.
      for (int i = 0; i < 500 && !ctx->IsCancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  }
};

// Only TokenStatus is served. The test sets token_status under mu before each call.
class FakePrepay final : public v1::Prepay::Service {
 public:
  std::mutex mu;
  v1::TokenStatusReply token_status;
  std::vector<std::string> seen;

  grpc::Status TokenStatus(grpc::ServerContext*, const v1::TokenRequest* req, v1::TokenStatusReply* rep) override {
    // The lock also covers reading token_status, which the test writes under the same mutex.
    std::lock_guard lock(mu);
    seen.push_back(req->ShortDebugString());
    *rep = token_status;
    return grpc::Status::OK;
  }
};

// Runs both fake services in process on a loopback port. Member order matters: server_ is declared
// last, so it is destroyed first, while the services it calls into still exist.
class FakeServer {
 public:
  FakeServer() {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port. gRPC writes the chosen port into port_ once
    // BuildAndStart runs.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service);
    b.RegisterService(&prepay);
    server_ = b.BuildAndStart();
  }
  // Calls still running one second after Shutdown are cancelled, which includes a handler left
  // hanging.
  ~FakeServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  FakeMediator service;
  FakePrepay prepay;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Each row is (timestamp, one value per channel, status). Nothing checks that the values match the
// channels, so tests can build a malformed reply on purpose.
v1::PolyphaseReply polyphase_reply(std::vector<std::string> channels,
                                   std::vector<std::tuple<std::string, std::vector<double>, int>> rows) {
  v1::PolyphaseReply r;
  for (auto& c : channels) r.add_channels(c);
  for (auto& [t, values, status] : rows) {
    auto* iv = r.add_intervals();
    iv->set_timestamp(t);
    for (double v : values) iv->add_values(v);
    iv->set_status(status);
  }
  return r;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorted so the comparison does not depend on the order of directory iteration.
  std::sort(out.begin(), out.end());
  return out;
}

struct DeadlineGuard {
  explicit DeadlineGuard(std::chrono::milliseconds d) { mediator::set_deadline(d); }
  // Puts back 30 s when the scope ends, even when a failing ASSERT returns early.
  ~DeadlineGuard() { mediator::set_deadline(std::chrono::seconds(30)); }
};

}  // namespace

TEST(MediatorFakeServer, RequestsCarryTheirArguments) {
  FakeServer fake;
  mediator::VantorMediatorAPI api(fake.address());
  EXPECT_EQ(api.read_element_a("S1").import_active, 1);
  EXPECT_EQ(api.read_element_b("S1").import_active, 2);
  api.three_phase_read("S3");
  api.three_phase_read("S3", "P3.ax");
  api.event_log("S1", 9);
  mt::TempDir dir;
  // The CSV path and the status flag do not appear among the recorded requests below. Only fields
  // the server received are listed, and the unset end time is absent.
  api.polyphase_series("S3", {"2024-03-01", "2024-03-01T01:00:00Z", std::nullopt, dir.file("p.csv"), false});
  // The calls were synchronous, so seen is in call order, and the lock is taken only to read it.
  std::lock_guard lock(fake.service.mu);
  // ShortDebugString omits fields left unset, so the first three_phase_read shows only the serial
  // while the second also carries the hardware.
  EXPECT_EQ(fake.service.seen, (std::vector<std::string>{
                                   R"(serial: "S1" element: "a")",
                                   R"(serial: "S1" element: "b")",
                                   R"(serial: "S3")",
                                   R"(serial: "S3" hardware: "P3.ax")",
                                   R"(serial: "S1" log_idx: 9)",
                                   R"(serial: "S3" day: "2024-03-01" start_time: "2024-03-01T01:00:00Z")",
                               }));
}

TEST(MediatorFakeServer, PolyphaseCsvHasHeaderRowsAndStatusesOnlyWhenAsked) {
  FakeServer fake;
  fake.service.polyphase = polyphase_reply(
      {"l1", "odd,name"}, {{"2024-03-01T00:00:00+00:00", {1.5, 0.1}, 0}, {"2024-03-01T00:30:00+00:00", {-2, 1e-7}, 3}});
  mt::TempDir dir;
  mediator::VantorMediatorAPI api(fake.address());
  auto r = api.polyphase_series("S3", {"2024-03-01", std::nullopt, std::nullopt, dir.file("with.csv"), true});
  ASSERT_EQ(r.intervals.size(), 2u);
  EXPECT_EQ(r.channels, (std::vector<std::string>{"l1", "odd,name"}));
  EXPECT_EQ(r.intervals[1].status, 3);
  // The comma name is quoted. Numbers use the shortest form, so -2 is printed as "-2" and 1e-7 as
  // "1e-07".
  EXPECT_EQ(mt::read_file(dir.file("with.csv")),
            "timestamp,l1,\"odd,name\",status\n"
            "2024-03-01T00:00:00+00:00,1.5,0.1,0\n"
            "2024-03-01T00:30:00+00:00,-2,1e-07,3\n");
  // With the last field false, the status column is left out of both the header and the rows.
  api.polyphase_series("S3", {"2024-03-01", std::nullopt, std::nullopt, dir.file("without.csv"), false});
  EXPECT_EQ(mt::read_file(dir.file("without.csv")),
            "timestamp,l1,\"odd,name\"\n"
            "2024-03-01T00:00:00+00:00,1.5,0.1\n"
            "2024-03-01T00:30:00+00:00,-2,1e-07\n");
  // An empty day still gives a file with its header.
  fake.service.polyphase = polyphase_reply({"l1"}, {});
  EXPECT_TRUE(api.polyphase_series("S3", {"2024-03-02", {}, {}, dir.file("empty.csv"), false}).intervals.empty());
  EXPECT_EQ(mt::read_file(dir.file("empty.csv")), "timestamp,l1\n");
  std::lock_guard lock(fake.service.mu);
  // The request for a whole day carries no start_time or end_time fields.
  EXPECT_EQ(fake.service.seen[0], R"(serial: "S3" day: "2024-03-01")");
}

// Whatever stops the call, the CSV already at the target stays as it was
// and nothing else is left in the folder.
TEST(MediatorFakeServer, FailedPolyphaseCallLeavesTheTargetAsItWas) {
  struct Case {
    const char* name;
    std::function<void(FakeMediator&)> setup;
    std::string code;  // MediatorClientException code, or "" for another error kind
    // "sub" names a folder that the loop creates, so in that case the good answer cannot be
    // written to the target.
    std::string csv_name = "day.csv";
  };
  const std::vector<Case> cases = {
      {"injected status", [](FakeMediator& f) { f.status = grpc::Status(grpc::INTERNAL, "meter went away"); },
       "INTERNAL"},
      {"interval without every channel",
       [](FakeMediator& f) {
         // The second interval has one value for two channels, and the client reports this as
         // DATA_LOSS.
         f.polyphase = polyphase_reply(
             {"l1", "l2"}, {{"2024-03-01T00:00:00+00:00", {1, 2}, 0}, {"2024-03-01T00:30:00+00:00", {1}, 0}});
       },
       "DATA_LOSS"},
      {"no answer in time", [](FakeMediator& f) { f.hang = true; }, "DEADLINE_EXCEEDED"},
      {"target is a folder",
       [](FakeMediator& f) {
         f.polyphase = polyphase_reply({"l1"}, {{"2024-03-01T00:00:00+00:00", {1}, 0}});
       },
       "", "sub"},
  };
  // The 300 ms deadline ends the hang case quickly, because the fake's polling stops once the call
  // is cancelled.
  DeadlineGuard deadline(std::chrono::milliseconds(300));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and folder for each case, so no state carries over between cases.
    FakeServer fake;
    c.setup(fake.service);
    mt::TempDir dir;
    // The earlier file and the folder are made before the call, so the checks below can show both
    // were left as they were.
    mt::write_file(dir.file("day.csv"), "earlier export\n");
    fs::create_directory(dir.file("sub"));
    mediator::VantorMediatorAPI api(fake.address());
    mediator::PolyphaseSeriesRequest req{"2024-03-01", std::nullopt, std::nullopt, dir.file(c.csv_name), true};
    if (c.code.empty()) {
      // In the folder-target case, the failure is local rather than a status code, so only the
      // error kind is checked.
      EXPECT_THROW(api.polyphase_series("S3", req), util::GeneralError);
    } else {
      try {
        api.polyphase_series("S3", req);
        ADD_FAILURE() << "no error";
      } catch (const mediator::MediatorClientException& e) {
        EXPECT_EQ(e.code_str(), c.code);
        EXPECT_NE(std::string(e.what()).find("polyphase_series for meter S3"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(mt::read_file(dir.file("day.csv")), "earlier export\n");
    // No other file is left in the folder after the failure.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"day.csv", "sub"}));
  }
}

TEST(MediatorFakeServer, CsvPathsThatCannotWorkAreRefused) {
  FakeServer fake;
  fake.service.polyphase = polyphase_reply({"l1"}, {{"2024-03-01T00:00:00+00:00", {1}, 0}});
  mt::TempDir dir;
  mediator::VantorMediatorAPI api(fake.address());
  // No file name: refused before the mediator is asked.
  EXPECT_THROW(api.polyphase_series("S3", {"2024-03-01", {}, {}, "", false}), util::ValueError);
  // A path ending in "/" names a folder, not a file, so it is refused just as an empty path is.
  EXPECT_THROW(api.polyphase_series("S3", {"2024-03-01", {}, {}, dir.path() + "/", false}), util::ValueError);
  {
    std::lock_guard lock(fake.service.mu);
    // Both refusals happened before any request was sent.
    EXPECT_TRUE(fake.service.seen.empty());
  }
  // A folder that does not exist: a clear error naming the file, nothing made.
  try {
    api.polyphase_series("S3", {"2024-03-01", {}, {}, dir.file("missing/day.csv"), false});
    ADD_FAILURE() << "no error";
  } catch (const util::GeneralError& e) {
    EXPECT_NE(std::string(e.what()).find(dir.file("missing/day.csv")), std::string::npos) << e.what();
  }
  // Neither the missing folder nor the file was created.
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(MediatorFakeServer, BadAnswersAreClearErrors) {
  FakeServer fake;
  mediator::VantorMediatorAPI api(fake.address());
  fake.service.tariffs_json = R"({"rate": 0.25, "bands": [1, 2]})";
  EXPECT_EQ(api.tariffs_active_read("S1").dump(), R"({"rate":0.25,"bands":[1,2]})");  // order kept
  // Not JSON, and JSON nested so deep that writing it would exhaust a stack.
  struct Bad {
    std::string json;
    std::string says;
  };
  const Bad bad[] = {
      {"[1, 2", "the answer is not JSON"},
      {std::string(200000, '[') + std::string(200000, ']'), "the answer is nested deeper than 100 levels"}};
  for (const auto& b : bad) {
    fake.service.tariffs_json = b.json;
    try {
      api.tariffs_active_read("S1");
      ADD_FAILURE() << "no error for " << b.says;
    } catch (const mediator::MediatorClientException& e) {
      EXPECT_EQ(e.code_str(), "DATA_LOSS");
      // The message has the form "<operation> for meter <serial>: <reason>".
      EXPECT_NE(std::string(e.what()).find("tariffs_active_read for meter S1: " + b.says), std::string::npos)
          << e.what();
    }
  }
  fake.service.tariffs_json = std::string(100, '[') + std::string(100, ']');  // deep, but within the limit
  // 100 levels is exactly the limit and is accepted, and its compact form is 200 characters.
  EXPECT_EQ(api.tariffs_active_read("S1").dump().size(), 200u);
  // No model code and an empty one are told apart.
  EXPECT_EQ(api.hardware("S1"), std::nullopt);
  fake.service.hardware_text = "";
  EXPECT_EQ(api.hardware("S1"), std::optional<std::string>(""));
  // Event-log indexes outside 0..9 never reach the mediator.
  for (int idx : {-1, 10, 1000}) EXPECT_THROW(api.event_log("S1", idx), util::ValueError) << idx;
  std::lock_guard lock(fake.service.mu);
  // Six requests arrived: four tariffs reads (good, not JSON, too deep, 100 levels) and two
  // hardware reads. None of the event_log calls arrived.
  EXPECT_EQ(fake.service.seen.size(), 6u);
}

TEST(MediatorFakeServer, EveryCallCarriesTheDeadline) {
  FakeServer fake;
  mediator::VantorMediatorAPI api(fake.address());
  {
    DeadlineGuard deadline(std::chrono::seconds(5));
    auto before = std::chrono::system_clock::now();
    api.hardware("S1");
    std::lock_guard lock(fake.service.mu);
    // The server sees the deadline the client set: five seconds after the call, with one second of
    // slack each way.
    EXPECT_GT(fake.service.last_deadline, before + std::chrono::seconds(4));
    EXPECT_LE(fake.service.last_deadline, before + std::chrono::seconds(6));
  }
  // From here, every answer waits until the client gives up.
  fake.service.hang = true;
  DeadlineGuard deadline(std::chrono::milliseconds(200));
  try {
    api.hardware("SLOW1");
    ADD_FAILURE() << "no error";
  } catch (const mediator::MediatorClientException& e) {
    EXPECT_EQ(e.code_str(), "DEADLINE_EXCEEDED");
    EXPECT_NE(std::string(e.what()).find("hardware for meter SLOW1"), std::string::npos) << e.what();
  }
}

// token_status reads the meter's answer strictly: an answer that says
// neither accepted nor not accepted is no answer (taking it as "not
// accepted" would invite a second push).
TEST(MediatorFakeServer, TokenStatusAnswers) {
  FakeServer fake;
  mediator::VantorPrepayAPI api(fake.address());
  using State = v1::TokenStatusReply;
  // state is an int so that a number outside the enum, 7, can be sent.
  struct Case {
    const char* what;
    int state;
    std::optional<std::string> accepted_at;
    std::string expect;  // "accepted", "accepted at", "not accepted", or a failure's code
    // The expected accepted time after the client converts it to UTC and it is printed with
    // microseconds.
    std::string at_iso = "";
  };
  const std::vector<Case> cases = {
      {"accepted, with its time", State::ACCEPTED, "2024-03-01T10:00:00.5Z", "accepted at",
       "2024-03-01T10:00:00.500000+00:00"},
      {"accepted, time with an offset", State::ACCEPTED, "2024-03-01T12:00:00+02:00", "accepted at",
       "2024-03-01T10:00:00+00:00"},
      {"accepted, no time kept", State::ACCEPTED, std::nullopt, "accepted"},
      {"not accepted", State::NOT_ACCEPTED, std::nullopt, "not accepted"},
      {"no state", State::STATE_UNSPECIFIED, std::nullopt, "DATA_LOSS"},
      {"a state this client does not know", 7, std::nullopt, "DATA_LOSS"},
      {"a time that is not ISO 8601", State::ACCEPTED, "yesterday", "DATA_LOSS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(fake.prepay.mu);
      // Cleared first so that accepted_at from the previous case does not carry over.
      fake.prepay.token_status.Clear();
      fake.prepay.token_status.set_state(static_cast<State::State>(c.state));
      if (c.accepted_at) fake.prepay.token_status.set_accepted_at(*c.accepted_at);
    }
    try {
      auto s = api.token_status("S1", "tok-fake-1");
      // The result is mapped to one of the three expected words.
      std::string got = !s.accepted ? "not accepted" : s.accepted_at ? "accepted at" : "accepted";
      EXPECT_EQ(got, c.expect);
      if (s.accepted_at) {
        // Floored to microseconds before formatting, so the printed time has at most six fraction
        // digits.
        EXPECT_EQ(vantor::codec::format_iso_utc(std::chrono::floor<std::chrono::microseconds>(*s.accepted_at)),
                  c.at_iso);
      }
      // A result that is not accepted never carries an accepted time.
      EXPECT_FALSE(!s.accepted && s.accepted_at.has_value());
    } catch (const mediator::MediatorClientException& e) {
      EXPECT_EQ(e.code_str(), c.expect) << e.what();
      EXPECT_NE(std::string(e.what()).find("token_status for meter S1"), std::string::npos) << e.what();
      // The token value must not appear in the error message.
      EXPECT_EQ(std::string(e.what()).find("tok-fake-1"), std::string::npos) << e.what();
    }
  }
  std::lock_guard lock(fake.prepay.mu);
  // Every case sent exactly one request, including those that ended in DATA_LOSS.
  ASSERT_EQ(fake.prepay.seen.size(), cases.size());
  EXPECT_EQ(fake.prepay.seen[0], R"(serial: "S1" token: "tok-fake-1")");
}
