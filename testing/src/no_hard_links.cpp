/*
 * Makes the kernel refuse hard links to the calling thread, so that a test can run code as on a
 * file system without them. refuse_hard_links assembles a seccomp filter instruction by
 * instruction and installs it; an empty string means success. An installed filter cannot be taken
 * off again, and threads and children started later inherit it.
 */
#include "corvat/testing/no_hard_links.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace corvat::testing {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
#error "refuse_hard_links knows no audit architecture for this machine"
#endif

// The low half of a 64-bit argument, where the filter's 32-bit load finds it.
constexpr std::uint32_t low_half(std::size_t offset) {
  return static_cast<std::uint32_t>(offset + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

}  // namespace

std::string refuse_hard_links(const NoHardLinks& how) {
  std::vector<sock_filter> filter;
  const auto statement = [&](std::uint16_t code, std::uint32_t k) { filter.push_back(BPF_STMT(code, k)); };
  const auto jump = [&](std::uint16_t code, std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
    filter.push_back(BPF_JUMP(code, k, yes, no));
  };
  // Jump distances count from the next instruction: on a match the return follows, otherwise it is
  // skipped.
  const auto refuse = [&](long number, int error) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1);
    statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error));
  };
  // Another architecture's system call numbers mean other calls: those pass.
  statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  jump(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0);
  statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#ifdef __NR_link
  refuse(__NR_link, EPERM);
#endif
  refuse(__NR_linkat, EPERM);
  if (how.no_rename_noreplace) {
    // Other calls jump over the next three instructions to the final allow. This check must stay
    // last, since it loads the flags over the call number.
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3);
    statement(BPF_LD | BPF_W | BPF_ABS, low_half(offsetof(seccomp_data, args[4])));
    jump(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1);
    statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL);
  }
  statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);

  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // Without no_new_privs an unprivileged process may not install a filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fmt::format("no_new_privs: {}", std::strerror(errno));
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return fmt::format("seccomp: {}", std::strerror(errno));
  return {};
}

}  // namespace corvat::testing
