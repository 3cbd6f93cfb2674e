/*
 * Takes realtime scheduling away from the caller, and tells in advance whether a given
 * RLIMIT_RTPRIO can be set. The drop works in three steps, each of which can fail and leave the
 * earlier ones in force: the calling thread goes to SCHED_OTHER, the process-wide limit is
 * lowered, and CAP_SYS_NICE is cleared for the calling thread.
 */
#include "corvat/testing/realtime_privilege.hpp"

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvat::testing {

bool drop_realtime_privilege(int rtprio_limit) {
  sched_param normal{};
  if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal) != 0) return false;
  const auto limit = static_cast<rlim_t>(rtprio_limit);
  rlimit lowered{limit, limit};
  if (setrlimit(RLIMIT_RTPRIO, &lowered) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // CAP_SYS_NICE is 23, so this clears bit 23 of word 0. The permitted and inheritable sets go
  // back as capget returned them.
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

bool realtime_limit_settable(int rtprio_limit) {
  rlimit now{};
  if (getrlimit(RLIMIT_RTPRIO, &now) != 0) return false;
  if (now.rlim_max == RLIM_INFINITY || now.rlim_max >= static_cast<rlim_t>(rtprio_limit)) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_RESOURCE / 32].effective & (1u << (CAP_SYS_RESOURCE % 32))) != 0;
}

}  // namespace corvat::testing
