#include "core/core_statics.h"

namespace quelt {

CoreStatics& process_core_statics() {
  // Leaked on purpose: background threads may still reach it while static
  // destructors run at exit.
  static CoreStatics* const statics = new CoreStatics();
  return *statics;
}

}  // namespace quelt
