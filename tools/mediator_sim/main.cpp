// mediator_sim: a mediator service over gRPC that answers from a simulated
// fleet, for tests, the demo and benchmarks.
//
//   mediator_sim --listen 127.0.0.1:0 [--fleet FILE]
//                [--delay-ms N | --delay-dist lognormal:MEDIAN_MS:SIGMA [--seed N]]
//                [--port-file PATH] [--journal PATH]
//                [--tls-cert PEM --tls-key PEM [--tls-client-ca PEM]]
//                [--unimplemented TokenStatus]
//
// Meters not in the fleet file answer with values derived from their serial.
// A meter's faults: "fail" (a status instead of the work), "drop_answer" (the
// work, then a status instead of its answer) and "deliver_late" (a status
// after answer_ms, the work after deliver_ms: a push that reaches the meter
// after its caller gave up).
// A journal, when asked for, gets one JSON line per call, naming the caller's
// connection as "peer"; a journal left by an earlier run is read back first,
// so its meters still hold the tokens they took. TLS also comes from
// MEDIATOR_SERVER_CERT / MEDIATOR_SERVER_KEY (+ MEDIATOR_CA_CERT for client
// certificates) when no --tls option is given.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "delays.hpp"
#include "fleet_file.hpp"
#include "sim_journal.hpp"
#include "mediator/channel.hpp"
#include "mediator/proto/mediator.grpc.pb.h"
#include "util/files.hpp"
#include "util/logging.hpp"
#include "util/program.hpp"
#include "util/settings.hpp"
#include "vantor/codec/epoch.hpp"

namespace v1 = meterops::mediator::v1;
using Json = nlohmann::json;
using meterops::util::Logger;

using namespace meterops::sim;

namespace {

METEROPS_MODULE_LOGGER("tools.mediator_sim")

// The simulated fleet: configured meters, defaults for the rest, and the
// state that writes change.
//
// Each call is a callback reactor whose delay runs on a grpc::Alarm rather
// than a sleeping thread: an armed alarm is an entry in gRPC's timer heap,
// and the work after it runs on gRPC's own few threads (their number
// follows the cores, never the calls). So 10,000 calls and more wait at
// once, as a fleet answering in about a second per call needs; a thread per
// waiting call ran out at a few hundred ("Server Threadpool Exhausted").
class Fleet {
 public:
  // `meters` has passed check_fleet; `accepted` holds the tokens the meters
  // took before (read back from the journal).
  Fleet(Json meters, Delays& delays, std::ostream* journal, AcceptedTokens accepted = {})
      : meters_(std::move(meters)), delays_(delays), journal_(journal), accepted_(std::move(accepted)) {}

  const Json& meter(const std::string& serial) const {
    static const Json empty = Json::object();
    auto it = meters_.find(serial);
    return it == meters_.end() ? empty : *it;
  }

  // Starts one call: delay, injected failure, the work, journal line, a
  // dropped answer, log line. `fn(meter)` does the work and fills the
  // answer; `fn(meter, args)` may also add fields to the journal line. `fn`
  // runs once the delay is over, on whichever thread ends it: it holds what
  // it uses by value (the request and answer live until the call is done).
  template <class Fn>
  grpc::ServerUnaryReactor* handle(grpc::CallbackServerContext* ctx, const char* op, const std::string& serial,
                                   Json args, Fn fn) {
    return start(ctx, op, serial, std::move(args), [this, fn = std::move(fn)](Call& call, Json& args) {
      grpc::Status status = call.failure;
      if (status.ok()) {
        if constexpr (std::is_invocable_v<const Fn&, const Json&, Json&>) {
          status = answer_of(call, fn(call.meter, args));
        } else {
          status = answer_of(call, fn(call.meter));
        }
      }
      write_journal(journal_line(call, status, args));
      return status;
    });
  }

  // TokenPush: a meter takes a token once. The token goes into the meter
  // after the delay, just before the answer, and its journal line
  // ("accepted": true) is flushed before the answer leaves: a simulator
  // stopped at any moment has answered for no token its journal lacks.
  grpc::ServerUnaryReactor* token_push(grpc::CallbackServerContext* ctx, const std::string& serial,
                                       const std::string& token) {
    Json args = {{"token", token}, {"accepted", false}};
    return start(ctx, "token_push", serial, std::move(args), [this, token](Call& call, Json& args) {
      grpc::Status status = call.failure;
      // The journal line under the state lock too: a status asked meanwhile
      // never reports a token the journal does not hold yet.
      std::lock_guard lock(state_mu_);
      if (status.ok()) {
        auto& held = accepted_[call.serial];
        if (held.count(token)) {
          status = grpc::Status(grpc::ALREADY_EXISTS, "token already used");
        } else {
          auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
          std::string at = meterops::vantor::codec::format_iso_utc(now);
          held.emplace(token, at);
          args["accepted"] = true;
          args["accepted_at"] = at;
          status = answer_of(call, grpc::Status::OK);
        }
      }
      write_journal(journal_line(call, status, args));
      return status;
    });
  }

  // The acceptance time of a token the meter holds ("" when not kept);
  // none when it does not hold it.
  std::optional<std::string> token_state(const std::string& serial, const std::string& token) {
    std::lock_guard lock(state_mu_);
    auto it = accepted_.find(serial);
    if (it == accepted_.end()) return std::nullopt;
    auto t = it->second.find(token);
    if (t == it->second.end()) return std::nullopt;
    return t->second;
  }

  // A configured reading, or a deterministic one derived from the serial.
  double number(const Json& m, const char* group, const char* key, std::uint64_t salt, const std::string& serial,
                double scale = 10.0) const {
    if (m.contains(group) && m[group].contains(key) && m[group][key].is_number()) return m[group][key].get<double>();
    return static_cast<double>((serial_hash(serial) ^ salt) % 1000000) / scale;
  }

  bool prepay_enabled(const std::string& serial) {
    std::lock_guard lock(state_mu_);
    auto it = prepay_.find(serial);
    if (it != prepay_.end()) return it->second;
    const Json& m = meter(serial);
    if (m.contains("prepay_enabled") && m["prepay_enabled"].is_boolean()) return m["prepay_enabled"].get<bool>();
    return serial_hash(serial) % 2 == 0;
  }
  void set_prepay(const std::string& serial, bool on) {
    std::lock_guard lock(state_mu_);
    prepay_[serial] = on;
  }

  std::vector<Json> events(const std::string& serial) const {
    const Json& m = meter(serial);
    std::vector<Json> out;
    if (m.contains("events") && m["events"].is_array()) {
      for (const auto& e : m["events"]) out.push_back(e);
      return out;
    }
    std::uint64_t h = serial_hash(serial);
    std::uint32_t newest = 789000000u + static_cast<std::uint32_t>(h % 100000);
    for (int i = 0; i < 3; ++i) {
      out.push_back({{"timestamp", newest - static_cast<std::uint32_t>(i) * 3600},
                     {"event_id", 1 + (h >> i) % 20},
                     {"event_set", 1}});
    }
    return out;
  }

  // Waits until every call started has been answered and gRPC is done with
  // it: their alarms reach into the fleet.
  void wait_idle() {
    std::unique_lock lock(calls_mu_);
    calls_idle_.wait(lock, [&] { return calls_in_flight_ == 0; });
  }

 private:
  struct Call {
    const char* op;
    std::string serial;
    const Json& meter;
    std::string peer;
    std::chrono::steady_clock::time_point start;
    std::chrono::milliseconds delay;                 // the whole wait before the work
    std::optional<std::chrono::milliseconds> drawn;  // its part drawn from --delay-dist
    grpc::Status failure;                            // injected: the work is not done
    const Json* drop;                                // the meter's drop_answer rule for this call
    const Json* late;                                // the meter's deliver_late rule for this call
    bool dropped = false;                            // the work was done and its answer dropped
  };

  // The call's work, its journal line included; returns what the caller is told.
  using Work = std::function<grpc::Status(Call&, Json& args)>;

  // One call in progress; it deletes itself once gRPC is done with it.
  class PendingCall final : public grpc::ServerUnaryReactor {
   public:
    PendingCall(Fleet& fleet, Call call, Json args, Work work)
        : fleet_(fleet), call_(std::move(call)), args_(std::move(args)), work_(std::move(work)) {}

    // Without a delay the work runs at once, on the handler's thread.
    void start() {
      if (call_.delay.count() <= 0) return run();
      wait_.Set(after(call_.delay), [this](bool) { run(); });
    }
    // A caller that gave up, or a server stopping, changes nothing: the
    // meter still does the work once the delay is over and its answer goes
    // nowhere, as when a thread slept through the delay.
    void OnCancel() override {}
    void OnDone() override { release(); }

   private:
    static gpr_timespec after(std::chrono::milliseconds wait) {
      return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(wait.count(), GPR_TIMESPAN));
    }
    // The call is gone once gRPC is done with it and, with deliver_late,
    // once its work is done too.
    void release() {
      if (--holds_ > 0) return;
      Fleet& fleet = fleet_;
      delete this;
      fleet.call_done();
    }

    // The injected failure, the work and its journal line, then a dropped
    // answer's wait (on an alarm of its own: the first one is still running
    // this callback).
    void run() {
      fleet_.fail_as_told(call_);
      if (call_.late && call_.failure.ok()) return run_late();
      status_ = work_(call_, args_);
      int late = call_.dropped ? call_.drop->value("delay_ms", 0) : 0;
      if (late > 0) {
        late_.emplace();
        late_->Set(after(std::chrono::milliseconds(late)), [this](bool) { finish(); });
        return;
      }
      finish();
    }
    void finish() {
      fleet_.end(call_, status_, args_);
      Finish(status_);  // the last touch: the call may be deleted from here on
    }

    // deliver_late: the answer (the rule's status) and the work each on a
    // timer of its own, as a mediator that carries on after answering. The
    // answer's log line shows the arguments as the call brought them.
    void run_late() {
      const Json& rule = *call_.late;
      auto answer = grpc::Status(kStatusCodes.at(rule["status"].get<std::string>()),
                                 std::string("answer of ") + call_.op + " sent before its work was done");
      Json asked = args_;
      ++holds_;
      late_.emplace();
      deliver_.emplace();
      deliver_->Set(after(std::chrono::milliseconds(rule["deliver_ms"].get<int>())), [this](bool) {
        work_(call_, args_);
        release();
      });
      late_->Set(after(std::chrono::milliseconds(rule.value("answer_ms", 0))),
                 [this, answer, asked = std::move(asked)](bool) {
                   Fleet::end(call_, answer, asked);
                   Finish(answer);
                 });
    }

    Fleet& fleet_;
    Call call_;
    Json args_;
    Work work_;
    grpc::Status status_;
    grpc::Alarm wait_;
    std::optional<grpc::Alarm> late_;
    std::optional<grpc::Alarm> deliver_;
    std::atomic<int> holds_{1};  // gRPC's, and a late work's
  };

  // The meter's "fail" or "drop_answer" rule when it applies to `op`.
  static const Json* rule(const Json& m, const char* name, const char* op) {
    if (!m.contains(name)) return nullptr;
    const Json& r = m[name];
    std::string rop = r.value("operation", "*");
    return rop == "*" || rop == op ? &r : nullptr;
  }

  // A call taken: its delay (the fleet's, drawn or fixed, plus the meter's
  // own) starts now.
  grpc::ServerUnaryReactor* start(grpc::CallbackServerContext* ctx, const char* op, const std::string& serial,
                                  Json args, Work work) {
    const Json& m = meter(serial);
    auto base = delays_.next();
    Call call{op,
              serial,
              m,
              ctx->peer(),
              std::chrono::steady_clock::now(),
              base + std::chrono::milliseconds(m.value("delay_ms", 0)),
              delays_.drawn() ? std::optional(base) : std::nullopt,
              grpc::Status::OK,
              rule(m, "drop_answer", op),
              rule(m, "deliver_late", op)};
    {
      std::lock_guard lock(calls_mu_);
      ++calls_in_flight_;
    }
    auto* pending = new PendingCall(*this, std::move(call), std::move(args), std::move(work));
    pending->start();
    return pending;
  }

  void call_done() {
    std::lock_guard lock(calls_mu_);
    if (--calls_in_flight_ == 0) calls_idle_.notify_all();
  }

  // The injected failure, if any, once the delay is over; with "times", only
  // for the meter's first calls the rule applies to.
  void fail_as_told(Call& call) {
    if (const Json* f = rule(call.meter, "fail", call.op)) {
      if (f->contains("times")) {
        std::lock_guard lock(state_mu_);
        if (++failed_[call.serial] > (*f)["times"].get<long long>()) return;
      }
      // message_hex: the status message's raw bytes, which need not be UTF-8.
      std::string message = std::string("injected failure of ") + call.op;
      if (f->contains("message_hex")) message = from_hex((*f)["message_hex"].get<std::string>());
      call.failure = grpc::Status(kStatusCodes.at((*f)["status"].get<std::string>()), message);
    }
  }

  // What the caller is told once the work succeeded: the answer, or the
  // deliver_late or drop_answer status in its place.
  static grpc::Status answer_of(Call& call, grpc::Status done) {
    const Json* instead = call.late ? call.late : call.drop;
    if (!done.ok() || !instead) return done;
    call.dropped = true;
    return grpc::Status(kStatusCodes.at((*instead)["status"].get<std::string>()),
                        std::string("answer of ") + call.op + " dropped");
  }

  static Json journal_line(const Call& call, const grpc::Status& status, const Json& args) {
    auto end = std::chrono::steady_clock::now();
    Json line = {
        {"op", call.op},
        {"serial", call.serial},
        {"start_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(call.start.time_since_epoch()).count()},
        {"end_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count()},
        {"ok", status.ok()},
        {"peer", call.peer}};
    if (!status.ok()) line["status"] = meterops::mediator::status_code_name(status.error_code());
    if (call.dropped) line["answer_dropped"] = true;
    if (call.drawn) line["delay_ms"] = call.drawn->count();
    for (auto it = args.begin(); it != args.end(); ++it) line[it.key()] = it.value();
    return line;
  }

  void write_journal(const Json& line) {
    if (!journal_) return;
    std::lock_guard lock(journal_mu_);
    *journal_ << line.dump() << "\n";
    journal_->flush();
  }

  // The log line, once the answer (or a dropped answer's wait) is due.
  static void end(const Call& call, const grpc::Status& status, const Json& args) {
    // Tokens are credit: they stay out of the log (the journal is a test file).
    meterops::util::Fields fields = {{"op", call.op}, {"serial", call.serial}};
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (it.key() != "token" && it.key() != "accepted_at") fields[it.key()] = it.value();
    }
    fields["status"] = status.ok() ? "OK" : meterops::mediator::status_code_name(status.error_code());
    logger().info("call", fields);
  }

  Json meters_;
  Delays& delays_;
  std::ostream* journal_;
  std::mutex journal_mu_;
  std::mutex state_mu_;  // taken before journal_mu_, never after
  std::map<std::string, bool> prepay_;
  std::map<std::string, long long> failed_;  // calls a "fail" rule with "times" took, by serial
  AcceptedTokens accepted_;
  std::mutex calls_mu_;
  std::condition_variable calls_idle_;
  std::size_t calls_in_flight_ = 0;
};

class MediatorService final : public v1::Mediator::CallbackService {
 public:
  explicit MediatorService(Fleet& fleet) : fleet_(fleet) {}

  grpc::ServerUnaryReactor* ReadElement(grpc::CallbackServerContext* ctx, const v1::ElementRequest* req,
                                        v1::ElementTotals* rep) override {
    bool b = req->element() == "b";
    const char* op = b ? "read_element_b" : "read_element_a";
    const char* group = b ? "element_b" : "element_a";
    return fleet_.handle(ctx, op, req->serial(), Json::object(), [this, req, rep, b, group](const Json& m) {
      rep->set_import_active(fleet_.number(m, group, "import_active", b ? 11 : 1, req->serial()));
      rep->set_export_active(fleet_.number(m, group, "export_active", b ? 12 : 2, req->serial(), 100.0));
      return grpc::Status::OK;
    });
  }
  grpc::ServerUnaryReactor* ThreePhaseRead(grpc::CallbackServerContext* ctx, const v1::ThreePhaseRequest* req,
                                           v1::ThreePhaseTotals* rep) override {
    return fleet_.handle(ctx, "three_phase_read", req->serial(), Json::object(), [this, req, rep](const Json& m) {
      rep->set_active_import(fleet_.number(m, "three_phase", "active_import", 21, req->serial()));
      rep->set_active_export(fleet_.number(m, "three_phase", "active_export", 22, req->serial(), 100.0));
      return grpc::Status::OK;
    });
  }
  grpc::ServerUnaryReactor* Hardware(grpc::CallbackServerContext* ctx, const v1::SerialRequest* req,
                                     v1::TextReply* rep) override {
    return fleet_.handle(ctx, "hardware", req->serial(), Json::object(), [rep](const Json& m) {
      if (!m.contains("hardware")) {
        rep->set_value("P1.ax");
      } else if (m["hardware"].is_string()) {
        rep->set_value(m["hardware"].get<std::string>());
      }
      return grpc::Status::OK;
    });
  }
  grpc::ServerUnaryReactor* FirmwareVersion(grpc::CallbackServerContext* ctx, const v1::SerialRequest* req,
                                            v1::TextReply* rep) override {
    return fleet_.handle(ctx, "firmware_version", req->serial(), Json::object(), [req, rep](const Json& m) {
      if (!m.contains("firmware_version")) {
        rep->set_value(fmt::format("1.{}.{}", serial_hash(req->serial()) % 10, serial_hash(req->serial()) % 7));
      } else if (m["firmware_version"].is_string()) {
        rep->set_value(m["firmware_version"].get<std::string>());
      }
      return grpc::Status::OK;
    });
  }
  grpc::ServerUnaryReactor* PrepayEnabled(grpc::CallbackServerContext* ctx, const v1::SerialRequest* req,
                                          v1::FlagReply* rep) override {
    return fleet_.handle(ctx, "prepay_enabled", req->serial(), Json::object(), [this, req, rep](const Json&) {
      rep->set_enabled(fleet_.prepay_enabled(req->serial()));
      return grpc::Status::OK;
    });
  }
  grpc::ServerUnaryReactor* TariffsActiveRead(grpc::CallbackServerContext* ctx, const v1::SerialRequest* req,
                                              v1::JsonReply* rep) override {
    return fleet_.handle(ctx, "tariffs_active_read", req->serial(), Json::object(), [rep](const Json& m) {
      Json t = m.contains("tariffs_active") ? m["tariffs_active"]
                                            : Json{{"unit_rate", 0.25}, {"standing_charge", 0.45}, {"tariff_id", 1}};
      rep->set_json(t.dump());
      return grpc::Status::OK;
    });
  }
  grpc::ServerUnaryReactor* EventLog(grpc::CallbackServerContext* ctx, const v1::EventLogRequest* req,
                                     v1::EventLogReply* rep) override {
    return fleet_.handle(ctx, "event_log", req->serial(), {{"log_idx", req->log_idx()}}, [this, req, rep](const Json&) {
      if (req->log_idx() < 0 || req->log_idx() > 9) return grpc::Status(grpc::INVALID_ARGUMENT, "log_idx outside 0-9");
      auto events = fleet_.events(req->serial());
      std::size_t first = static_cast<std::size_t>(req->log_idx()) * 10;
      for (std::size_t i = first; i < events.size() && i < first + 10; ++i) {
        const auto& e = events[i];
        auto* out = rep->add_events();
        out->set_timestamp(e["timestamp"].get<std::uint32_t>());
        out->set_event_id(e.value("event_id", 0));
        out->set_event_set(e.value("event_set", 0));
      }
      return grpc::Status::OK;
    });
  }
  grpc::ServerUnaryReactor* ClockTimeWrite(grpc::CallbackServerContext* ctx, const v1::SerialRequest* req,
                                           v1::Empty*) override {
    return fleet_.handle(ctx, "clock_time_write", req->serial(), Json::object(),
                         [](const Json&) { return grpc::Status::OK; });
  }
  grpc::ServerUnaryReactor* PolyphaseSeries(grpc::CallbackServerContext* ctx, const v1::PolyphaseRequest* req,
                                            v1::PolyphaseReply* rep) override {
    Json args = {{"day", req->day()}};
    if (req->has_start_time()) args["start_time"] = req->start_time();
    if (req->has_end_time()) args["end_time"] = req->end_time();
    return fleet_.handle(ctx, "polyphase_series", req->serial(), args, [req, rep](const Json& m) {
      namespace codec = meterops::vantor::codec;
      codec::DateTime start, from, to;
      try {
        start = codec::parse_iso(req->day().size() == 10 ? req->day() + "T00:00:00Z" : req->day());
        start = std::chrono::floor<std::chrono::days>(start);
        from = req->has_start_time() ? codec::parse_iso(req->start_time()) : start;
        to = req->has_end_time() ? codec::parse_iso(req->end_time()) : start + std::chrono::days(1);
      } catch (const std::exception& e) {
        return grpc::Status(grpc::INVALID_ARGUMENT,
                            std::string("day, start_time and end_time must be ISO 8601: ") + e.what());
      }
      int count = m.value("polyphase_intervals", 48);
      for (const char* c : {"active_import_l1", "active_import_l2", "active_import_l3"}) rep->add_channels(c);
      std::uint64_t h = serial_hash(req->serial() + req->day());
      for (int i = 0; i < count; ++i) {
        auto t = start + std::chrono::minutes(30 * i);
        if (t < from || t >= to) continue;
        auto* iv = rep->add_intervals();
        iv->set_timestamp(codec::format_iso_utc(t));
        for (int c = 0; c < 3; ++c)
          iv->add_values(static_cast<double>((h >> c) % 1000 + static_cast<std::uint64_t>(i)) / 10.0);
        iv->set_status(i % 7 == 6 ? 1 : 0);
      }
      return grpc::Status::OK;
    });
  }

 private:
  Fleet& fleet_;
};

class PrepayService final : public v1::Prepay::CallbackService {
 public:
  // `token_status`: false answers TokenStatus UNIMPLEMENTED, as a mediator
  // built without it.
  PrepayService(Fleet& fleet, bool token_status) : fleet_(fleet), token_status_(token_status) {}
  grpc::ServerUnaryReactor* PrepayEnabledWrite(grpc::CallbackServerContext* ctx, const v1::PrepayWriteRequest* req,
                                               v1::Empty*) override {
    return fleet_.handle(ctx, "prepay_enabled_write", req->serial(), {{"enabled", req->enabled()}},
                         [this, req](const Json&) {
                           fleet_.set_prepay(req->serial(), req->enabled());
                           return grpc::Status::OK;
                         });
  }
  grpc::ServerUnaryReactor* PrepayBalance(grpc::CallbackServerContext* ctx, const v1::SerialRequest* req,
                                          v1::BalanceReply* rep) override {
    return fleet_.handle(ctx, "prepay_balance", req->serial(), Json::object(), [req, rep](const Json& m) {
      rep->set_balance(m.contains("balance") && m["balance"].is_number()
                           ? m["balance"].get<double>()
                           : static_cast<double>(serial_hash(req->serial()) % 5000) / 100.0);
      return grpc::Status::OK;
    });
  }
  grpc::ServerUnaryReactor* TokenPush(grpc::CallbackServerContext* ctx, const v1::TokenRequest* req,
                                      v1::Empty*) override {
    // The journal keeps the token so tests can check what reached the meter;
    // the log line leaves it out.
    return fleet_.token_push(ctx, req->serial(), req->token());
  }
  grpc::ServerUnaryReactor* TokenStatus(grpc::CallbackServerContext* ctx, const v1::TokenRequest* req,
                                        v1::TokenStatusReply* rep) override {
    if (!token_status_) {
      auto* reactor = ctx->DefaultReactor();
      reactor->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return reactor;
    }
    return fleet_.handle(ctx, "token_status", req->serial(), {{"token", req->token()}},
                         [this, req, rep](const Json&, Json& args) {
                           auto at = fleet_.token_state(req->serial(), req->token());
                           rep->set_state(at ? v1::TokenStatusReply::ACCEPTED : v1::TokenStatusReply::NOT_ACCEPTED);
                           if (at && !at->empty()) rep->set_accepted_at(*at);
                           args["answer"] = at ? "ACCEPTED" : "NOT_ACCEPTED";
                           return grpc::Status::OK;
                         });
  }

 private:
  Fleet& fleet_;
  bool token_status_;
};

std::string read_file(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw meterops::util::ValueError(std::string("cannot read ") + what + " " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tokens an earlier run's meters took, from the journal it left (none
// when there is no journal yet). A last line torn by a killed simulator is
// ended, so the lines appended after it stay whole.
AcceptedTokens read_back(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  if (text.empty()) return {};
  std::istringstream lines(text);
  JournalReadBack back = read_journal(lines);
  if (!back.skipped.empty()) {
    // Line numbers only: a line may hold a token.
    logger().warning("journal lines skipped", {{"journal", path}, {"lines", back.skipped}});
  }
  std::size_t tokens = 0;
  for (const auto& [serial, held] : back.accepted) tokens += held.size();
  logger().info("journal read back", {{"journal", path}, {"lines", back.lines}, {"accepted_tokens", tokens}});
  if (text.back() != '\n') {
    std::ofstream end(path, std::ios::app);
    end << "\n";
    if (!end.flush()) throw meterops::util::ValueError("cannot write journal " + path);
  }
  return std::move(back.accepted);
}

struct TlsOptions {
  std::string cert, key, client_ca;
};

// TLS from the options, else from MEDIATOR_SERVER_CERT / MEDIATOR_SERVER_KEY
// (with MEDIATOR_CA_CERT requiring client certificates, as a mediator
// container runs); plaintext when neither names a certificate.
std::shared_ptr<grpc::ServerCredentials> server_credentials(const TlsOptions& o) {
  using meterops::mediator::pem_setting;
  using meterops::util::env_text;
  std::string cert, key, client_ca;
  if (!o.cert.empty() || !o.key.empty() || !o.client_ca.empty()) {
    if (o.cert.empty() || o.key.empty()) throw meterops::util::UsageError("--tls-cert and --tls-key go together");
    cert = pem_setting("--tls-cert", o.cert);
    key = pem_setting("--tls-key", o.key);
    if (!o.client_ca.empty()) client_ca = pem_setting("--tls-client-ca", o.client_ca);
  } else {
    auto c = env_text("MEDIATOR_SERVER_CERT"), k = env_text("MEDIATOR_SERVER_KEY");
    if (!c && !k) return grpc::InsecureServerCredentials();
    if (!c || !k) throw meterops::util::ValueError("MEDIATOR_SERVER_CERT and MEDIATOR_SERVER_KEY go together");
    cert = pem_setting("MEDIATOR_SERVER_CERT", *c);
    key = pem_setting("MEDIATOR_SERVER_KEY", *k);
    if (auto ca = env_text("MEDIATOR_CA_CERT")) client_ca = pem_setting("MEDIATOR_CA_CERT", *ca);
  }
  grpc::SslServerCredentialsOptions opts(client_ca.empty()
                                             ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                             : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_key_cert_pairs.push_back({key, cert});
  opts.pem_root_certs = client_ca;
  logger().info("TLS on", {{"client_certificates", client_ca.empty() ? "not asked" : "required"}});
  return grpc::SslServerCredentials(opts);
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t set = meterops::util::block_stop_signals();

  CLI::App app{"Simulated mediator service for tests, demos and benchmarks."};
  std::string listen = "127.0.0.1:50051", fleet_path, port_file, journal_path;
  TlsOptions tls;
  int delay_ms = 0;
  std::string delay_dist, seed_text;
  std::vector<std::string> unimplemented;
  app.add_option("--listen", listen, "HOST:PORT to listen on (port 0 picks a free port)");
  app.add_option("--fleet", fleet_path,
                 "JSON fleet file: per meter its values, delay_ms and the faults fail, drop_answer and deliver_late "
                 "(README)");
  app.add_option("--delay-ms", delay_ms, "Delay before every answer, in milliseconds")->check(CLI::Range(0, 600000));
  app.add_option("--delay-dist", delay_dist,
                 "Delay drawn for each answer instead: lognormal:MEDIAN_MS:SIGMA (at most 600000 ms)");
  app.add_option("--seed", seed_text, "Seed of the drawn delays, 0 to 2^64-1 (default 1)");
  app.add_option("--port-file", port_file, "Write the bound port here once listening");
  app.add_option("--journal", journal_path, "Append one JSON line per call here");
  app.add_option("--tls-cert", tls.cert, "Server certificate (PEM file) for TLS");
  app.add_option("--tls-key", tls.key, "Server key (PEM file) for TLS");
  app.add_option("--tls-client-ca", tls.client_ca, "Require client certificates signed by this CA (PEM file)");
  app.add_option("--unimplemented", unimplemented, "Answer this method UNIMPLEMENTED, as a mediator without it")
      ->check(CLI::IsMember({"TokenStatus"}));
  return meterops::util::program_main(app, argc, argv, [&] {
    using meterops::util::UsageError;
    if (app.count("--delay-dist") && app.count("--delay-ms")) {
      throw UsageError("--delay-ms and --delay-dist cannot both be given: a fixed delay or a drawn one");
    }
    if (app.count("--seed") && !app.count("--delay-dist")) throw UsageError("--seed goes with --delay-dist");
    std::uint64_t seed = app.count("--seed") ? parse_seed(seed_text) : 1;
    std::unique_ptr<Delays> delays = app.count("--delay-dist")
                                         ? std::make_unique<Delays>(parse_delay_dist(delay_dist), seed)
                                         : std::make_unique<Delays>(delay_ms);
    Json meters = Json::object();
    if (!fleet_path.empty()) {
      Json doc = Json::parse(read_file(fleet_path, "fleet file"), nullptr, false);
      if (doc.is_discarded()) throw meterops::util::ValueError("fleet file " + fleet_path + " is not valid JSON");
      check_fleet(doc);
      if (doc.contains("meters")) meters = doc["meters"];
    }
    auto creds = server_credentials(tls);
    std::unique_ptr<std::ofstream> journal;
    AcceptedTokens accepted;
    if (!journal_path.empty()) {
      accepted = read_back(journal_path);
      journal = std::make_unique<std::ofstream>(journal_path, std::ios::app);
      if (!*journal) throw meterops::util::ValueError("cannot write journal " + journal_path);
    }
    Fleet fleet(meters, *delays, journal.get(), std::move(accepted));
    MediatorService mediator(fleet);
    PrepayService prepay(fleet,
                         std::find(unimplemented.begin(), unimplemented.end(), "TokenStatus") == unimplemented.end());

    grpc::ServerBuilder builder;
    int port = 0;
    // A port already in use is an error, not a second server sharing it.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);  // small messages, as the clients
    builder.AddListeningPort(listen, creds, &port);
    builder.RegisterService(&mediator);
    builder.RegisterService(&prepay);
    // Both services are callback services: no synchronous thread pool to size.
    auto server = builder.BuildAndStart();
    if (!server || port == 0) throw meterops::util::GeneralError("cannot listen on " + listen);
    meterops::util::Fields listening = {{"port", port}, {"meters", meters.size()}};
    if (delays->drawn()) {
      listening["delay_dist"] = delay_dist;
      listening["seed"] = seed;
    }
    logger().info("mediator_sim listening", listening);
    if (!port_file.empty()) {
      try {
        meterops::util::write_atomically(port_file, std::to_string(port) + "\n",
                                         {.temp_path = port_file + ".tmp", .mode = 0666, .sync = false});
      } catch (const meterops::util::AtomicWriteError&) {
        server->Shutdown();
        throw meterops::util::GeneralError("cannot write the port file " + port_file);
      }
    }
    std::thread watcher([&] {
      int sig = 0;
      sigwait(&set, &sig);
      logger().info("mediator_sim stopping", {{"signal", sig}});
      server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    });
    server->Wait();
    watcher.join();
    fleet.wait_idle();
    logger().info("mediator_sim stopped");
    return 0;
  });
}
