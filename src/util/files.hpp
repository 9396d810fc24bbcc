// Writing a file so that a reader sees the old file or the new one, never a
// part of either: the text goes to a temporary file beside the target, which
// is then renamed over it.
//
//   util::write_atomically("/var/lib/node_exporter/meterops.prom", text);
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "util/errors.hpp"

namespace meterops::util {

struct AtomicWriteOptions {
  // The temporary file; none: ".<name>.<pid>.tmp" in the target's folder.
  // Two threads of one process writing the same target need names of their own.
  std::optional<std::string> temp_path;
  // Permission bits the temporary (and so the target) is created with, before the umask.
  mode_t mode = 0644;
  // Flush the text to the disk before the rename, so the new file survives a crash.
  bool sync = true;
};

// What failed, for callers that word it their own way. what() is
// "cannot write <temp>: <reason>" (creating, writing or syncing) or
// "cannot rename <temp> to <target>: <reason>".
class AtomicWriteError : public GeneralError {
 public:
  enum class Step { create, write, rename };
  AtomicWriteError(Step step, std::string temp, std::string target, int error_number);
  Step step;
  std::string temp;
  std::string target;
  int error_number;  // errno of the failed call
};

// Writes `text` to `path` as above. On failure the temporary file is removed,
// the target is left as it was and AtomicWriteError (a GeneralError) is thrown.
void write_atomically(const std::string& path, const std::string& text, const AtomicWriteOptions& options = {});

}  // namespace meterops::util
