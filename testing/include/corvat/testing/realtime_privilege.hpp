// Real-time scheduling taken away from the process, as for a service user without the audio
// group: for tests of what a thread that asks for it is told when refused.
//
//   EXPECT_EXIT({ if (!testing::drop_realtime_privilege()) std::_Exit(2); … }, ExitedWithCode(0), "");
//
// Only in a child the test forks: the privilege does not come back.
#pragma once

namespace corvat::testing {

// Takes CAP_SYS_NICE out of the effective set and the real-time limit to `rtprio_limit` (0: none;
// 1: what an `rtprio 1` line in limits.conf grants). The calling thread goes back to normal
// scheduling first: an earlier test in this process may have raised it (the MIDI callback raises
// its caller), and a thread that already runs in real time may keep it without privilege. False
// when any step fails.
bool drop_realtime_privilege(int rtprio_limit = 0);

// Whether drop_realtime_privilege(`rtprio_limit`) can set that limit here: the hard limit allows
// it already, or the process may raise it (CAP_SYS_RESOURCE, which a container may withhold).
bool realtime_limit_settable(int rtprio_limit);

}  // namespace corvat::testing
