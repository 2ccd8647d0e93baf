// quelt-cli: the process entry.
//
// This executable links nothing but the C library. `proxy-port` runs in
// every new shell that loaded the wrapper, so it is answered here, at the
// cost of reading one small file. Every other command is handed to the
// program proper, a private shared library beside this executable, loaded by
// absolute path (found through /proc/self/exe, so a copy started under
// another name or through a symlink still finds its own library).

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/engine/launch_paths.h"
#include "cli/shell/marker_probe.h"

namespace {

using quelt::cli::kPathCapacity;

void write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The live port, its line printed; no output without one.
int answer_proxy_port(const char* argv0) {
  char data_dir[kPathCapacity];
  if (!quelt::cli::data_dir_of(quelt::cli::home_from_environment(), argv0, data_dir)) return 1;
  const quelt::cli::MarkerProbe probe = quelt::cli::probe_proxy_marker(data_dir, ::getuid());
  if (probe.port == 0) return 1;
  char line[8];
  const int size = std::snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(probe.port));
  write_all(STDOUT_FILENO, line, static_cast<std::size_t>(size));
  return 0;
}

void report_load_failure(const char* what, const char* detail) {
  char line[kPathCapacity + 512];
  const int size = std::snprintf(line, sizeof line, "  ❌ 无法加载程序库 %s: %s\n", what, detail);
  if (size <= 0) return;
  const auto length = static_cast<std::size_t>(size);
  write_all(STDERR_FILENO, line, length < sizeof line ? length : sizeof line - 1);
}

using ProgramMain = int (*)(int, char**);

int run_program(int argc, char** argv) {
  char self[kPathCapacity];
  const ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0) {
    report_load_failure("/proc/self/exe", std::strerror(errno));
    return 1;
  }
  self[size] = '\0';
  char* slash = std::strrchr(self, '/');
  if (slash != nullptr) *slash = '\0';
  char library[kPathCapacity];
  if (!quelt::cli::join_path(self, quelt::cli::kProgramLibraryName, library)) {
    report_load_failure(quelt::cli::kProgramLibraryName, "path too long");
    return 1;
  }
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    report_load_failure(library, ::dlerror());
    return 1;
  }
  auto* program_main = reinterpret_cast<ProgramMain>(::dlsym(handle, "quelt_program_main"));
  if (program_main == nullptr) {
    report_load_failure(library, ::dlerror());
    return 1;
  }
  return program_main(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_DFL);
  // Engines started later through the core run detached from this process.
  ::setenv("QUELT_DETACH", "1", 1);
  if (argc > 1 && std::strcmp(argv[1], "proxy-port") == 0) return answer_proxy_port(argv[0]);
  return run_program(argc, argv);
}
