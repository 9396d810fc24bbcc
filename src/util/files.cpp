#include "util/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace meterops::util {

namespace {

std::string describe(AtomicWriteError::Step step, const std::string& temp, const std::string& target, int err) {
  if (step == AtomicWriteError::Step::rename) {
    return "cannot rename " + temp + " to " + target + ": " + std::strerror(err);
  }
  return "cannot write " + temp + ": " + std::strerror(err);
}

}  // namespace

AtomicWriteError::AtomicWriteError(Step step, std::string temp, std::string target, int error_number)
    : GeneralError(describe(step, temp, target, error_number)),
      step(step),
      temp(std::move(temp)),
      target(std::move(target)),
      error_number(error_number) {}

void write_atomically(const std::string& path, const std::string& text, const AtomicWriteOptions& options) {
  namespace fs = std::filesystem;
  using Step = AtomicWriteError::Step;
  fs::path target(path);
  std::string temp = options.temp_path.value_or(
      (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp")).string());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  if (fd < 0) throw AtomicWriteError(Step::create, temp, path, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw AtomicWriteError(Step::write, temp, path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (options.sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw AtomicWriteError(Step::write, temp, path, err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw AtomicWriteError(Step::write, temp, path, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw AtomicWriteError(Step::rename, temp, path, err);
  }
}

}  // namespace meterops::util
