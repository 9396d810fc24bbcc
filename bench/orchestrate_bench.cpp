// Mediator address lookups as clock_drift_repair makes them, one per meter
// from a pool of 5 workers, against a loopback platform fake holding one
// machine per meter: first a table of whole runs (1,000 and 10,000 meters),
// before (one filtered platform list per lookup) and after (the kept index),
// with total time and the number of platform list calls; then the cost of
// single lookups and of one DNS question to a loopback name server
// (dnsmasq) for the public-address mode.
//
//   build/bench/orchestrate_bench [--before-sample=N] [google benchmark flags]
//
// The run before the index at 10,000 meters would take 10,000 lists of
// 10,000 machines; it is timed on the first N meters (default 500) and
// scaled up, and the table says so.
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/worker_pool.hpp"

#include <benchmark/benchmark.h>

#include "orchestrate/adapter/dns.hpp"
#include "orchestrate/adapter/machines_orchestrator.hpp"
#include "support/dns_server.hpp"

using namespace meterops;
using namespace meterops::orchestrate;
using Json = nlohmann::ordered_json;

namespace {

// A platform list endpoint answering `machines` mediator machines.
struct Platform {
  httplib::Server server;
  int port;
  std::thread thread;
  std::atomic<long> lists{0};
  explicit Platform(int machines) {
    Json list = Json::array();
    for (int i = 0; i < machines; ++i) {
      list.push_back({{"id", "id" + std::to_string(i)},
                      {"name", "mediator-S" + std::to_string(i)},
                      {"state", "started"},
                      {"instance_id", "i"},
                      {"config",
                       {{"image", "img"},
                        {"services", {{{"ports", {{{"port", 50051}}}}}}},
                        {"env", {{"VANTOR_HOST", "10.0.0.1"}}},
                        {"metadata", {{"meter_id", "m" + std::to_string(i)}, {"vantor_host", "10.0.0.1"}}}}}});
    }
    std::string body = list.dump();
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000000);
    server.Get(".*", [this, body](const httplib::Request&, httplib::Response& res) {
      ++lists;
      res.set_content(body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

// Kept for the process: a kept-alive connection would hold stop() for seconds.
Platform& platform(int machines) {
  static std::map<int, Platform*> all;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& p = all[machines];
  if (!p) p = new Platform(machines);
  return *p;
}

void BM_MediatorAddress(benchmark::State& state) {
  int machines = static_cast<int>(state.range(0));
  auto& p = platform(machines);
  MachinesSettings s;
  s.api_base_url = "http://127.0.0.1:" + std::to_string(p.port);
  MachinesOrchestrator orch("t", "127.0.0.1", "img", "app", std::nullopt, std::nullopt, std::nullopt, s);
  int i = 0;
  for (auto _ : state) {
    auto address = orch.mediator_address("m" + std::to_string(i++ % machines), "S");
    benchmark::DoNotOptimize(address);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MediatorAddress)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MediatorAddress)->Arg(10)->Threads(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ResolveFirst(benchmark::State& state) {
  static auto* dns = new meterops::testing::DnsServer({"mediators-acme.fly.test,127.0.0.7"});
  for (auto _ : state) {
    auto address = resolve_first("mediators-acme.fly.test", dns->server(), RecordType::A);
    benchmark::DoNotOptimize(address);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveFirst)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::string fmt_scaled(int sample) { return "   (timed on " + std::to_string(sample) + " meters, scaled up)"; }

struct RunFigures {
  double seconds = 0;
  long lists = 0;
  long found = 0;
};

RunFigures whole_run(int machines, int meters, bool indexed) {
  auto& p = platform(machines);
  MachinesSettings s;
  s.api_base_url = "http://127.0.0.1:" + std::to_string(p.port);
  MachinesOrchestrator orch("t", "127.0.0.1", "img", "app", std::nullopt, std::nullopt, std::nullopt, s);
  std::vector<std::string> ids;
  for (int i = 0; i < meters; ++i) ids.push_back("m" + std::to_string(i));
  long lists_before = p.lists.load();
  auto t = std::chrono::steady_clock::now();
  auto find = [&](const std::string& m) -> bool {
    if (indexed) return orch.mediator_address(m, "S").has_value();
    // Without the index: one filtered list each.
    auto containers = orch.list(std::make_pair(std::string("meter_id"), m), std::nullopt);
    return !containers.empty() && !orch.get_app_address(containers.front()).empty();
  };
  std::vector<bool> found;
  {
    util::WorkerPool pool(5);
    std::vector<std::future<bool>> lookups;
    for (const auto& m : ids) lookups.push_back(pool.submit([&find, m] { return find(m); }));
    for (auto& l : lookups) found.push_back(l.get());
  }
  RunFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  f.lists = p.lists.load() - lists_before;
  for (bool b : found) f.found += b;
  return f;
}

void fleet_table(int before_sample) {
  std::printf("mediator_address for a whole fleet, 5 workers, loopback platform of one machine per meter\n");
  std::printf("%-8s %-8s %14s %12s %10s\n", "meters", "lookups", "total time", "list calls", "found");
  for (int n : {1000, 10000}) {
    int sample = n <= 1000 ? n : std::min(n, before_sample);
    auto before = whole_run(n, sample, false);
    double scale = static_cast<double>(n) / sample;
    auto after = whole_run(n, n, true);
    std::printf("%-8d %-8s %12.3f s %12ld %10ld%s\n", n, "before", before.seconds * scale,
                static_cast<long>(before.lists * scale), static_cast<long>(before.found * scale),
                sample < n ? fmt_scaled(sample).c_str() : "");
    std::printf("%-8d %-8s %12.3f s %12ld %10ld\n", n, "after", after.seconds, after.lists, after.found);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int before_sample = 500;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--before-sample=", 16) == 0) {
      before_sample = std::max(1, std::atoi(argv[i] + 16));
    } else {
      rest.push_back(argv[i]);
    }
  }
  fleet_table(before_sample);
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
