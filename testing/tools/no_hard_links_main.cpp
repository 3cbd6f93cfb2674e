// corvat-no-hard-links: runs a program as on a file system without hard links (link(2) and
// linkat(2) answer EPERM), for tests that start the proxy or the configurator that way.
//
//   corvat-no-hard-links [--no-rename-noreplace] PROGRAM [ARGS...]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "corvat/testing/no_hard_links.hpp"

int main(int argc, char** argv) {
  corvat::testing::NoHardLinks how;
  int first = 1;
  if (first < argc && std::string_view(argv[first]) == "--no-rename-noreplace") {
    how.no_rename_noreplace = true;
    ++first;
  }
  if (first >= argc) {
    std::fputs("usage: corvat-no-hard-links [--no-rename-noreplace] PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  if (const auto failed = corvat::testing::refuse_hard_links(how); !failed.empty()) {
    std::fprintf(stderr, "corvat-no-hard-links: %s\n", failed.c_str());
    return 1;
  }
  ::execvp(argv[first], argv + first);
  std::fprintf(stderr, "corvat-no-hard-links: %s: %s\n", argv[first], std::strerror(errno));
  return 127;
}
