// The machines orchestrator against the loopback platform fake and a real
// name server on loopback.
// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include "orchestrate/adapter/machines_orchestrator.hpp"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "support/dns_server.hpp"
#include "support/fake_machines.hpp"
#include "support/process.hpp"
#include "support/tcp_proxy.hpp"
#include "util/errors.hpp"
#include "engine/outage.hpp"
#include "engine/worker_pool.hpp"

namespace mt = meterops::testing;
using namespace meterops;
using namespace meterops::orchestrate;
using Json = nlohmann::ordered_json;

namespace {

// Gives each test a fresh fake machines API and an orchestrator aimed at it. Sleeps and console
// traffic are captured, so retries cost no time and prompts can be scripted. fake is declared
// first, so it is built before the constructor body reads its url.
struct Rig {
  mt::FakeMachines fake;
  std::shared_ptr<MachinesOrchestrator> orch;
  // Holds each requested back-off in whole seconds instead of sleeping, in call order. Retry tests
  // compare it with sequences such as 1, 2, 4, 8.
  std::vector<long> waits;
  // Supplies the answers to the create prompt; an empty stream behaves like a user who typed
  // nothing.
  std::istringstream in;
  // Collects everything the orchestrator prints: prompts, destroy steps and "no match" lines.
  std::ostringstream out;
  // All three arguments reach the orchestrator, but api_base_url is always overwritten with the
  // fake's url. A test that needs another endpoint must therefore build its own orchestrator.
  explicit Rig(std::optional<bool> private_address = std::nullopt, MachinesSettings settings = {},
               std::optional<std::string> region = std::nullopt) {
    settings.api_base_url = fake.url();
    // "fly-secret-token" is the token string that later tests search for, to show it never reaches
    // logs, error texts or the console.
    orch = std::make_shared<MachinesOrchestrator>("fly-secret-token", "127.0.0.1", "registry/mediator:1",
                                                  "mediators-acme", std::nullopt, private_address, region, settings);
    // The hook captures this, so the Rig must stay where it was built for as long as the
    // orchestrator can retry.
    orch->set_sleep([this](std::chrono::seconds s) { waits.push_back(s.count()); });
    orch->set_console(in, out);
  }
};

// Sets environment variables for one scope and restores them after.
struct ScopedEnv {
  // Keeps each variable's earlier value, or nullopt when it was unset. This lets the destructor
  // tell "unset" apart from "set to the empty string".
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      // A nullopt value unsets the variable for the scope, which is how tests model missing
      // configuration.
      v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    // Puts back every saved value and unsets the variables that did not exist before. Later tests
    // in the same process therefore see the original environment.
    for (const auto& [k, v] : saved) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }
};

// Reduces containers to their ids in the order returned, so comparisons check the order as well as
// the membership.
std::vector<std::string> ids(const std::vector<Container>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.id);
  return out;
}

}  // namespace

// The assertions show that add_mediator names the machine mediator-<second argument> and gives it
// image img, port 443 and vantor_host 10.0.0.1.
TEST(MachinesOrchestrator, ListKeepsMediatorsWithConfigAndConverts) {
  Rig r;
  r.fake.add_mediator("a", "S1", "m1", "started");
  // A machine with a null config is left out quietly instead of failing the list.
  r.fake.add_machine({{"id", "x"}, {"name", "mediator-S9"}, {"state", "started"}, {"config", nullptr}});
  // Has a config and a meter_id, but its name lacks the mediator- prefix, so it is not listed
  // either.
  r.fake.add_machine(
      {{"id", "y"},
       {"name", "other"},
       {"state", "started"},
       {"config", {{"image", "i"}, {"services", {{{"ports", {{{"port", 1}}}}}}}, {"metadata", {{"meter_id", "m1"}}}}}});
  auto all = r.orch->list();
  ASSERT_EQ(ids(all), (std::vector<std::string>{"a"}));
  const Container& c = all[0];
  EXPECT_EQ(c.name, "mediator-S1");
  EXPECT_EQ(c.image, "img");
  EXPECT_EQ(c.port, 443);
  EXPECT_EQ(c.status, ContainerState::STARTED);
  EXPECT_EQ(c.container_environment, ContainerEnvironment::FLY);
  EXPECT_EQ(c.metadata, (std::map<std::string, std::string>{{"meter_id", "m1"}, {"vantor_host", "10.0.0.1"}}));
  // With no region given to the Rig, the list request carries region=lhr.
  EXPECT_EQ(r.fake.requests()[0].query, "region=lhr");  // FLY_REGION_DEFAULT
}

TEST(MachinesOrchestrator, ListFilters) {
  Rig r;
  r.fake.add_mediator("a", "S1", "m1", "started");
  r.fake.add_mediator("b", "S2", "m10", "stopping");
  // A destroying machine is reported as REMOVING, as the case list below confirms.
  r.fake.add_mediator("c", "S3", "m1", "destroying");
  // Has only vantor_host in its metadata, so no meter_id filter can ever select it.
  r.fake.add_machine(
      {{"id", "n"},
       {"name", "mediator-S4"},
       {"state", "stopped"},
       {"config",
        {{"image", "i"}, {"services", {{{"ports", {{{"port", 1}}}}}}}, {"metadata", {{"vantor_host", "h"}}}}}});
  using Filter = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    Filter metadata;
    std::optional<ContainerState> status;
    std::vector<std::string> want;
  };
  // Metadata filters compare whole values: "m1" does not match "m10", and "m" matches nothing. A
  // metadata filter and a status filter given together must both hold.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"a", "b", "c", "n"}},
      {std::make_pair("meter_id", "m1"), std::nullopt, {"a", "c"}},  // not "m10", not the unlabelled one
      {std::make_pair("meter_id", "m"), std::nullopt, {}},
      {std::make_pair("vantor_host", "h"), std::nullopt, {"n"}},
      {std::nullopt, ContainerState::STOPPING, {"b"}},
      {std::nullopt, ContainerState::REMOVING, {"c"}},
      {std::nullopt, ContainerState::STOPPED, {"n"}},
      {std::make_pair("meter_id", "m1"), ContainerState::STARTED, {"a"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.want));
    EXPECT_EQ(ids(r.orch->list(k.metadata, k.status)), k.want);
  }
  // Both "a" and "c" carry meter m1; get returns the first one listed, whatever its state.
  EXPECT_EQ(r.orch->get("m1")->id, "a");  // the first one listed
  EXPECT_FALSE(r.orch->get("m").has_value());
}

// An error answer to a list logs a warning and yields an empty list, without throwing.
TEST(MachinesOrchestrator, ListErrors) {
  Rig r;
  r.fake.add_mediator("a", "S1", "m1");
  r.fake.fail_next("list", 1);
  util::LogCapture cap;
  EXPECT_TRUE(r.orch->list().empty());
  // The warning text carries the platform's error body and status. The field check below ties the
  // warning to the app.
  auto warned = cap.find(R"(failed to get machines {"error":"injected failure","status":500})", util::Level::warning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields["fly_app"], "mediators-acme");

  // A mediator without services, or in an unknown state, cannot be converted,
  // unless a metadata filter removed it first.
  Rig bad;
  bad.fake.add_mediator("a", "S1", "m1");
  // Machine z has no services, so it cannot be converted. Any lookup that reaches it throws
  // LookupError, while get("m1") still works because the metadata filter drops z first.
  bad.fake.add_machine({{"id", "z"},
                        {"name", "mediator-S2"},
                        {"state", "started"},
                        {"config", {{"image", "i"}, {"metadata", {{"meter_id", "m2"}}}}}});
  EXPECT_THROW(bad.orch->list(), util::LookupError);
  EXPECT_THROW(bad.orch->get("m2"), util::LookupError);
  EXPECT_EQ(bad.orch->get("m1")->id, "a");
  Rig odd;
  // "suspended" is not a state the orchestrator knows, so converting that machine fails.
  odd.fake.add_mediator("q", "S1", "m1", "suspended");
  EXPECT_THROW(odd.orch->list(), util::LookupError);
}

// Two injected failures before a success yield waits of 1 and 2 s. The wait doubles after each
// failure.
TEST(MachinesOrchestrator, RetryWaitsOneTwoFourEightThenGivesUp) {
  Rig r;
  r.fake.fail_next("start", 2);
  util::LogCapture cap;
  r.orch->start("a");
  EXPECT_EQ(r.waits, (std::vector<long>{1, 2}));
  EXPECT_EQ(cap.find("API call returned error, retrying: injected failure", util::Level::warning).size(), 2u);
  r.waits.clear();
  // Nine failures exceed the budget: four waits (1+2+4+8 = 15 s), then a RetryError, after five
  // attempts in all.
  r.fake.fail_next("stop", 9);
  EXPECT_THROW(r.orch->stop("a"), util::RetryError);
  EXPECT_EQ(r.waits, (std::vector<long>{1, 2, 4, 8}));
  int stops = 0;
  for (const auto& q : r.fake.requests()) stops += q.path.ends_with("/stop");
  EXPECT_EQ(stops, 5);
  // A transport failure is not repeated.
  MachinesSettings s;
  // Nothing listens on a freshly chosen free port, so the connection is refused. That fails at
  // once as ConnectError, without any back-off.
  s.api_base_url = "http://127.0.0.1:" + std::to_string(meterops::testing::free_port());
  MachinesOrchestrator down("t", "127.0.0.1", "img", "app", std::nullopt, std::nullopt, std::nullopt, s);
  std::vector<long> waits;
  down.set_sleep([&](std::chrono::seconds w) { waits.push_back(w.count()); });
  EXPECT_THROW(down.start("a"), util::ConnectError);
  EXPECT_TRUE(waits.empty());
}

TEST(MachinesOrchestrator, CreatePromptAnswers) {
  // Every answer here aborts with exit status 1 and makes no API request. Only "y\n", tried next,
  // goes ahead; capitals, "yes", a leading space and an empty answer are all refusals.
  for (const char* answer : {"Y\n", "yes\n", " y\n", "\n", "", "n\n"}) {
    SCOPED_TRACE(answer);
    Rig r;
    r.in.str(answer);
    try {
      r.orch->create("serve", "m1", "S1", "10.0.0.1");
      ADD_FAILURE() << "created";
    } catch (const util::ExitRequest& x) {
      EXPECT_EQ(x.status, 1);
    }
    EXPECT_NE(r.out.str().find("(y/n): \naborting ...\n\n"), std::string::npos);
    EXPECT_TRUE(r.fake.requests().empty());
  }
  Rig r;
  r.in.str("y\n");
  // The value returned is not the meter id. The create for meter m2 below also returns "m1".
  EXPECT_EQ(r.orch->create("serve", "m1", "S1", "10.0.0.1", 443), "m1");
  // The exact summary shown before the prompt. The prompt ends without a newline, so the answer
  // follows it on the same line.
  EXPECT_EQ(
      r.out.str(),
      "\nFly App:    mediators-acme\nRegion:     lhr\nImage:      registry/mediator:1\nName:       mediator-S1\n"
      "Metadata:   {\"meter_id\":\"m1\",\"vantor_host\":\"10.0.0.1\"}\n\nCreate machine with these details (y/n): ");
  auto body = Json::parse(r.fake.requests().at(0).body);
  EXPECT_EQ(body["region"], "lhr");
  // Metadata is sent with meter_id before vantor_host, since the JSON type keeps insertion order.
  EXPECT_EQ(body["config"]["metadata"].dump(), R"({"meter_id":"m1","vantor_host":"10.0.0.1"})");

  // A region given to the constructor replaces lhr. skip_confirm suppresses both the summary and
  // the prompt.
  Rig quiet(std::nullopt, {}, "ams");
  EXPECT_EQ(quiet.orch->create("serve", "m2", "S2", "10.0.0.2", std::nullopt, std::nullopt, /*skip_confirm=*/true),
            "m1");
  EXPECT_TRUE(quiet.out.str().empty());
  EXPECT_EQ(Json::parse(quiet.fake.requests().at(0).body)["region"], "ams");
}

TEST(MachinesOrchestrator, CreateKeepsSecretsOutOfLogsAndConsole) {
  ScopedEnv env({{"SOCKS_HOST", "proxy"},
                 {"SOCKS_PORT", "1080"},
                 {"SOCKS_USERNAME", "u"},
                 {"SOCKS_PASSWORD", "proxy-secret"},
                 {"MEDIATOR_SERVER_CERT", "cert-text"},
                 {"MEDIATOR_SERVER_KEY", "key-secret"},
                 {"MEDIATOR_CA_CERT", "ca-text"}});
  Rig r;
  r.in.str("y\n");
  util::LogCapture cap;
  // The seventh argument (false) keeps the prompt; the eighth asks for certificate auth, so the
  // cert variables above go into the machine's environment.
  std::string id = r.orch->create("serve", "m1", "S1", "10.0.0.1", 443, std::nullopt, false, /*use_cert_auth=*/true);
  auto created = r.fake.machines()[0];
  // The container itself receives the real secret values; only their copies in logs and on the
  // console are masked.
  EXPECT_EQ(created["config"]["env"]["SOCKS_PASSWORD"], "proxy-secret");  // the container gets them
  EXPECT_EQ(created["config"]["env"]["MEDIATOR_SERVER_KEY"], "key-secret");
  // The response is logged only after redact_env. Values become "***" while keys remain visible,
  // so a maintainer can still see which variables were set.
  auto logged = cap.find("create machine response " + redact_env(created).dump(), util::Level::info);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].event.find("\"MEDIATOR_SERVER_KEY\":\"***\""), std::string::npos);  // keys stay visible
  EXPECT_EQ(cap.find("created machine with id " + id)[0].fields["machine_id"], id);
  r.orch->destroy(id, false);
  // Scans every log record, both event text and structured fields, after create and destroy. None
  // may contain either secret or the API token.
  for (const auto& rec : cap.records()) {
    for (const char* secret : {"proxy-secret", "key-secret", "fly-secret-token"}) {
      EXPECT_EQ(rec.event.find(secret), std::string::npos);
      EXPECT_EQ(rec.fields.dump().find(secret), std::string::npos);
    }
  }
  for (const char* secret : {"proxy-secret", "key-secret", "fly-secret-token"}) {
    EXPECT_EQ(r.out.str().find(secret), std::string::npos);
  }
}

TEST(MachinesOrchestrator, CreateFailures) {
  {
    // Missing certificate material fails after the prompt, before any call.
    ScopedEnv env({{"MEDIATOR_SERVER_CERT", "c"}, {"MEDIATOR_SERVER_KEY", "k"}, {"MEDIATOR_CA_CERT", std::nullopt}});
    Rig r;
    r.in.str("y\n");
    try {
      r.orch->create("serve", "m1", "S1", "10.0.0.1", std::nullopt, std::nullopt, false, true);
      ADD_FAILURE();
    } catch (const util::GeneralError& e) {
      EXPECT_STREQ(e.what(), "use_cert_auth is True but certificate environment variables not set");
    }
    // The prompt was printed and no request was sent: the check runs after confirmation but before
    // the first API call.
    EXPECT_NE(r.out.str().find("(y/n): "), std::string::npos);
    EXPECT_TRUE(r.fake.requests().empty());
  }
  Rig r;
  r.fake.fail_next("create", 5);
  // Five failed creates are one attempt plus four retries, so the same 1, 2, 4, 8 back-off applies
  // and no machine is left behind.
  EXPECT_THROW(r.orch->create("serve", "m1", "S1", "10.0.0.1", std::nullopt, std::nullopt, true), util::RetryError);
  EXPECT_EQ(r.waits, (std::vector<long>{1, 2, 4, 8}));
  EXPECT_TRUE(r.fake.machines().empty());
}

TEST(MachinesOrchestrator, DestroyPrintsItsSteps) {
  Rig r;
  r.fake.add_mediator("a", "S1", "m1");
  r.orch->destroy("a", false);
  // A graceful destroy runs three steps in order: stop, wait for stopped, then destroy. Each step
  // prints its response tagged with the machine id.
  EXPECT_EQ(r.out.str(), "stop_rsp [a]: {\"ok\":true}\nwait_rsp [a]: {\"ok\":true}\ndestroy_rsp [a]: {\"ok\":true}\n");
  auto q = r.fake.requests();
  // Four requests in all. Besides stop, wait and destroy there is the get that supplies the
  // instance id used by the wait query.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[2].query, "instance_id=i-a&state=stopped");
  EXPECT_EQ(q[3].query, "force=false&region=lhr");
  EXPECT_TRUE(r.fake.machines().empty());

  Rig f;
  f.fake.add_mediator("b", "S2", "m2");
  // With force set, the stop and the wait are skipped and the removal is sent with force=true.
  f.orch->destroy("b", true);
  EXPECT_EQ(f.out.str(), "destroy_rsp [b]: {\"ok\":true}\n");
  EXPECT_EQ(f.fake.requests().back().query, "force=true&region=lhr");

  // get is not retried; its error stops the destroy before the removal.
  Rig g;
  g.fake.add_mediator("c", "S3", "m3");
  // One failed get aborts at once (get has no retry), and the machine survives.
  g.fake.fail_next("get", 1);
  EXPECT_THROW(g.orch->destroy("c", false), util::GeneralError);
  EXPECT_EQ(g.fake.machines().size(), 1u);
}

TEST(MachinesOrchestrator, CoreEnvironmentAndMetadata) {
  Rig r;
  {
    // SOCKS_PASSWORD is unset, so the proxy settings are omitted as a whole.
    // MEDIATOR_INACTIVITY_SECONDS is unset too, but its key stays in the output as null.
    ScopedEnv env({{"MEDIATOR_INACTIVITY_SECONDS", std::nullopt},
                   {"SOCKS_HOST", "h"},
                   {"SOCKS_PORT", "1"},
                   {"SOCKS_USERNAME", "u"},
                   {"SOCKS_PASSWORD", std::nullopt},
                   {"MEDIATOR_SERVER_CERT", std::nullopt}});
    EXPECT_FALSE(r.orch->_socks_dict().has_value());
    EXPECT_EQ(r.orch->_env_vars("10.0.0.9", false).dump(),
              R"({"VANTOR_HOST":"10.0.0.9","MEDIATOR_INACTIVITY_SECONDS":null})");
  }
  {
    // An empty SOCKS_PASSWORD still counts as set, so all four SOCKS keys appear. The cert keys
    // appear because _env_vars is asked for cert auth.
    ScopedEnv env({{"MEDIATOR_INACTIVITY_SECONDS", "600"},
                   {"SOCKS_HOST", "h"},
                   {"SOCKS_PORT", "1"},
                   {"SOCKS_USERNAME", "u"},
                   {"SOCKS_PASSWORD", ""},
                   {"MEDIATOR_SERVER_CERT", "c"},
                   {"MEDIATOR_SERVER_KEY", "k"},
                   {"MEDIATOR_CA_CERT", "a"}});
    EXPECT_EQ(r.orch->_env_vars("h", true).dump(),
              R"({"VANTOR_HOST":"h","MEDIATOR_INACTIVITY_SECONDS":"600","SOCKS_HOST":"h","SOCKS_PORT":"1",)"
              R"("SOCKS_USERNAME":"u","SOCKS_PASSWORD":"","MEDIATOR_SERVER_CERT":"c","MEDIATOR_SERVER_KEY":"k",)"
              R"("MEDIATOR_CA_CERT":"a"})");
  }
  {
    // An incomplete certificate set only matters when cert auth is requested; without it the same
    // environment is accepted.
    ScopedEnv env({{"MEDIATOR_SERVER_CERT", "c"}, {"MEDIATOR_SERVER_KEY", "k"}, {"MEDIATOR_CA_CERT", std::nullopt}});
    EXPECT_THROW(r.orch->_env_vars("h", true), util::GeneralError);
    EXPECT_NO_THROW(r.orch->_env_vars("h", false));
  }
  // Metadata always has both keys, in this order, even when the values are empty.
  EXPECT_EQ(r.orch->_metadata("m1", "1.2.3.4").dump(), R"({"meter_id":"m1","vantor_host":"1.2.3.4"})");
  EXPECT_EQ(r.orch->_metadata("", "").dump(), R"({"meter_id":"","vantor_host":""})");
}

TEST(MachinesOrchestrator, AddressesPrivateAndByDns) {
  Rig priv;
  priv.fake.add_mediator("a", "S1", "m1");
  // A Rig given no preference uses the private address.
  EXPECT_TRUE(priv.orch->use_private_address());
  // The private address is the app name plus ".flycast" and port 50051; the second argument does
  // not appear in it.
  EXPECT_EQ(priv.orch->mediator_address("m1", "S1"), "mediators-acme.flycast:50051");
  // An unknown meter yields no address and prints one "no match" line, without throwing.
  EXPECT_EQ(priv.orch->mediator_address("nobody", "S0"), std::nullopt);
  EXPECT_EQ(priv.out.str(), "no match for meters with id nobody\n");

  // Each entry maps a name to an address. The public lookup uses the first entry;
  // get_private_flycast_ip below uses the second.
  mt::DnsServer dns({"mediators-acme.fly.test,127.0.0.7", "mediators-acme.flycast,fdaa::42"});
  MachinesSettings s;
  s.public_domain = ".fly.test";
  s.public_dns_server = dns.server();
  s.mediator_port = 6001;
  // Public mode resolves the app name with public_domain appended through the test name server,
  // then adds the configured mediator_port.
  Rig pub(false, s);
  pub.fake.add_mediator("a", "S1", "m1");
  EXPECT_EQ(pub.orch->mediator_address("m1", "S1"), "127.0.0.7:6001");

  // Here the name server is passed as the second constructor argument, and the flycast name
  // resolves to the second record.
  MachinesOrchestrator flycast("t", dns.server(), "img", "mediators-acme");
  EXPECT_EQ(flycast.get_private_flycast_ip(), "fdaa::42");
}

TEST(MachinesOrchestrator, FailedLookupsEndWithTenAndEleven) {
  mt::DnsServer dns({"other.test,127.0.0.1"});
  MachinesSettings s;
  s.public_domain = ".fly.test";
  s.public_dns_server = dns.server();
  // The test server has no record for this app, so both the private and the public resolution
  // fail.
  MachinesOrchestrator lost("t", dns.server(), "img", "mediators-nowhere", std::nullopt, false, std::nullopt, s);
  std::ostringstream out;
  std::istringstream in;
  lost.set_console(in, out);
  try {
    lost.get_private_flycast_ip();
    ADD_FAILURE();
  } catch (const util::ExitRequest& x) {
    // A failed flycast resolution ends with exit status 10 and a hint about the private network.
    EXPECT_EQ(x.status, 10);
  }
  EXPECT_EQ(out.str().rfind("\nFailed to resolve flycast address [", 0), 0u);
  EXPECT_NE(out.str().find("]\n\nHas Wireguard been started??\n\n"), std::string::npos);
  out.str("");
  try {
    lost.get_public_address();
    ADD_FAILURE();
  } catch (const util::ExitRequest& x) {
    // A failed public resolution ends with status 11 and prints only the error.
    EXPECT_EQ(x.status, 11);
  }
  EXPECT_EQ(out.str().rfind("\nFailed to resolve address [", 0), 0u);
  EXPECT_TRUE(out.str().ends_with("]\n\n"));
}

// Clock drift repair shares one orchestrator among its pool's workers; the
// public variant has every worker asking the name server at once.
TEST(MachinesOrchestrator, ConcurrentAddressLookupsFromThePool) {
  mt::DnsServer dns({"mediators-acme.fly.test,127.0.0.7"});
  MachinesSettings pub;
  pub.public_domain = ".fly.test";
  pub.public_dns_server = dns.server();
  for (bool private_address : {true, false}) {
    SCOPED_TRACE(private_address);
    // Both variants get the public settings. The private variant ignores them; the public one uses
    // port 50051 because mediator_port is not set.
    Rig r(private_address, pub);
    std::vector<std::string> meters;
    for (int i = 0; i < 40; ++i) {
      // Every fourth meter (i % 4 == 3) gets no machine: 30 of the 40 meters have one and 10 miss.
      if (i % 4 != 3) r.fake.add_mediator("id" + std::to_string(i), "S" + std::to_string(i), "m" + std::to_string(i));
      meters.push_back("m" + std::to_string(i));
    }
    std::vector<std::optional<std::string>> found;
    {
      util::WorkerPool pool(5);
      std::vector<std::future<std::optional<std::string>>> lookups;
      // The lookups pass "S" rather than each machine's S<i>, and still hit, so matching depends
      // only on the meter id.
      for (const auto& m : meters) lookups.push_back(pool.submit([&r, m] { return r.orch->mediator_address(m, "S"); }));
      for (auto& l : lookups) found.push_back(l.get());
    }
    int hits = 0;
    for (const auto& f : found) {
      if (!f) continue;
      ++hits;
      EXPECT_EQ(*f, private_address ? "mediators-acme.flycast:50051" : "127.0.0.7:50051");
    }
    EXPECT_EQ(hits, 30);
    std::istringstream lines(r.out.str());
    std::string line;
    int misses = 0;
    while (std::getline(lines, line)) {
      // Each miss must print one whole line. Output from concurrent workers must never be split or
      // mixed.
      EXPECT_EQ(line.rfind("no match for meters with id m", 0), 0u) << line;  // whole lines, never interleaved
      ++misses;
    }
    EXPECT_EQ(misses, 10);
  }
}

TEST(MachinesOrchestrator, MachinesWithFieldsOfTheWrongTypeAreClearErrorsNeverJsonExceptions) {
  // Builds a valid machine and applies a JSON merge patch. Nested objects are merged, while arrays
  // and scalars replace the old value wholesale.
  auto machine = [](Json patch) {
    Json m = {{"id", "id1"},
              {"name", "mediator-S1"},
              {"state", "started"},
              {"config",
               {{"image", "img"},
                {"metadata", {{"meter_id", "m1"}}},
                {"services", Json::array({{{"ports", Json::array({{{"port", 8080}}})}}})}}}};
    m.merge_patch(patch);
    return m;
  };
  const std::vector<std::pair<const char*, Json>> cases = {
      {"services not a list", {{"config", {{"services", "none"}}}}},
      {"ports not a list", {{"config", {{"services", Json::array({{{"ports", 5}}})}}}}},
      {"port a string", {{"config", {{"services", Json::array({{{"ports", Json::array({{{"port", "80"}}})}}})}}}}},
      {"service not an object", {{"config", {{"services", Json::array({7})}}}}},
      {"state a number", {{"state", 3}}},
      {"config a list", {{"config", Json::array({1})}}},
  };
  for (const auto& [name, patch] : cases) {
    SCOPED_TRACE(name);
    Rig rig;
    rig.fake.add_machine(machine(patch));
    // A list that succeeds passes too. The test only rejects an error that is not one of the
    // project's own errors, or one whose message does not mention the machine.
    try {
      rig.orch->list(std::nullopt, std::nullopt);
    } catch (const util::Error& e) {
      EXPECT_NE(std::string(e.what()).find("machine"), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not one of our errors: " << e.what();
    }
  }
}

namespace {

// Counts only GET requests to the app's machines collection, so creates, stops and gets of single
// machines are not counted.
int list_calls(const mt::FakeMachines& fake) {
  int n = 0;
  for (const auto& q : fake.requests()) n += q.method == "GET" && q.path == "/v1/apps/mediators-acme/machines";
  return n;
}

// A clock the test moves by hand.
struct ManualClock {
  // Starts at the zero time point and only moves when a test adds to it. Cache windows can be
  // crossed exactly, without waiting.
  std::chrono::steady_clock::time_point now{};
  void attach(MachinesOrchestrator& orch) {
    // The lambda captures this, so the clock must outlive every lookup made through the
    // orchestrator it is attached to.
    orch.set_clock([this] { return now; });
  }
};

}  // namespace

// The kept index answers exactly what a filtered list answers, for every
// kind of machine the platform may hold, with one list for all lookups.
TEST(MachinesOrchestratorIndex, SameContainersAsAFilteredList) {
  Rig r;
  ManualClock clock;
  clock.attach(*r.orch);
  r.fake.add_mediator("a", "S1", "m1");
  r.fake.add_mediator("b", "S2", "m10", "stopped");
  // A second m1 machine is added after "a". The index must keep list order, so "a" comes first.
  r.fake.add_mediator("c", "S3", "m1", "destroying");  // a second machine of m1: listed after "a"
  r.fake.add_machine({{"id", "x"}, {"name", "mediator-S4"}, {"state", "started"}, {"config", nullptr}});
  r.fake.add_machine(
      {{"id", "y"},
       {"name", "other-S5"},
       {"state", "started"},
       {"config", {{"image", "i"}, {"services", {{{"ports", {{{"port", 1}}}}}}}, {"metadata", {{"meter_id", "m5"}}}}}});
  r.fake.add_machine(
      {{"id", "n"},
       {"name", "mediator-S6"},
       {"state", "started"},
       {"config", {{"image", "i"}, {"services", {{{"ports", {{{"port", 1}}}}}}}, {"metadata", {{"meter_id", 6}}}}}});
  r.fake.add_machine({{"id", "u"},
                      {"name", "mediator-S7"},
                      {"state", "started"},
                      {"config", {{"image", "i"}, {"services", {{{"ports", {{{"port", 1}}}}}}}}}});
  r.fake.add_machine({{"id", "z"},
                      {"name", "mediator-S8"},
                      {"state", "started"},
                      {"config", {{"image", "i"}, {"metadata", {{"meter_id", "m8"}}}}}});  // no services

  // Covers a meter with two machines, a meter that is a prefix of another, machines that are
  // dropped, and the empty string.
  const std::vector<std::string> meters = {"m1", "m10", "m", "m4", "m5", "6", "m6", "m7", ""};
  for (const auto& m : meters) {
    SCOPED_TRACE(m);
    EXPECT_EQ(ids(r.orch->find_by_metadata("meter_id", m)),
              ids(r.orch->list(std::make_pair(std::string("meter_id"), m))));
  }
  // A machine that cannot be converted fails its own lookup as the list does.
  EXPECT_THROW(r.orch->list(std::make_pair(std::string("meter_id"), std::string("m8"))), util::LookupError);
  // Machine z cannot be converted, and the indexed lookup must throw the same LookupError as the
  // filtered list.
  EXPECT_THROW(r.orch->find_by_metadata("meter_id", "m8"), util::LookupError);
  // Another key is indexed from the same kept list.
  EXPECT_EQ(ids(r.orch->find_by_metadata("vantor_host", "10.0.0.1")),
            ids(r.orch->list(std::make_pair(std::string("vantor_host"), std::string("10.0.0.1")))));

  // Each filtered list costs one GET: the 9 meters, plus m8 and vantor_host, make 11. Adding the
  // single list behind all indexed lookups gives 12.
  int lists_for_the_filtered_calls = static_cast<int>(meters.size()) + 2;
  EXPECT_EQ(list_calls(r.fake), lists_for_the_filtered_calls + 1);  // one list served every indexed lookup

  auto full = r.orch->find_by_metadata("meter_id", "m1");
  ASSERT_EQ(full.size(), 2u);
  // "c" comes second and keeps its converted REMOVING state. The index stores full containers, not
  // just ids.
  EXPECT_EQ(full[1].status, ContainerState::REMOVING);
  EXPECT_EQ(full[0].metadata, (std::map<std::string, std::string>{{"meter_id", "m1"}, {"vantor_host", "10.0.0.1"}}));
}

TEST(MachinesOrchestratorIndex, MachineAddedAfterTheFirstList) {
  Rig r;
  ManualClock clock;
  clock.attach(*r.orch);
  r.fake.add_mediator("a", "S1", "m1");
  EXPECT_EQ(r.orch->mediator_address("m1", "S1"), "mediators-acme.flycast:50051");
  // The first lookup fills the index with one list.
  EXPECT_EQ(list_calls(r.fake), 1);

  r.fake.add_mediator("b", "S2", "m2");
  // Within 30 s of the last list a miss does not ask again...
  clock.now += std::chrono::seconds(29);
  // At 29 s the kept list is still fresh, so the new machine stays unseen and the miss prints "no
  // match".
  EXPECT_EQ(r.orch->mediator_address("m2", "S2"), std::nullopt);
  EXPECT_EQ(r.out.str(), "no match for meters with id m2\n");
  EXPECT_EQ(list_calls(r.fake), 1);
  // ...after that it lists once more and finds the new machine.
  clock.now += std::chrono::seconds(1);
  // At exactly 30 s a miss triggers a new list, so the window ends at 30 s inclusive.
  EXPECT_EQ(r.orch->mediator_address("m2", "S2"), "mediators-acme.flycast:50051");
  EXPECT_EQ(list_calls(r.fake), 2);
  EXPECT_EQ(ids(r.orch->find_by_metadata("meter_id", "m2")), std::vector<std::string>{"b"});
  // Meters without a machine cost one list per 30 s, not one each.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(r.orch->mediator_address("gone" + std::to_string(i), "S"), std::nullopt);
  EXPECT_EQ(list_calls(r.fake), 2);
  clock.now += std::chrono::seconds(31);
  // At t = 61 s the first miss lists again and the second reuses it: 3 lists.
  EXPECT_EQ(r.orch->mediator_address("gone", "S"), std::nullopt);
  EXPECT_EQ(r.orch->mediator_address("gone", "S"), std::nullopt);
  EXPECT_EQ(list_calls(r.fake), 3);
  // A hit never lists again, however old the list.
  clock.now += std::chrono::hours(1);
  // A hit answers from the kept list even an hour later. Only a miss can trigger a new list.
  EXPECT_EQ(r.orch->mediator_address("m1", "S1"), "mediators-acme.flycast:50051");
  EXPECT_EQ(list_calls(r.fake), 3);

  // A machine created through this orchestrator is found at once.
  EXPECT_EQ(r.orch->create("serve", "m3", "S3", "10.0.0.3", std::nullopt, std::nullopt, true), "m1");
  EXPECT_EQ(r.orch->find_by_metadata("meter_id", "m3").size(), 1u);
  // The count rises from 3 to 4 across the create and the lookup that follows it.
  EXPECT_EQ(list_calls(r.fake), 4);
}

// A failed list counts as an empty one for the same 30 s as a good one: a
// failing platform is asked once per 30 s, not once per meter.
TEST(MachinesOrchestratorIndex, FailedListIsKeptForThirtySeconds) {
  Rig r;
  ManualClock clock;
  clock.attach(*r.orch);
  r.fake.add_mediator("a", "S1", "m1");
  r.fake.fail_next("list", 1);
  util::LogCapture cap;
  // The list answers with an error, so the lookup gets no address and a single warning is logged.
  EXPECT_EQ(r.orch->mediator_address("m1", "S1"), std::nullopt);
  EXPECT_EQ(
      cap.find(R"(failed to get machines {"error":"injected failure","status":500})", util::Level::warning).size(), 1u);
  clock.now += std::chrono::seconds(29);
  // The failure is kept like an empty list: ten misses within 29 s cause no further list.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.orch->mediator_address("m1", "S1"), std::nullopt);
  EXPECT_EQ(list_calls(r.fake), 1);
  clock.now += std::chrono::seconds(1);
  // At 30 s the platform is asked again and now answers, so the machine is found.
  EXPECT_EQ(r.orch->mediator_address("m1", "S1"), "mediators-acme.flycast:50051");
  EXPECT_EQ(list_calls(r.fake), 2);
}

// A platform that takes the connection and never answers: each list ends
// after FLY_API_TIMEOUT_SECONDS and is remembered as failed, so lookups from
// a pool of workers cost one time-out per 30 s between them, never one each;
// every lookup fails (none is "no container") and notes the platform
// unreachable on its own thread.
TEST(MachinesOrchestratorIndex, PlatformThatNeverAnswersCostsOneTimeOutPerThirtySeconds) {
  mt::FakeMachines fake;
  fake.add_mediator("a", "S1", "m1");
  // The proxy is aimed at the fake's port, taken from after the last ':' of its url. Once frozen,
  // it accepts connections but never answers.
  mt::TcpProxy hung(std::stoi(fake.url().substr(fake.url().rfind(':') + 1)));
  hung.freeze();
  MachinesSettings settings;
  settings.api_base_url = "http://127.0.0.1:" + std::to_string(hung.port());
  // A one-second API timeout bounds how long a single list can hang.
  settings.api_timeout_seconds = 1;
  auto orch = std::make_shared<MachinesOrchestrator>("fly-secret-token", "127.0.0.1", "img", "mediators-acme",
                                                     std::nullopt, std::nullopt, std::nullopt, settings);
  std::ostringstream out;
  std::istringstream in;
  orch->set_console(in, out);
  ManualClock clock;
  clock.attach(*orch);
  util::LogCapture cap;
  util::WorkerPool pool(4);
  std::vector<std::future<util::Unreachable>> lookups;
  for (int i = 0; i < 12; ++i) {
    lookups.push_back(pool.submit([&, i] {
      // Clears any note left on this pooled thread by an earlier task, so the value returned next
      // belongs to this lookup alone.
      util::take_unreachable();
      EXPECT_THROW(orch->mediator_address("m" + std::to_string(i), "S"), util::GeneralError);
      return util::take_unreachable();
    }));
  }
  for (auto& l : lookups) EXPECT_EQ(l.get(), util::Unreachable::platform);
  // Twelve lookups on four workers led to a single connection: all of them shared the one
  // timed-out list.
  EXPECT_EQ(hung.accepted(), 1u);
  EXPECT_EQ(out.str(), "");  // no "no match" line: the platform never said so
  int warnings = 0;
  for (const auto& rec : cap.records()) {
    warnings += rec.level == util::Level::warning && rec.event.rfind("failed to get machines ", 0) == 0;
    EXPECT_EQ((rec.event + rec.fields.dump()).find("fly-secret-token"), std::string::npos) << rec.event;
  }
  EXPECT_EQ(warnings, 1);
  // The manual clock did not move during the real one-second timeout, so all of the above fell
  // within one window; advancing it by 30 s opens the next window.
  clock.now += std::chrono::seconds(30);
  EXPECT_THROW(orch->mediator_address("m1", "S1"), util::GeneralError);
  EXPECT_EQ(hung.accepted(), 2u);
  EXPECT_THROW(orch->mediator_address("m1", "S1"), util::GeneralError);
  // A second lookup in the new window reuses that window's failure, without connecting again.
  EXPECT_EQ(hung.accepted(), 2u);
}

// A list that did not come fails the lookup, naming the app and the cause,
// and notes the platform unreachable; an error answer of the platform is an
// empty list ("no match", nothing noted). Either is one list for the window.
TEST(MachinesOrchestratorIndex, ListThatDidNotComeFailsTheLookup) {
  struct Case {
    const char* name;
    std::optional<std::pair<int, std::string>> answer;  // none: nobody listens
    bool fails;
    const char* says;
  };
  const Case cases[] = {
      {"closed port", std::nullopt, true, "/v1/apps/mediators-acme/machines"},
      {"not a list", std::make_pair(200, std::string(R"({"machines":[]})")), true, "not a list"},
      {"not JSON", std::make_pair(200, std::string("<html>maintenance</html>")), true, "not JSON"},
      {"empty body", std::make_pair(200, std::string()), true, "not a list"},
      {"error answer", std::make_pair(503, std::string(R"({"error":"unavailable"})")), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachinesSettings settings;
    // A port with no listener. Rig would overwrite this url, so the orchestrator is rebuilt below
    // with these settings and the Rig's console.
    if (!c.answer) settings.api_base_url = "http://127.0.0.1:" + std::to_string(mt::free_port());
    Rig r(std::nullopt, settings);
    if (!c.answer) {
      r.orch = std::make_shared<MachinesOrchestrator>("fly-secret-token", "127.0.0.1", "img", "mediators-acme",
                                                      std::nullopt, std::nullopt, std::nullopt, settings);
      r.orch->set_console(r.in, r.out);
    }
    r.fake.add_mediator("a", "S1", "m1");
    // Enough failures (100) to cover every list in the case; each returns the given status and
    // body.
    if (c.answer) r.fake.fail_next("list", 100, c.answer->first, c.answer->second);
    ManualClock clock;
    clock.attach(*r.orch);
    // Three lookups with the clock held still: the first lists, and the others reuse its outcome.
    for (int i = 0; i < 3; ++i) {
      util::take_unreachable();
      if (c.fails) {
        try {
          r.orch->mediator_address("m1", "S1");
          ADD_FAILURE() << "the lookup gave an answer";
        } catch (const util::GeneralError& e) {
          EXPECT_NE(std::string(e.what()).find("the machines of app mediators-acme could not be listed"),
                    std::string::npos)
              << e.what();
          EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
          EXPECT_EQ(std::string(e.what()).find("fly-secret-token"), std::string::npos);
        }
        EXPECT_EQ(util::take_unreachable(), util::Unreachable::platform);
      } else {
        EXPECT_EQ(r.orch->mediator_address("m1", "S1"), std::nullopt);
        EXPECT_EQ(util::take_unreachable(), util::Unreachable::none);
      }
    }
    std::string no_match;
    if (!c.fails) {
      for (int i = 0; i < 3; ++i) no_match += "no match for meters with id m1\n";
    }
    EXPECT_EQ(r.out.str(), no_match);
    // The closed-port case never reaches the fake, so only the cases with a fake answer check the
    // count.
    if (c.answer) {
      EXPECT_EQ(list_calls(r.fake), 1);
    }
  }
}

// A list that failed after a good one: the machines already known keep
// their addresses; a meter the kept list cannot answer fails until the
// platform lists again.
TEST(MachinesOrchestratorIndex, FailedRelistKeepsTheKnownMachines) {
  Rig r;
  ManualClock clock;
  clock.attach(*r.orch);
  r.fake.add_mediator("a", "S1", "m1");
  EXPECT_EQ(r.orch->mediator_address("m1", "S1"), "mediators-acme.flycast:50051");
  r.fake.add_mediator("b", "S2", "m2");
  // After one good list, the next list returns truncated JSON ("[") with status 200.
  r.fake.fail_next("list", 1, 200, "[");
  clock.now += std::chrono::seconds(30);
  // At t = 30 s the relist fails. m2 is not in the kept list, so the lookup throws instead of
  // reporting no match.
  EXPECT_THROW(r.orch->mediator_address("m2", "S2"), util::GeneralError);
  // m1 is still answered from the list kept before the failure.
  EXPECT_EQ(r.orch->mediator_address("m1", "S1"), "mediators-acme.flycast:50051");
  clock.now += std::chrono::seconds(29);
  // At t = 59 s the failure is still within its window: m2 throws again and no new list is made.
  EXPECT_THROW(r.orch->mediator_address("m2", "S2"), util::GeneralError);
  EXPECT_EQ(list_calls(r.fake), 2);
  clock.now += std::chrono::seconds(1);
  // At t = 60 s the list succeeds, and m2 is found.
  EXPECT_EQ(r.orch->mediator_address("m2", "S2"), "mediators-acme.flycast:50051");
  EXPECT_EQ(list_calls(r.fake), 3);
}
