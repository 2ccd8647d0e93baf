#pragma once
// Makes every write that would grow a file fail with EFBIG ("File too large")
// for a scope, root included: RLIMIT_FSIZE is lowered to 0 and SIGXFSZ
// ignored, then both are put back. The limit is process-wide: keep the scope
// to the one write a test wants to fail.

#include <signal.h>
#include <sys/resource.h>

namespace quelt::testing {

class FileSizeLimit {
 public:
  FileSizeLimit();
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_limit_{};
  struct sigaction previous_action_ {};
};

}  // namespace quelt::testing
