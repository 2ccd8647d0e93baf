// quelt-cli: the command-line front end.
#include <cstdio>

int main() {
  std::fputs("quelt-cli: the interactive front end is not built yet.\n", stderr);
  return 0;
}
