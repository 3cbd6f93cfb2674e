// A file system without hard links, as FAT, exFAT and many FUSE mounts are, played on any
// file system: the kernel answers link(2) and linkat(2) with EPERM, as those mounts do, for
// this process and every process it starts from then on.
//
//   if (fork() == 0) { testing::refuse_hard_links({}); execv(...); }
//   corvat-no-hard-links [--no-rename-noreplace] PROGRAM [ARGS...]   // the same as a command
//
// It is a seccomp filter: it cannot be lifted again, so a test installs it in a child.
#pragma once

#include <string>

namespace corvat::testing {

struct NoHardLinks {
  // Also answer renameat2(…, RENAME_NOREPLACE) with EINVAL, as file systems that cannot
  // rename without replacing do.
  bool no_rename_noreplace = false;
};

// Installs the filter; the reason it could not be installed, or empty.
std::string refuse_hard_links(const NoHardLinks& how);

}  // namespace corvat::testing
