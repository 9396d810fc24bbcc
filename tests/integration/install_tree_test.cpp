// `cmake --install` of this build folder into a fresh prefix gives a tree whose
// programs run: every program of apps/ in bin/, the test tools only with
// `--component testtools`, the systemd units and the example settings under
// share/meterops/, and never a real settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "support/process.hpp"

namespace mt = meterops::testing;
namespace fs = std::filesystem;

namespace {

std::string build_dir() { return fs::path(mt::bin_path("fleet_sync")).parent_path().parent_path().string(); }

// The cmake that configured this build folder.
std::string cmake_command() {
  std::smatch m;
  std::string cache = mt::read_file(build_dir() + "/CMakeCache.txt");
  if (std::regex_search(cache, m, std::regex("\nCMAKE_COMMAND:INTERNAL=([^\n]+)"))) return m[1];
  return "cmake";
}

mt::ProcessResult install(const std::string& prefix, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--install", build_dir(), "--prefix", prefix};
  args.insert(args.end(), more.begin(), more.end());
  mt::ProcessOptions o;
  o.timeout = std::chrono::seconds(120);
  return mt::run_process(cmake_command(), args, o);
}

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

mt::ProcessResult help(const std::string& program) {
  mt::ProcessOptions o;
  o.clear_env = true;  // no settings: --help must not need any
  o.timeout = std::chrono::seconds(30);
  return mt::run_process(program, {"--help"}, o);
}

}  // namespace

TEST(InstallTree, ProgramsAndDeployFilesRunFromThePrefix) {
  mt::TempDir prefix;
  auto r = install(prefix.path());
  ASSERT_EQ(r.status, 0) << "cmake --install failed (every program must be built first):\n" << r.out << r.err;

  std::set<std::string> programs;
  for (const auto& e : fs::directory_iterator(mt::source_path("apps"))) programs.insert(e.path().stem().string());
  EXPECT_EQ(names_in(prefix.file("bin")), programs) << "bin/ holds the programs of apps/ and nothing else";
  auto fleet_sync = help(prefix.file("bin/fleet_sync"));
  EXPECT_EQ(fleet_sync.status, 0) << fleet_sync.out << fleet_sync.err;
  EXPECT_NE(fleet_sync.out.find("--freq"), std::string::npos) << fleet_sync.out;

  // The units and the example settings, as they are in deploy/systemd.
  std::set<std::string> units;
  for (const auto& name : names_in(mt::source_path("deploy/systemd"))) {
    if (name.ends_with(".service") || name.ends_with(".timer")) units.insert(name);
  }
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(names_in(prefix.file("share/meterops/systemd")), units);
  for (const auto& name : units) {
    EXPECT_EQ(mt::read_file(prefix.file("share/meterops/systemd/" + name)),
              mt::read_file(mt::source_path("deploy/systemd/" + name)))
        << name;
  }
  EXPECT_EQ(mt::read_file(prefix.file("share/meterops/meterops.env.example")),
            mt::read_file(mt::source_path("deploy/systemd/meterops.env.example")));
  for (const auto& e : fs::recursive_directory_iterator(prefix.path())) {
    EXPECT_NE(e.path().filename(), "meterops.env") << e.path() << ": a real settings file was installed";
  }
}

TEST(InstallTree, TestToolsOnlyWithTheirComponent) {
  mt::TempDir prefix;
  auto r = install(prefix.path(), {"--component", "testtools"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(names_in(prefix.file("bin")), (std::set<std::string>{"mediator_sim", "rest_gateway"}));
  EXPECT_FALSE(fs::exists(prefix.file("share")));
  auto sim = help(prefix.file("bin/mediator_sim"));
  EXPECT_EQ(sim.status, 0) << sim.out << sim.err;
}

// deploy/image/runtime-packages is what the image installs besides its base:
// the Debian packages owning every library the installed programs link, and
// nothing more unless its line says why (a comment). A new link dependency
// that the list misses would give an image whose programs cannot start.
TEST(InstallTree, ImageRuntimePackagesAreWhatTheProgramsLink) {
#ifdef METEROPS_SANITIZED
  GTEST_SKIP() << "a sanitizer build links its runtimes, which the image never carries";
#endif
  mt::TempDir prefix;
  auto r = install(prefix.path(), {"--component", "programs", "--strip"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // ldd's paths may be the /lib or the /usr/lib spelling of a merged /usr;
  // dpkg knows one of them.
  // One dpkg -S for all candidate paths: it reads every package's file list.
  const std::string script = R"sh(set -e
cd "$2"
for f in "$1"/bin/*; do
  if ldd "$f" | grep -q 'not found'; then echo "MISSING $f"; ldd "$f" | grep 'not found'; fi
  ldd "$f" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
done | sort -u > libs
while read -r lib; do
  real=$(readlink -f "$lib")
  echo "$lib $real $(echo "$lib $real" | sed 's#/usr/lib/#/lib/#g;t;s#/lib/#/usr/lib/#g')"
done < libs > candidates
dpkg -S $(tr ' ' '\n' < candidates | sort -u) > owners 2>/dev/null || true
awk 'NR == FNR { i = index($0, ": "); p = substr($0, 1, i - 1); sub(/:.*/, "", p); owner[substr($0, i + 2)] = p; next }
     { pkg = ""; for (i = 1; i <= NF && pkg == ""; i++) if ($i in owner) pkg = owner[$i]; print "PKG " (pkg == "" ? "UNOWNED:" $1 : pkg) }' owners candidates
)sh";
  mt::ProcessOptions o;
  o.timeout = std::chrono::seconds(120);
  mt::TempDir scratch;
  auto linked = mt::run_process("/bin/sh", {"-c", script, "sh", prefix.path(), scratch.path()}, o);
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(linked.out.find("MISSING"), std::string::npos) << linked.out;
  std::set<std::string> needed;
  std::istringstream lines(linked.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("PKG ")) needed.insert(line.substr(4));
  }
  ASSERT_FALSE(needed.empty()) << linked.out;

  std::set<std::string> listed, explained;
  std::istringstream list(mt::read_file(mt::source_path("deploy/image/runtime-packages")));
  for (std::string line; std::getline(list, line);) {
    auto hash = line.find('#');
    std::istringstream words(line.substr(0, hash));
    for (std::string w; words >> w;) {
      listed.insert(w);
      if (hash != std::string::npos) explained.insert(w);
    }
  }
  for (const auto& p : needed)
    EXPECT_TRUE(listed.count(p)) << p << " is linked but not in deploy/image/runtime-packages";
  for (const auto& p : listed) {
    EXPECT_TRUE(needed.count(p) || explained.count(p))
        << p << " is in deploy/image/runtime-packages but no program links it (say why on its line, or drop it)";
  }
}
