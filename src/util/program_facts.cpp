#include "util/program_facts.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace meterops::util {

namespace {

// Shared groups, each described once in the README section it names.

const SettingGroup kLogging{
    "Logging",
    "Logging",
    "",
    false,
    {
        {{"LOG_LEVEL"}, "debug, info, warning or error; default info"},
        {{"LOG_FORMAT"}, "json for JSON lines, console (or text) for the console form; default console"},
    }};

const SettingGroup kDebugging{
    "Debugging",
    "Shared settings",
    "",
    false,
    {
        {{"MEDIATOR_DEBUG_DEADLOCKS"}, "keep abseil's mutex deadlock detection (slow); default false"},
    }};

const SettingGroup kDatabase{
    "Database client",
    "Shared settings",
    "",
    false,
    {
        {{"SUPABASE_CONNECT_TIMEOUT_SECONDS"},
         "seconds to reach the database before a connection failure, 1 to 86400; default 10"},
        {{"SUPABASE_TIMEOUT_SECONDS"},
         "longest REST request or wait for a direct statement, in seconds, 1 to 86400; default 300"},
        {{"SUPABASE_POOL_SIZE"}, "most direct connections per database URL, 1 to 10000; default 20"},
        {{"SUPABASE_PG_PREPARE"}, "direct connections prepare each statement once; default true"},
        {{"SUPABASE_HTTP_KEEPALIVE"}, "reuse REST connections; default true"},
        {{"SUPABASE_CA_FILE"}, "PEM file of the CA certificates the REST backend trusts instead of the system's"},
        {{"ALLOW_PLAINTEXT_TRANSPORT"},
         "allow http:// and unencrypted database connections to other hosts; default false"},
    }};

const SettingGroup kMediatorClient{
    "Mediator client",
    "Shared settings",
    "",
    false,
    {
        {{"MEDIATOR_DEADLINE_SECONDS"},
         "deadline of every mediator call, in seconds, above 0 and at most 86400; default 30"},
        {{"MEDIATOR_CONNECT_TIMEOUT_SECONDS"},
         "longest wait for a reachable mediator before a token push, in seconds, above 0 and at most 86400; default "
         "10"},
        {{"MEDIATOR_CA_CERT", "MEDIATOR_CLIENT_CERT", "MEDIATOR_CLIENT_KEY"},
         "PEM files: TLS (and mutual TLS) to the mediators; plaintext without a CA"},
    }};

const SettingGroup kMetrics{
    "Run metrics",
    "Operating the fleet jobs",
    "**Metrics.**",
    false,
    {
        {{"METRICS_TEXTFILE"}, "file the run's metrics are written to ({program}, {freq}, {esco}, {shard} allowed)"},
        {{"METRICS_PUSHGATEWAY"}, "http(s)://host:port of a Prometheus Pushgateway receiving the run's metrics"},
        {{"METRICS_PUSH_TIMEOUT_SECONDS"}, "bound of each Pushgateway request, in seconds, 1 to 86400; default 10"},
    }};

const SettingGroup kOutages{
    "Outages",
    "Operating the fleet jobs",
    "**Outages.**",
    false,
    {
        {{"OUTAGE_LIMIT"},
         "units in a row not reaching the database, mediator or platform that stop a run, 1 to 1000000; default 20"},
    }};

const SettingGroup kShards{
    "Shards",
    "Operating the fleet jobs",
    "**Shards.**",
    true,
    {
        {{"JOB_COMPLETION_INDEX", "SHARD_COUNT"},
         "the shard I and the count N without --shard (both or neither), whole numbers, 0 <= I < N"},
    }};

const SettingGroup kMachines{
    "Machines platform",
    "Machines platform settings",
    "",
    true,
    {
        {{"FLY_API_TOKEN"}, "bearer token of the platform API, without control characters", 1},
        {{"FLY_API_HOSTNAME"}, "base URL of the platform API; default https://api.machines.dev"},
        {{"FLY_API_TIMEOUT_SECONDS"}, "bound of every platform request, in seconds, 1 to 86400; default 30"},
        {{"MEDIATOR_APP"}, "platform app holding the mediators; default mediators-<esco>-<ENV>, lower case"},
        {{"MEDIATOR_IMAGE"}, "image of new mediator machines"},
        {{"FLY_REGION"}, "region of every platform call; default lhr"},
        {{"MEDIATOR_USE_PRIVATE_ADDRESS"}, "reach mediators through the app's private proxy name; default true"},
        {{"FLY_PRIVATE_DOMAIN", "FLY_PUBLIC_DOMAIN"},
         "name suffixes of the private proxy and of the public app; default .flycast, .fly.dev"},
        {{"FLY_DNS_SERVER"}, "name server of the private lookup (host, host:port, [v6]:port); default fdaa::3"},
        {{"PUBLIC_DNS_SERVER"}, "resolver of the public lookup; default 8.8.8.8"},
        {{"MEDIATOR_PORT"}, "port of every mediator, 1 to 65535; default 50051"},
    }};

const SettingFact kDatabaseUrl{{"SUPABASE_URL", "SUPABASE_ANON_KEY"},
                               "the database's URL (https:// or postgresql://) and its key, without control characters",
                               2};
const SettingFact kFlowsRoleKey{{"FLOWS_ROLE_KEY"}, "role key of the operator client, without control characters"};
const SettingFact kBackendRoleKey{{"PUBLIC_BACKEND_ROLE_KEY"},
                                  "role key of the customer-backend client, without control characters"};
const SettingFact kMediatorServer{{"MEDIATOR_SERVER"}, "host:port of the mediator, without user information"};
const SettingFact kReplicaScanThreads{{"REPLICA_SCAN_THREADS"},
                                      "directories of a tree listed at once, 1 to 64; default 4"};

SettingFact missing(SettingFact fact, int status) {
  fact.missing_status = status;
  return fact;
}

const std::vector<const SettingGroup*> kFleetGroups{&kDatabase, &kMediatorClient, &kMetrics,  &kOutages,
                                                    &kShards,   &kLogging,        &kDebugging};
const std::vector<const SettingGroup*> kSequentialGroups{&kDatabase, &kMediatorClient, &kMetrics,
                                                         &kOutages,  &kLogging,        &kDebugging};

const StatusFact kSigint{130, "stopped by SIGINT (Ctrl-C), after the summary"};
const StatusFact kSigterm{143, "stopped by SIGTERM, after the summary"};

std::vector<ProgramFacts> build() {
  return {
      {"fleet_sync",
       {kDatabaseUrl,
        missing(kFlowsRoleKey, 3),
        missing(kMediatorServer, 4),
        {{"MAX_PARALLEL_JOBS"}, "meters synced at a time, 1 to 100000; default 15"},
        {{"ENGINE_THREADS"}, "threads running the meters in flight, 0 to 64 (0: a thread per meter); default 1"},
        {{"ENGINE_GATHER_MS"},
         "with 256 or more meters in flight per engine thread, answers are taken at most once per this many "
         "milliseconds, 0 to 100 (0: each at once); default 4"},
        {{"THREE_PHASE_FAMILIES"}, "model families that are three-phase, comma-separated; default P3"}},
       kFleetGroups,
       {{0, "the run ended (meters that failed are counted in the run summary)"},
        {1,
         "an error escaped (the database could not be queried), a malformed setting, an outage, or a --check whose "
         "checks did not all hold"},
        {2, "SUPABASE_URL or SUPABASE_ANON_KEY missing, or a usage error"},
        {3, "FLOWS_ROLE_KEY missing"},
        {4, "MEDIATOR_SERVER missing"},
        {exit_status::kNoSuchEsco, "no such ESCO"},
        {exit_status::kNoActiveMeters, "no active meters"},
        kSigint,
        kSigterm}},
      {"token_dispatch_batch",
       {kDatabaseUrl,
        missing(kFlowsRoleKey, 3),
        missing(kBackendRoleKey, 4),
        missing(kMediatorServer, 5),
        {{"MAX_PARALLEL_JOBS"}, "top-ups pushed at a time, 1 to 100000; default 5"},
        {{"TOKEN_CLAIM_STALE_SECONDS"},
         "age in seconds a claim must reach before --reconcile checks it with the meter (which also waits at "
         "least MEDIATOR_DEADLINE_SECONDS plus 300), 0 to 604800 (a week); default 3600"}},
       kFleetGroups,
       {{0, "the run ended (top-ups that failed are counted in the run summary)"},
        {1,
         "an error escaped, a malformed setting, an outage, a --check whose checks did not all hold, or "
         "(--reconcile) a mediator without the token status check"},
        {2, "SUPABASE_URL or SUPABASE_ANON_KEY missing, or a usage error"},
        {3, "FLOWS_ROLE_KEY missing"},
        {4, "PUBLIC_BACKEND_ROLE_KEY missing"},
        {5, "MEDIATOR_SERVER missing"},
        {exit_status::kNoSuchEsco, "no such ESCO"},
        kSigint,
        kSigterm}},
      {"credit_mode_sweep",
       {kDatabaseUrl, missing(kFlowsRoleKey, 3), missing(kMediatorServer, 4)},
       kFleetGroups,
       {{0, "the sweep ended (meters that failed are counted in the run summary)"},
        {1,
         "an error escaped (a failed query), a malformed setting, an outage, or a --check whose checks did not all "
         "hold"},
        {2, "SUPABASE_URL or SUPABASE_ANON_KEY missing, or a usage error"},
        {3, "FLOWS_ROLE_KEY missing"},
        {4, "MEDIATOR_SERVER missing"},
        {exit_status::kNothingToSweep, "no such ESCO, or no meter to sweep"},
        kSigint,
        kSigterm}},
      {"wallet_floor_job",
       {kDatabaseUrl,
        missing(kBackendRoleKey, 3),
        {{"FLY_REGION"}, "region the job runs in", 4},
        missing(kMediatorServer, 5)},
       kSequentialGroups,
       {{0, "the report was printed"},
        {1, "a malformed setting, an error before the report started, or a --check whose checks did not all hold"},
        {2, "SUPABASE_URL or SUPABASE_ANON_KEY missing, or a usage error"},
        {3, "PUBLIC_BACKEND_ROLE_KEY missing"},
        {4, "FLY_REGION missing"},
        {exit_status::kDatabaseUnreachable, "MEDIATOR_SERVER missing, or the database could not be reached"},
        {exit_status::kOtherFailure, "any other failure"},
        kSigint,
        kSigterm}},
      {"polyphase_export",
       {missing(kDatabaseUrl, 1),
        {{"SUPABASE_ACCESS_TOKEN"},
         "access token the database client uses instead of a role key, without control characters",
         1},
        missing(kMediatorServer, 1)},
       kSequentialGroups,
       {{0, "every day was written"},
        {1,
         "any failure: a missing or malformed setting, an unknown meter, a refused serial, a failed day, a --check "
         "whose checks did not all hold"},
        {2, "a usage error"},
        kSigint,
        kSigterm}},
      {"clock_drift_repair",
       {kDatabaseUrl,
        missing(kFlowsRoleKey, 3),
        {{"MAX_PARALLEL_JOBS"}, "meters repaired at a time, 1 to 100000; default 5"},
        {{"DRIFT_THRESHOLD_SECONDS"},
         "recorded drift in seconds above which a clock is written, -31536000 to 31536000 (a year either way); default "
         "20"},
        {{"ENV"}, "deployment environment, part of the default MEDIATOR_APP"}},
       {&kMachines, &kDatabase, &kMediatorClient, &kMetrics, &kOutages, &kShards, &kLogging, &kDebugging},
       {{0, "the run ended (meters that failed are counted in the run summary)"},
        {1,
         "the drift query failed, FLY_API_TOKEN missing, an error escaped, a malformed setting, an outage, or a "
         "--check whose checks did not all hold"},
        {2, "SUPABASE_URL or SUPABASE_ANON_KEY missing, or a usage error"},
        {3, "FLOWS_ROLE_KEY missing"},
        {exit_status::kAddressUnresolved, "a meter's public mediator address could not be resolved"},
        kSigint,
        kSigterm}},
      {"replica_gap_report",
       {kReplicaScanThreads},
       {&kLogging, &kDebugging},
       {{0, "no day is missing"},
        {1, "days are missing, Ctrl-C, or an error escaped"},
        {2, "a bad date, a missing root folder, a usage error, or a malformed setting"}}},
      {"replica_diff",
       {kReplicaScanThreads},
       {&kLogging, &kDebugging},
       {{0, "the replicas match"},
        {1, "the replicas differ, a malformed setting, or an error escaped"},
        {2, "a usage error (a bad or reversed date range, a folder that does not exist)"},
        {exit_status::kListingIncomplete,
         "a folder of either tree could not be listed: the comparison is incomplete"}}},
      {"mediator_ctl",
       {{{"ENV"}, "deployment environment, part of the default MEDIATOR_APP"},
        {{"MEDIATOR_INACTIVITY_SECONDS"}, "create: passed on to the new container"},
        {{"SOCKS_HOST", "SOCKS_PORT", "SOCKS_USERNAME", "SOCKS_PASSWORD"},
         "create: passed on to the new container when all four are set (user and password: no control characters)"},
        {{"MEDIATOR_SERVER_CERT", "MEDIATOR_SERVER_KEY", "MEDIATOR_CA_CERT"},
         "create --cert-auth: passed on to the new container",
         1}},
       {&kMachines, &kLogging, &kDebugging},
       {{0, "done"},
        {1,
         "a platform call or the list failed, a confirmation was refused, create failed, address found no "
         "container, a missing or malformed setting, or a --check that could not list the app"},
        {2, "a usage error"},
        {exit_status::kAddressUnresolved, "the public mediator address could not be resolved"}}},
  };
}

std::string names_text(const SettingFact& s) {
  std::string out;
  for (const auto& n : s.names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string meaning_text(const SettingFact& s) {
  if (s.missing_status == 0) return s.meaning;
  return s.meaning + " (status " + std::to_string(s.missing_status) + " when missing)";
}

}  // namespace

const std::vector<ProgramFacts>& all_program_facts() {
  static const std::vector<ProgramFacts> facts = build();
  return facts;
}

std::vector<const SettingFact*> missing_setting_checks(const ProgramFacts& facts) {
  std::vector<const SettingFact*> checks;
  for (const auto& s : facts.settings) {
    if (s.missing_status >= 2) checks.push_back(&s);
  }
  std::stable_sort(checks.begin(), checks.end(),
                   [](const SettingFact* a, const SettingFact* b) { return a->missing_status < b->missing_status; });
  return checks;
}

const ProgramFacts& program_facts(std::string_view name) {
  for (const auto& f : all_program_facts()) {
    if (f.name == name) return f;
  }
  throw std::out_of_range("no program facts for " + std::string(name));
}

std::string render_facts(const ProgramFacts& facts) {
  // Meanings start in one column; a name too long for it gets a line of
  // its own, as the option list above does.
  constexpr std::size_t kOwnIndent = 2, kGroupIndent = 4, kMaxColumn = 36;
  std::size_t widest = 0;
  for (const auto& s : facts.settings) widest = std::max(widest, kOwnIndent + names_text(s).size());
  for (const auto* g : facts.groups) {
    for (const auto& s : g->settings) widest = std::max(widest, kGroupIndent + names_text(s).size());
  }
  const std::size_t column = std::min(widest + 2, kMaxColumn);
  std::ostringstream out;
  auto line = [&](std::size_t indent, const SettingFact& s) {
    std::string head = std::string(indent, ' ') + names_text(s);
    if (head.size() + 2 > column) {
      out << head << "\n" << std::string(column, ' ');
    } else {
      out << head << std::string(column - head.size(), ' ');
    }
    out << meaning_text(s) << "\n";
  };
  out << "Settings:\n";
  for (const auto& s : facts.settings) line(kOwnIndent, s);
  for (const auto* g : facts.groups) {
    out << std::string(kOwnIndent, ' ') << g->title << ":\n";
    for (const auto& s : g->settings) line(kGroupIndent, s);
  }
  out << "\nExit statuses:\n";
  std::size_t digits = 1;
  for (const auto& st : facts.statuses) digits = std::max(digits, std::to_string(st.status).size());
  for (const auto& st : facts.statuses) {
    std::string n = std::to_string(st.status);
    out << std::string(kOwnIndent, ' ') << n << std::string(digits + 2 - n.size(), ' ') << st.meaning << "\n";
  }
  return out.str();
}

}  // namespace meterops::util
