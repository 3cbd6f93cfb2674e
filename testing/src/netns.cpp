/*
 * Runs network tests in a private user and network namespace and builds small networks there.
 * run_self starts this test executable again under unshare with an environment marker set and
 * collects its output; exec_self_in_namespace replaces the current process instead. Inside,
 * setup_veth_pair comes first, as the later steps act on its links v0 and v1. SecondHost then
 * moves v1 into a further namespace, and PathFaults drops datagrams on v0. The network changes are
 * mostly made by the ip, tc, nft and nsenter commands.
 */
#include "corvat/testing/netns.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <chrono>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvat::testing::netns {
namespace {

constexpr const char* child_marker = "CORVAT_TEST_NETNS_CHILD";
constexpr const char* unavailable_marker = "NETNS-UNAVAILABLE";

std::string self_path() {
  std::array<char, 4096> self{};
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  return n > 0 ? std::string(self.data(), static_cast<std::size_t>(n)) : std::string();
}

// Non-loopback IPv4 addresses this process can see, as text.
std::string foreign_addresses() {
  ifaddrs* list = nullptr;
  // The failure text is not empty, so setup_veth_pair refuses as it would for a foreign address.
  if (::getifaddrs(&list) != 0) return "getifaddrs failed";
  std::string found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const std::uint32_t host = ntohl(in->sin_addr.s_addr);
    // The top byte in host order is the first octet, so this skips the whole loopback block.
    if ((host >> 24) == 127) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    found += std::string(found.empty() ? "" : ", ") + text.data();
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

bool inside() { return std::getenv(child_marker) != nullptr; }

// A status of 0 alone would not show that the tests ran to the end, so gtest's summary must be
// there too.
bool ChildRun::passed() const { return status == 0 && output.find("[  PASSED  ]") != std::string::npos; }

// gtest still exits with 0 and prints PASSED when a test skips itself. The text fits a filter that
// picks a single test.
bool ChildRun::skipped() const { return passed() && output.find("[  SKIPPED ] 1 test") != std::string::npos; }

ChildRun run_self(std::string_view gtest_filter) {
  ChildRun run;
  const std::string self = self_path();
  if (self.empty()) {
    run.unavailable = true;
    run.output = "cannot find this test executable";
    return run;
  }
  // The assignment before the command sets the marker for the child only, so inside() does not
  // change here. Redirecting stderr puts unshare's own errors into the output, where the check
  // below looks for them.
  const std::string command = std::string(child_marker) + "=1 unshare -rn '" + self + "' --gtest_filter='" +
                              std::string(gtest_filter) + "' 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) {
    run.unavailable = true;
    run.output = "popen failed";
    return run;
  }
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), child) != nullptr) run.output += chunk.data();
  const int status = ::pclose(child);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const bool no_unshare = run.status == 127;  // the shell found no unshare
  if (no_unshare || run.output.rfind("unshare:", 0) == 0 ||
      run.output.find(unavailable_marker) != std::string::npos) {
    run.unavailable = true;
    run.output = "network namespaces are not available here:\n" + run.output;
  }
  return run;
}

bool setup_veth_pair(std::string* why) {
  if (!inside()) {
    if (why) *why = "setup_veth_pair runs only inside the namespace that run_self made";
    return false;
  }
  // An address outside loopback means that this is not a fresh namespace. It also makes a second
  // call refuse, as v0 and v1 have theirs by then.
  if (const auto foreign = foreign_addresses(); !foreign.empty()) {
    if (why) *why = "refusing to set up links outside a private namespace (addresses: " + foreign + ")";
    return false;
  }
  const int setup = std::system(
      "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && "
      "ip addr add 10.77.0.2/24 dev v1 && ip link set v0 up && ip link set v1 up");
  if (setup != 0) {
    // The parent sees this marker and skips: some sandboxes allow the namespace but not veth.
    std::printf("%s: could not set up a veth pair\n", unavailable_marker);
    // Under run_self stdout is a pipe and block-buffered, so without the flush the marker could be
    // lost if the process ends abruptly.
    std::fflush(stdout);
    if (why) *why = "could not set up a veth pair";
    return false;
  }
  return true;
}

bool accept_local_sources(std::string* why) {
  // With both ends of the pair in one namespace, datagrams from one to the other arrive with a
  // local source address, which the kernel drops without accept_local. The v0 and v1 entries exist
  // only while those links are in this namespace: call this after setup_veth_pair and before
  // SecondHost takes v1 away.
  for (const char* link : {"all", "v0", "v1"}) {
    const std::string path = std::string("/proc/sys/net/ipv4/conf/") + link + "/accept_local";
    std::ofstream file(path);
    file << "1\n";
    // The stream buffers the text, so a refused write shows only at the flush; a failed open shows
    // here as well.
    if (!file.flush()) {
      if (why) *why = "cannot write " + path;
      return false;
    }
  }
  return true;
}

bool add_default_route(std::string* why) {
  if (!inside()) {
    if (why) *why = "add_default_route runs only inside the namespace that run_self made";
    return false;
  }
  if (std::system("ip route add default dev v0") != 0) {
    if (why) *why = "could not add a default route on v0";
    return false;
  }
  return true;
}

namespace {

// The network namespace of a process, as the kernel names it.
std::string net_of(const std::string& pid) {
  std::array<char, 256> link{};
  const ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), link.data(), link.size() - 1);
  return n > 0 ? std::string(link.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::unique_ptr<SecondHost> SecondHost::start(std::string* why) {
  const auto fail = [&](std::string text) -> std::unique_ptr<SecondHost> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  if (!inside()) return fail("SecondHost runs only inside the namespace that run_self made");
  std::unique_ptr<SecondHost> host(new SecondHost);
  host->holder_ = ::fork();
  if (host->holder_ < 0) return fail("fork failed");
  if (host->holder_ == 0) {
    ::execlp("unshare", "unshare", "-n", "sleep", "3600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string pid = std::to_string(host->holder_);
  const std::string ours = net_of("self");
  // Waits up to 5 seconds (500 times 10 ms) for the child to leave our namespace. An empty name,
  // as when the child is gone, ends the wait too, hence the second test below.
  for (int i = 0; i < 500 && net_of(pid) == ours; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (net_of(pid) == ours || net_of(pid).empty()) return fail("the second namespace did not come up");
  const std::string there = "nsenter -t " + pid + " -n ";
  // Moving a link to another namespace strips its address and takes it down, so both are set again
  // there.
  const std::string setup = "ip link set v1 netns " + pid + " && " + there + "ip link set lo up && " + there +
                            "ip addr add 10.77.0.2/24 dev v1 && " + there + "ip link set v1 up";
  if (std::system(setup.c_str()) != 0) return fail("could not move v1 into a namespace of its own");
  host->prefix_ = {"nsenter", "-t", pid, "-n", "--"};
  return host;
}

bool SecondHost::queue_uplink(int kbit_per_s, std::chrono::milliseconds queue, std::string* why) const {
  const std::string there = "nsenter -t " + std::to_string(holder_) + " -n ";
  // replace works with or without an earlier qdisc, so a further call can change the rate. At 100
  // kbit/s and 200 ms about 2500 bytes can wait beyond the burst.
  const std::string set = there + "tc qdisc replace dev v1 root tbf rate " + std::to_string(kbit_per_s) +
                          "kbit burst 16kb latency " + std::to_string(queue.count()) + "ms";
  if (std::system(set.c_str()) == 0) return true;
  if (why) *why = "tc could not queue the second host's uplink (is iproute2's tc and the tbf qdisc here?)";
  return false;
}

std::string SecondHost::uplink_stats() const {
  const std::string show = "nsenter -t " + std::to_string(holder_) + " -n tc -s qdisc show dev v1";
  std::string out;
  if (FILE* pipe = ::popen(show.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

SecondHost::~SecondHost() {
  // A failed fork leaves -1 here, and kill(-1) would signal every process this one may signal.
  if (holder_ <= 0) return;
  ::kill(holder_, SIGKILL);
  ::waitpid(holder_, nullptr, 0);
}

bool PathFaults::lose(int percent, std::string* why, Way way, std::size_t longer_than) {
  // The old rules go first, so a call replaces the loss rather than adding to it, and 0 percent
  // just clears it.
  if (set_ && std::system("nft delete table inet corvat_path") != 0) {
    if (why) *why = "nft could not remove the path's rules";
    return false;
  }
  set_ = false;
  if (percent <= 0) return true;
  const std::string longer = longer_than > 0 ? " meta length gt " + std::to_string(longer_than) : std::string();
  // numgen draws 0 to 99, so 30 percent drops the draws 0 to 29. From 100 up the draw is left out
  // and each matching datagram is dropped.
  const std::string rule = percent >= 100 ? " meta l4proto udp" + longer + " drop"
                                           : " meta l4proto udp" + longer + " numgen random mod 100 lt " +
                                                 std::to_string(percent) + " drop";
  // A Way that is neither arriving nor leaving gets both rules.
  const std::string add = "nft add table inet corvat_path && "
                          "nft add chain inet corvat_path arriving '{ type filter hook input priority 0; }' && "
                          "nft add chain inet corvat_path leaving '{ type filter hook output priority 0; }'" +
                          (way != Way::leaving ? " && nft add rule inet corvat_path arriving iifname v0" + rule : "") +
                          (way != Way::arriving ? " && nft add rule inet corvat_path leaving oifname v0" + rule : "");
  if (std::system(add.c_str()) != 0) {
    if (why) *why = "nft could not set the path's loss (is nftables installed?)";
    return false;
  }
  set_ = true;
  return true;
}

PathFaults::~PathFaults() {
  if (set_) (void)std::system("nft delete table inet corvat_path");
}

void exec_self_in_namespace(int argc, char** argv) {
  // The process started below comes through here again with the marker set; this return lets it go
  // on to its tests instead of starting itself once more.
  if (inside()) return;
  std::string self = self_path();
  std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-rn"), self.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::setenv(child_marker, "1", 1);
  ::execvp("unshare", args.data());
  std::perror("unshare");
}

}  // namespace corvat::testing::netns
