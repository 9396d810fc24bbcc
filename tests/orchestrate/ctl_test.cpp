// The operator's console for mediator containers, in process.
#include "orchestrate/adapter/ctl.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_machines.hpp"
#include "util/errors.hpp"
#include "util/program.hpp"

namespace mt = meterops::testing;
using namespace meterops;
using namespace meterops::orchestrate;

namespace {

struct Rig {
  mt::FakeMachines fake;
  std::unique_ptr<MachinesOrchestrator> orch;
  std::istringstream in;
  std::ostringstream console;  // the orchestrator's own prints
  explicit Rig(const std::string& image = "img:1") {
    MachinesSettings s;
    s.api_base_url = fake.url();
    orch = std::make_unique<MachinesOrchestrator>("t", "127.0.0.1", image, "mediators-acme", std::nullopt, std::nullopt,
                                                  std::nullopt, s);
    orch->set_console(in, console);
    orch->set_sleep([](std::chrono::seconds) {});
  }
  // Parses `args` as the program would, runs, returns status and report.
  std::pair<int, std::string> ctl(std::vector<std::string> args) {
    CLI::App app{"ctl"};
    CtlOptions o;
    add_ctl_commands(app, o);
    std::reverse(args.begin(), args.end());
    app.parse(args);
    std::ostringstream out;
    int rc = run_ctl(o, *orch, out, in);
    return {rc, out.str()};
  }
};

}  // namespace

TEST(Ctl, ListPrintsAlignedTable) {
  Rig r;
  r.fake.add_mediator("d8e1", "S1", "m1", "started");
  r.fake.add_mediator("e2", "S22", "m2", "stopped");
  auto [rc, out] = r.ctl({"list"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "ID    NAME          STATE    PORT  METER_ID  VANTOR_HOST  IMAGE\n"
            "d8e1  mediator-S1   started  443   m1        10.0.0.1     img\n"
            "e2    mediator-S22  stopped  443   m2        10.0.0.1     img\n");
  EXPECT_EQ(r.ctl({"list", "--state", "stopped"}).second.find("d8e1"), std::string::npos);
  auto one = r.ctl({"list", "--meter-id", "m1"}).second;
  EXPECT_NE(one.find("d8e1"), std::string::npos);
  EXPECT_EQ(one.find("e2 "), std::string::npos);
  EXPECT_EQ(r.ctl({"list", "--meter-id", "m9"}).second, "ID  NAME  STATE  PORT  METER_ID  VANTOR_HOST  IMAGE\n");
}

TEST(Ctl, States) {
  EXPECT_EQ(parse_state("destroying"), ContainerState::REMOVING);
  EXPECT_EQ(parse_state("started"), ContainerState::STARTED);
  try {
    parse_state("Started");
    ADD_FAILURE();
  } catch (const util::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("'Started'"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("destroying"), std::string::npos);
  }
}

TEST(Ctl, CreateStartStopDestroyAddress) {
  Rig r;
  r.in.str("y\n");
  auto [rc, out] =
      r.ctl({"create", "--meter-id", "m3", "--serial", "S3", "--ip-address", "10.0.0.3", "--port", "8443"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "created m1\n");
  auto machine = r.fake.machines().at(0);
  EXPECT_EQ(machine["name"], "mediator-S3");
  EXPECT_EQ(machine["config"]["services"][0]["ports"][0]["port"], 8443);
  EXPECT_FALSE(machine["config"].contains("init"));  // no --cmd: the image's own command

  EXPECT_EQ(r.ctl({"start", "m1"}).second, "started m1\n");
  EXPECT_EQ(r.ctl({"stop", "m1", "--yes"}).second, "stopped m1\n");
  EXPECT_EQ(r.ctl({"address", "--meter-id", "m3", "--serial", "S3"}),
            std::make_pair(0, std::string("mediators-acme.flycast:50051\n")));
  EXPECT_EQ(r.ctl({"address", "--meter-id", "m4", "--serial", "S4"}).first, 1);
  EXPECT_NE(r.console.str().find("no match for meters with id m4\n"), std::string::npos);
  EXPECT_EQ(r.ctl({"destroy", "m1", "--force", "--yes"}).first, 0);
  EXPECT_NE(r.console.str().find("destroy_rsp [m1]: "), std::string::npos);
  EXPECT_TRUE(r.fake.machines().empty());
}

TEST(Ctl, CreateNeedsAnImageAndAValidPort) {
  Rig r("");
  EXPECT_THROW(r.ctl({"create", "--meter-id", "m", "--serial", "S", "--ip-address", "h", "--yes"}), util::GeneralError);
  EXPECT_TRUE(r.fake.requests().empty());
  Rig p;
  EXPECT_THROW(p.ctl({"create", "--meter-id", "m", "--serial", "S", "--ip-address", "h", "--port", "0"}),
               CLI::ValidationError);
  EXPECT_THROW(p.ctl({"destroy"}), CLI::RequiredError);
  EXPECT_THROW(p.ctl({}), CLI::RequiredError);
}

// stop and destroy ask as create does: only "y" proceeds, and no answer (no
// terminal) refuses; --dry-run calls nothing and asks nothing.
TEST(Ctl, StopAndDestroyAskFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    bool proceeds;
    std::string prompt;  // the end of the prompt; "" when none is written
  };
  const std::string stop = "\nFly App:    mediators-acme\nRegion:     lhr\nMachine:    d1\n\n";
  const Case cases[] = {
      {{"stop", "d1"}, "y\n", true, stop + "Stop machine with these details (y/n): "},
      {{"stop", "d1"}, "", false, stop + "Stop machine with these details (y/n): "},
      {{"stop", "d1"}, "Y\n", false, "Stop machine with these details (y/n): "},
      {{"stop", "d1"}, "yes\n", false, "Stop machine with these details (y/n): "},
      {{"stop", "d1", "--yes"}, "", true, ""},
      {{"stop", "d1", "--dry-run"}, "y\n", false, ""},
      {{"destroy", "d1"}, "y\n", true, "Machine:    d1\nForce:      no\n\nDestroy machine with these details (y/n): "},
      {{"destroy", "d1", "--force"}, "\n", false, "Force:      yes\n\nDestroy machine with these details (y/n): "},
      {{"destroy", "d1"}, "", false, "Destroy machine with these details (y/n): "},
      {{"destroy", "d1", "--yes"}, "", true, ""},
      {{"destroy", "d1", "--force", "--dry-run"}, "", false, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown + "answering '" + c.answer + "'");
    Rig r;
    r.fake.add_mediator("d1", "S1", "m1", "started");
    CLI::App app{"ctl"};
    CtlOptions o;
    add_ctl_commands(app, o);
    auto args = c.args;
    std::reverse(args.begin(), args.end());
    app.parse(args);
    std::istringstream in(c.answer);
    std::ostringstream out;
    util::LogCapture cap;
    int rc = -1;
    try {
      rc = run_ctl(o, *r.orch, out, in);
    } catch (const util::ExitRequest& x) {
      rc = x.status;
    }
    bool dry = o.dry_run;
    EXPECT_EQ(rc, c.proceeds || dry ? 0 : 1);
    EXPECT_EQ(!r.fake.requests().empty(), c.proceeds);
    EXPECT_EQ(r.fake.machines().size(), c.proceeds && c.args[0] == "destroy" ? 0u : 1u);
    if (c.prompt.empty()) {
      EXPECT_EQ(out.str().find("(y/n)"), std::string::npos) << out.str();
    } else {
      std::string want = c.prompt + (c.proceeds ? "" : "\naborting ...\n\n");
      EXPECT_NE(out.str().find(want), std::string::npos) << out.str();
    }
    if (dry) {
      auto records = cap.records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].event.rfind("dry run: would ", 0), 0u) << records[0].event;
      EXPECT_NE(records[0].event.find("machine d1 of app mediators-acme"), std::string::npos) << records[0].event;
    }
    bool unanswered = !c.proceeds && !dry && c.answer.empty();
    EXPECT_EQ(cap.records().size() == 1 && cap.records()[0].event.find("pass --yes") != std::string::npos, unanswered);
  }
}
