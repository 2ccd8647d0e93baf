/*
 * For the object's lifetime, lowers the soft RLIMIT_FSIZE to 0 and ignores SIGXFSZ, so writes that
 * grow a file fail with EFBIG instead of killing the process. The destructor restores both.
 */
#include "support/file_size_limit.h"

namespace quelt::testing {

FileSizeLimit::FileSizeLimit() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous_action_);
  ::getrlimit(RLIMIT_FSIZE, &previous_limit_);
  rlimit none = previous_limit_;
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_FSIZE, &none);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
  ::sigaction(SIGXFSZ, &previous_action_, nullptr);
}

}  // namespace quelt::testing
