// Atomic file writes: the target is replaced whole or left alone, no
// temporary file is left behind, and a failure names the step that failed.
#include "util/files.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace mt = meterops::testing;
using namespace meterops;
using Step = util::AtomicWriteError::Step;

namespace {

std::size_t entries(const std::string& dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

TEST(WriteAtomically, ReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
  mt::TempDir dir;
  auto path = dir.file("meterops.prom");
  mt::write_file(path, "old text that is longer than the new one\n");
  util::write_atomically(path, "new\n");
  EXPECT_EQ(mt::read_file(path), "new\n");
  util::write_atomically(dir.file("fresh.csv"), "");
  EXPECT_EQ(mt::read_file(dir.file("fresh.csv")), "");
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(WriteAtomically, OptionsPickTheTemporaryFileAndPermissions) {
  mt::TempDir dir;
  mode_t old_mask = ::umask(022);
  struct Case {
    mode_t mode;
    bool sync;
    mode_t want;
  };
  const Case cases[] = {{0644, true, 0644}, {0666, false, 0644}, {0600, true, 0600}, {0660, false, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto path = dir.file("port");
    util::write_atomically(path, "4242\n", {.temp_path = path + ".tmp", .mode = c.mode, .sync = c.sync});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want);
    EXPECT_EQ(mt::read_file(path), "4242\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::filesystem::remove(path);
  }
  ::umask(old_mask);
  // The temporary file named by the caller is the one written.
  try {
    util::write_atomically(dir.file("x"), "x", {.temp_path = dir.file("no/such/folder/x.tmp")});
    FAIL() << "no error";
  } catch (const util::AtomicWriteError& e) {
    EXPECT_EQ(e.step, Step::create);
    EXPECT_EQ(e.temp, dir.file("no/such/folder/x.tmp"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

TEST(WriteAtomically, FailuresNameTheStepAndLeaveTheTargetAsItWas) {
  mt::TempDir dir;
  const std::string pid = std::to_string(::getpid());
  // A missing folder: nothing can be created.
  auto missing = dir.file("missing/x.prom");
  try {
    util::write_atomically(missing, "x");
    FAIL() << "no error";
  } catch (const util::GeneralError& e) {
    EXPECT_STREQ(e.kind(), "GeneralError");
    EXPECT_EQ(std::string(e.what()),
              "cannot write " + dir.file("missing/.x.prom." + pid + ".tmp") + ": No such file or directory");
    EXPECT_EQ(dynamic_cast<const util::AtomicWriteError&>(e).step, Step::create);
  }
  // A target that is a folder with something in it cannot be renamed over.
  auto folder = dir.file("taken");
  std::filesystem::create_directory(folder);
  mt::write_file(folder + "/inside", "kept");
  try {
    util::write_atomically(folder, "x");
    FAIL() << "no error";
  } catch (const util::AtomicWriteError& e) {
    EXPECT_EQ(e.step, Step::rename);
    EXPECT_EQ(std::string(e.what()), "cannot rename " + dir.file(".taken." + pid + ".tmp") + " to " + folder + ": " +
                                         std::strerror(e.error_number));
  }
  EXPECT_EQ(mt::read_file(folder + "/inside"), "kept");
  // A write cut short (the file size limit): the old target stays.
  auto target = dir.file("metrics.prom");
  mt::write_file(target, "old\n");
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::optional<util::AtomicWriteError> error;
  try {
    util::write_atomically(target, std::string(64, 'x'));
  } catch (const util::AtomicWriteError& e) {
    error = e;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->step, Step::write);
  EXPECT_EQ(std::string(error->what()),
            "cannot write " + dir.file(".metrics.prom." + pid + ".tmp") + ": File too large");
  EXPECT_EQ(mt::read_file(target), "old\n");
  // No temporary file is left by any of the failures.
  EXPECT_EQ(entries(dir.path()), 2u);
}

}  // namespace
