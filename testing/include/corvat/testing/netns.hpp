// Private network namespaces for tests that broadcast or gather on every interface (discovery,
// ICE): the test re-runs itself under `unshare -rn`, and the child makes a veth pair with test
// addresses, so nothing ever leaves this machine's own namespace.
//
//   TEST(Ice, GathersOnTestLinks) {
//     CORVAT_RUN_IN_NETNS("Ice.GathersOnTestLinks");
//     ...  // 127.0.0.1, 10.77.0.1 (v0) and 10.77.0.2 (v1) are this namespace's addresses
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvat::testing::netns {

// The two ends of the pair that setup_veth_pair makes.
inline constexpr std::string_view first_address = "10.77.0.1";
inline constexpr std::string_view second_address = "10.77.0.2";

// True in the child that run_self started, inside its namespace.
bool inside();

struct ChildRun {
  bool unavailable = false;  // no user or network namespaces here (a chroot, a container): skip
  int status = -1;           // the child's exit status
  std::string output;        // its standard output and error
  bool passed() const;       // exit status 0 and gtest's "PASSED" line
  bool skipped() const;      // passed, and the test skipped itself (a peer it needs cannot run)
};

// Runs this test executable again, only `gtest_filter`, inside a new user and network namespace.
ChildRun run_self(std::string_view gtest_filter);

// Inside the namespace: brings loopback up and makes the veth pair v0 (10.77.0.1/24) and v1
// (10.77.0.2/24). Refuses to touch any link when the process sees a non-loopback IPv4 address
// beforehand (it would then be on a real host). On failure `why` says what went wrong.
bool setup_veth_pair(std::string* why);

// Inside the namespace, after setup_veth_pair: lets packets between v0 and v1 arrive from an
// address that is local. libnice sends each candidate's packets out of its own interface
// (IP_UNICAST_IF), so between the two ends they arrive from a local address, which the kernel
// drops unless accept_local is set.
bool accept_local_sources(std::string* why);

// Inside the namespace, after setup_veth_pair: a default route out of v0, for code that looks
// up routes to addresses on no link (a radio on a LAN this host does not have). Whatever it
// sends goes to v1 and no further: the namespace has no way out.
bool add_default_route(std::string* why);

// Inside the namespace, after setup_veth_pair: v1 (10.77.0.2) moves into a network namespace
// of its own, as a second host's link, so that what goes between the two addresses crosses the
// pair (and meets what `PathFaults` sets on v0) instead of loopback. Run a program there with
// `prefix` before its argv. The namespace lives as long as this.
class SecondHost {
 public:
  static std::unique_ptr<SecondHost> start(std::string* why);
  ~SecondHost();
  SecondHost(const SecondHost&) = delete;
  SecondHost& operator=(const SecondHost&) = delete;
  const std::vector<std::string>& prefix() const { return prefix_; }
  // What this host sends leaves through a queue drained at `kbit_per_s`, holding up to `queue`
  // of it (a token bucket, `tc tbf`): an uplink with a deep buffer (bufferbloat), whose every
  // datagram waits up to `queue` once something fills it. `uplink_stats`: what the queue
  // holds and what it dropped, as `tc -s` tells it.
  bool queue_uplink(int kbit_per_s, std::chrono::milliseconds queue, std::string* why) const;
  std::string uplink_stats() const;

 private:
  SecondHost() = default;
  int holder_ = -1;  // a process that keeps the namespace
  std::vector<std::string> prefix_;
};

// Inside the namespace: what the path through v0 does to UDP, from nftables (`nft`; the kernel
// need not have netem): each datagram lost with a chance, each way, or every one of them for a
// while (a loss burst). Removed when this goes.
class PathFaults {
 public:
  PathFaults() = default;
  ~PathFaults();
  PathFaults(const PathFaults&) = delete;
  PathFaults& operator=(const PathFaults&) = delete;
  // Which way the datagrams are lost: both, only those that enter through v0 (from the peer),
  // or only those that leave through it (to the peer, whose own still arrive).
  enum class Way : std::uint8_t { both, arriving, leaving };
  // Drops `percent` of the UDP datagrams that enter and leave through v0 (0: none), or those
  // of one `way`; with `longer_than`, only of those whose IP packets are longer (a peer's
  // data, not its acknowledgements and consent answers).
  bool lose(int percent, std::string* why, Way way = Way::both, std::size_t longer_than = 0);

 private:
  bool set_ = false;
};

// For programs that are not GoogleTest executables (benchmarks): outside a namespace, replaces
// this process with itself under `unshare -rn`, keeping its arguments, and returns only if
// that failed; inside, returns at once. The caller then sets up the links as above.
void exec_self_in_namespace(int argc, char** argv);

}  // namespace corvat::testing::netns

// In a GoogleTest test that must see what an unprivileged user sees (a user namespace holds
// none of the host's capabilities, so the kernel's privilege checks apply even to root): outside
// a namespace, runs this test again inside one and reports its result (skipped where namespaces
// are unavailable); inside, goes on.
#define CORVAT_RUN_UNPRIVILEGED(name)                          \
  if (!::corvat::testing::netns::inside()) {                   \
    const auto run = ::corvat::testing::netns::run_self(name); \
    if (run.unavailable || run.skipped()) GTEST_SKIP() << run.output; \
    EXPECT_TRUE(run.passed()) << run.output;                   \
    return;                                                    \
  }

// In a GoogleTest test: outside a namespace, runs this test again inside one and reports its
// result (skipped where namespaces are unavailable); inside, brings the veth pair up and goes on.
#define CORVAT_RUN_IN_NETNS(name)                                        \
  CORVAT_RUN_UNPRIVILEGED(name)                                          \
  {                                                                      \
    std::string why;                                                     \
    ASSERT_TRUE(::corvat::testing::netns::setup_veth_pair(&why)) << why; \
  }
