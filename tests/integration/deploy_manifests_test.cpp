// The Kubernetes manifests in deploy/kubernetes, rendered with `kubectl
// kustomize` and every rendered object validated against the Kubernetes models
// (npm package kubernetes-models, installed once into a cache folder), plus
// the rules the sharded fleet jobs need (tests/deploy/check_manifests.js).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.hpp"

namespace mt = meterops::testing;
namespace fs = std::filesystem;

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

// Empty when the checker can run (the models installed once); else why not.
std::string checker_missing() {
  // scripts/setup installs npm: missing is a failure (the caller's skip then
  // reports failed); a registry out of reach is a skip.
  if (shell("command -v npm && command -v node").status != 0) {
    ADD_FAILURE() << "npm is not installed (scripts/setup installs it): manifests not validated";
    return "npm is not installed";
  }
  std::string cache = cache_folder();
  if (shell("test -f '" + cache + "/node_modules/kubernetes-models/package.json' && test -f '" + cache +
            "/node_modules/js-yaml/package.json'")
          .status != 0) {
    auto install = shell("mkdir -p '" + cache + "' && npm install --prefix '" + cache +
                             "' --no-audit --no-fund --silent kubernetes-models@4 js-yaml@4",
                         std::chrono::seconds(600));
    if (install.status != 0) return "npm install of kubernetes-models failed:\n" + install.err;
  }
  return "";
}

mt::ProcessResult check(const std::string& folder) {
  return shell("NODE_PATH='" + cache_folder() + "/node_modules' node '" +
               mt::source_path("tests/deploy/check_manifests.js") + "' '" + folder + "'");
}

// The tracked files of deploy/kubernetes, copied into `dir` (never the real
// meterops.env).
void copy_manifests(const mt::TempDir& dir) {
  for (const auto& entry : fs::directory_iterator(mt::source_path("deploy/kubernetes"))) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".yaml") || name == "meterops.env.example") fs::copy_file(entry.path(), dir.file(name));
  }
}

// A throw-away meterops.env made from the example, as an operator starts one.
void throwaway_keys(const mt::TempDir& dir) {
  fs::copy_file(dir.file("meterops.env.example"), dir.file("meterops.env"), fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(DeployManifests, RenderedManifestsValidAgainstKubernetesModels) {
  if (auto why = checker_missing(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(shell("command -v kubectl").status, 0) << "kubectl not found (scripts/setup installs kubernetes-client)";
  // The operator's own keys when they are there; else keys made from the example.
  std::string folder = mt::source_path("deploy/kubernetes");
  mt::TempDir dir;
  if (!fs::exists(folder + "/meterops.env")) {
    copy_manifests(dir);
    throwaway_keys(dir);
    folder = dir.path();
  }
  auto r = check(folder);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("7 CronJobs checked, 0 problems"), std::string::npos) << r.out;
}

// The checker itself must refuse the faults it is there for: each case is one
// edit of a copy of the manifests, and the problem the checker must name.
TEST(DeployManifests, CheckerRefusesBrokenManifests) {
  if (auto why = checker_missing(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(shell("command -v kubectl").status, 0) << "kubectl not found (scripts/setup installs kubernetes-client)";
  struct Case {
    std::string file, from, to, problem;
  };
  const std::string failing = "values: [2, 3, 4, 5, 10, 11]";
  const std::vector<Case> cases = {
      // Models and the sharded jobs.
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
      {"fleet-sync-hourly.yaml", "timeZone: \"Etc/UTC\"", "timeZone: \"Europe/London\"",
       "fleet-sync-hourly: timeZone must be \"Etc/UTC\""},
      // Retries per shard, and a failure policy by exit status.
      {"fleet-sync-daily.yaml", "backoffLimitPerIndex: 1", "backoffLimit: 1",
       "backoffLimit counts failures across indexes"},
      {"clock-drift-repair.yaml", "backoffLimitPerIndex: 1", "backoffLimitPerIndex: 0", "so status 1 is retried"},
      {"wallet-floor-job.yaml", "maxFailedIndexes: 0", "", "maxFailedIndexes must be set"},
      {"fleet-sync-daily.yaml", failing, "values: [2, 4, 5, 10, 11]",
       "exit status 3 of fleet-sync-daily must fail the Job at once (FailJob, not Count)"},
      {"token-dispatch-batch.yaml", "operator: In", "containerName: token-dispatch-batch\n              operator: In",
       "exit status 4 of token-reconcile must fail the Job at once"},
      {"fleet-sync-hourly.yaml", failing, "values: [1, 2, 3, 4, 5, 10, 11]",
       "exit status 1 of fleet-sync-hourly must be retried (Count, not FailJob)"},
      {"wallet-floor-job.yaml", "values: [2, 3, 4]", failing, "exit status 5 of wallet-floor-job must be retried"},
      {"credit-mode-sweep.yaml", "restartPolicy: Never", "restartPolicy: OnFailure",
       "restartPolicy must be Never (podFailurePolicy needs it)"},
      {"fleet-sync-12hourly.yaml", "action: Ignore", "action: Count", "(DisruptionTarget) must be Ignored"},
      // Hardened pods.
      {"fleet-sync-hourly.yaml", "runAsNonRoot: true", "runAsNonRoot: false", "runAsNonRoot must be true"},
      {"wallet-floor-job.yaml", "runAsUser: 65532", "runAsUser: 0", "runAsUser and runAsGroup must be set, not root"},
      {"clock-drift-repair.yaml", "runAsGroup: 65532", "runAsGroup: 1000", "runAsUser and runAsGroup must be 65532"},
      {"fleet-sync-daily.yaml", "fsGroup: 65532", "", "fsGroup must be set"},
      {"pushgateway.yaml", "type: RuntimeDefault", "type: Unconfined", "seccompProfile must be RuntimeDefault"},
      {"token-dispatch-batch.yaml", "readOnlyRootFilesystem: true", "readOnlyRootFilesystem: false",
       "container token-reconcile: readOnlyRootFilesystem must be true"},
      {"credit-mode-sweep.yaml", "allowPrivilegeEscalation: false", "allowPrivilegeEscalation: true",
       "allowPrivilegeEscalation must be false"},
      {"pushgateway.yaml", "drop: [\"ALL\"]", "drop: [\"NET_RAW\"]", "capabilities must drop ALL"},
      {"wallet-floor-job.yaml", "automountServiceAccountToken: false", "automountServiceAccountToken: true",
       "automountServiceAccountToken must be false"},
      {"fleet-sync-hourly.yaml", "cpu: 250m", "", "resources.requests.cpu must be set"},
      {"kustomization.yaml", "newTag: \"1.0.0\"", "newTag: \"latest\"", "must be pinned by a version tag or digest"},
      {"pushgateway.yaml", "prom/pushgateway:v1.5.1", "prom/pushgateway", "must be pinned"},
      // Files the programs read.
      {"fleet-sync-hourly.yaml", "mountPath: /tmp", "mountPath: /scratch", "/tmp must be a writable emptyDir"},
      {"clock-drift-repair.yaml", "mountPath: /etc/meterops/tls", "mountPath: /etc/tls",
       "MEDIATOR_CA_CERT /etc/meterops/tls/ca.crt is not a file of a volume mounted there"},
      {"fleet-sync-daily.yaml", "path: client.key", "path: tls.key",
       "MEDIATOR_CLIENT_KEY /etc/meterops/tls/client.key"},
      {"wallet-floor-job.yaml", "readOnly: true", "readOnly: false", "must be mounted read-only"},
      {"token-dispatch-batch.yaml", "defaultMode: 0440", "defaultMode: 0444", "is readable by others (mode 444)"},
      {"fleet-sync-daily.yaml", "name: meterops-mediator-tls\n                      optional: true",
       "name: meterops-mediator-tls", "Secret meterops-mediator-tls is not rendered here (and not optional)"},
      // Namespaces, the Pushgateway, keys.
      {"kustomization.yaml", "namespace: meterops\n", "", "no namespace; the kustomization must set one"},
      {"settings.yaml", "http://pushgateway:9091", "http://pushgateway.monitoring.svc:9091",
       "METRICS_PUSHGATEWAY http://pushgateway.monitoring.svc:9091 names no Service"},
      {"settings.yaml", "http://pushgateway:9091", "http://pushgateway:9092", "names no Service port"},
      {"settings.yaml", "apiVersion: v1\nkind: ConfigMap",
       "apiVersion: v1\nkind: Secret\nmetadata:\n  name: extra-keys\nstringData:\n  FLY_API_TOKEN: \"replace-me\"\n"
       "---\napiVersion: v1\nkind: ConfigMap",
       "settings.yaml: a Secret in a tracked file"},
      {"settings.yaml", "FLY_REGION: \"lhr\"", "FLY_REGION: \"lhr\"\n  FLOWS_ROLE_KEY: \"abc\"",
       "FLOWS_ROLE_KEY in clear"},
      {"fleet-sync-hourly.yaml", "value: \"4\"",
       "value: \"4\"\n                - name: FLOWS_ROLE_KEY\n                  value: \"abc\"",
       "FLOWS_ROLE_KEY given in clear"},
      {"kustomization.yaml", "env: meterops.env", "literals: [\"FLY_API_TOKEN=x\"]",
       "the Secret meterops-keys must come from meterops.env"},
      {"meterops.env.example", "FLY_API_TOKEN=\n", "", "Secret meterops-keys lacks FLY_API_TOKEN"},
      {"meterops.env.example", "FLOWS_ROLE_KEY=", "FLOWS_ROLE_KEY=abc",
       "meterops.env.example: FLOWS_ROLE_KEY has a value"},
      {"kustomization.yaml", "  - wallet-floor-job.yaml\n", "",
       "kustomization.yaml: does not list wallet-floor-job.yaml"},
  };
  for (const auto& c : cases) {
    mt::TempDir dir;
    copy_manifests(dir);
    std::string path = dir.file(c.file);
    std::string text = mt::read_file(path);
    auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.file << ": " << c.from;
    mt::write_file(path, text.replace(at, c.from.size(), c.to));
    throwaway_keys(dir);
    auto r = check(dir.path());
    EXPECT_EQ(r.status, 1) << c.file << ": " << c.to << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.problem), std::string::npos) << c.file << ": " << c.to << "\n" << r.out << r.err;
  }
}

// The keys stay out of git and out of what the checker prints, even when
// kustomize cannot read meterops.env and quotes it.
TEST(DeployManifests, KeysStayOutOfGitAndOutput) {
  if (shell("git -C '" + mt::source_path("") + "' rev-parse --git-dir").status == 0) {
    EXPECT_EQ(shell("git -C '" + mt::source_path("") + "' check-ignore -q deploy/kubernetes/meterops.env").status, 0)
        << "deploy/kubernetes/meterops.env must be git-ignored";
    EXPECT_NE(
        shell("git -C '" + mt::source_path("") + "' check-ignore -q deploy/kubernetes/meterops.env.example").status, 0);
  }
  if (auto why = checker_missing(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(shell("command -v kubectl").status, 0) << "kubectl not found (scripts/setup installs kubernetes-client)";
  mt::TempDir dir;
  copy_manifests(dir);
  mt::write_file(
      dir.file("meterops.env"),
      "SUPABASE_ANON_KEY=anon-6b1d2c\nFLOWS_ROLE_KEY role-key-7e3a9f\nPUBLIC_BACKEND_ROLE_KEY=backend-5c8e1a\n"
      "FLY_API_TOKEN=fly-token-2d4b6f\n");
  auto r = check(dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const char* value : {"anon-6b1d2c", "role-key-7e3a9f", "backend-5c8e1a", "fly-token-2d4b6f"}) {
    EXPECT_EQ(r.out.find(value), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(value), std::string::npos) << r.err;
  }
}
