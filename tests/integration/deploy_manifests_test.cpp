// The Kubernetes manifests in deploy/kubernetes, parsed as YAML and validated
// against the Kubernetes models (npm package kubernetes-models, installed
// once into a cache folder), plus the rules the sharded fleet jobs need.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process.hpp"

namespace mt = meterops::testing;

namespace {

std::string cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string base = xdg && *xdg ? xdg : std::string(home && *home ? home : "/tmp") + "/.cache";
  return base + "/meterops/k8s-models";
}

mt::ProcessResult shell(const std::string& script, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  mt::ProcessOptions o;
  o.timeout = timeout;
  return mt::run_process("/bin/sh", {"-c", script}, o);
}

}  // namespace

TEST(DeployManifests, ValidAgainstKubernetesModels) {
  if (shell("command -v npm && command -v node").status != 0)
    GTEST_SKIP() << "npm is not installed: manifests not validated";
  std::string cache = cache_folder();
  if (shell("test -f '" + cache + "/node_modules/kubernetes-models/package.json' && test -f '" + cache +
            "/node_modules/js-yaml/package.json'")
          .status != 0) {
    auto install = shell("mkdir -p '" + cache + "' && npm install --prefix '" + cache +
                             "' --no-audit --no-fund --silent kubernetes-models@4 js-yaml@4",
                         std::chrono::seconds(600));
    ASSERT_EQ(install.status, 0) << "npm install of kubernetes-models failed:\n" << install.err;
  }
  auto r = shell("NODE_PATH='" + cache + "/node_modules' node '" + mt::source_path("tests/deploy/check_manifests.js") +
                 "' '" + mt::source_path("deploy/kubernetes") + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("7 CronJobs checked, 0 problems"), std::string::npos) << r.out;
}

// The checker itself must refuse the faults it is there for.
TEST(DeployManifests, CheckerRefusesBrokenManifests) {
  if (shell("command -v npm && command -v node").status != 0) GTEST_SKIP() << "npm is not installed";
  std::string cache = cache_folder();
  if (shell("test -f '" + cache + "/node_modules/kubernetes-models/package.json'").status != 0) {
    GTEST_SKIP() << "kubernetes-models not installed yet (ValidAgainstKubernetesModels installs it)";
  }
  struct Case {
    std::string file, from, to, problem;
  };
  const std::vector<Case> cases = {
      {"token-dispatch-batch.yaml", "parallelism: 2", "paralelism: 2", "completions and parallelism"},
      {"clock-drift-repair.yaml", "restartPolicy: Never", "restartPolicy: Sometimes", "restartPolicy"},
      {"fleet-sync-hourly.yaml", "concurrencyPolicy: Forbid", "concurrencyPolicy: Allow",
       "concurrencyPolicy must be Forbid"},
      {"fleet-sync-daily.yaml", "value: \"4\"", "value: \"3\"", "SHARD_COUNT must be \"4\""},
      {"pushgateway.yaml", "containerPort: 9091", "containerPort: \"x\"", "must be integer"},
      {"credit-mode-sweep.yaml", "terminationGracePeriodSeconds: 150", "terminationGracePeriodSeconds: 45",
       "terminationGracePeriodSeconds must be above 60"},
      {"token-dispatch-batch.yaml", "\"--reconcile\"", "\"--dry-run\"", "the reconcile run must come before"},
      {"settings.yaml", "kind: ConfigMap", "kind: ConfigMapp", "no Kubernetes model"},
  };
  for (const auto& c : cases) {
    mt::TempDir dir;
    ASSERT_EQ(shell("cp '" + mt::source_path("deploy/kubernetes") + "'/*.yaml '" + dir.path() + "/'").status, 0);
    std::string path = dir.file(c.file);
    std::string text = mt::read_file(path);
    auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.file << ": " << c.from;
    mt::write_file(path, text.replace(at, c.from.size(), c.to));
    auto r = shell("NODE_PATH='" + cache + "/node_modules' node '" +
                   mt::source_path("tests/deploy/check_manifests.js") + "' '" + dir.path() + "'");
    EXPECT_EQ(r.status, 1) << c.file << ": " << c.to;
    EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
  }
}
