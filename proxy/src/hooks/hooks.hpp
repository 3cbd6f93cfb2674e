// Shell hooks of a radio: `pre_connect` before its first client session uses it,
// `post_disconnect` after the last one let it go, counted per radio across the process.
//
//   auto lease = co_await hooks::acquire_lease(std::move(target));   // runs pre_connect if first
//   if (!lease) log(lease.error().to_string());
//   ...
//   co_await hooks::release(std::move(*lease));                       // post_disconnect if last
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"

namespace corvat::proxy {

using HookEnv = std::vector<std::pair<std::string, std::string>>;

// One radio as the hook runner sees it: its id, the environment of its hook commands and
// the commands themselves. A session holds it as its lease on the radio.
struct HookTarget {
  std::string id;
  // What the users are counted on: the radio itself, whatever it is named (a CAT radio's id
  // comes from its name, and a rename keeps its sessions running). Empty: the id.
  std::string radio;
  HookEnv env;
  std::optional<std::string> pre_connect;
  std::optional<std::string> post_disconnect;
  // Not set: the runner's default.
  std::optional<std::uint64_t> hook_timeout_secs;

  bool has_commands() const { return pre_connect.has_value() || post_disconnect.has_value(); }
  const std::string& counted_as() const { return radio.empty() ? id : radio; }
  bool operator==(const HookTarget&) const = default;
};
using HookLease = HookTarget;

// The failure of one hook run or of an acquire.
struct HookError {
  enum class Kind : std::uint8_t { Spawn, TimedOut, Exit, AheadFailed };
  Kind kind = Kind::Spawn;
  std::string detail;            // Spawn: the system's error; Exit: the trimmed standard error
  std::uint64_t limit_secs = 0;  // TimedOut
  std::optional<int> code;       // Exit: none when a signal ended the process

  static HookError spawn(std::string why) { return make(Kind::Spawn, std::move(why), 0, std::nullopt); }
  static HookError timed_out(std::uint64_t secs) { return make(Kind::TimedOut, {}, secs, std::nullopt); }
  static HookError exit(std::optional<int> status, std::string standard_error) {
    return make(Kind::Exit, std::move(standard_error), 0, status);
  }
  static HookError ahead_failed() { return make(Kind::AheadFailed, {}, 0, std::nullopt); }

  // "could not run command: …", "timed out after 30s", "exited with status 3: boom",
  // "killed by signal", "another session's pre_connect for this radio failed".
  std::string to_string() const;

 private:
  static HookError make(Kind kind, std::string detail, std::uint64_t secs, std::optional<int> code) {
    HookError e;
    e.kind = kind;
    e.detail = std::move(detail);
    e.limit_secs = secs;
    e.code = code;
    return e;
  }
};

namespace hooks {

// CORVAT_RADIO_ID, CORVAT_RADIO_NAME (the name, else the id) and CORVAT_RADIO_MODEL, in this order.
HookEnv radio_env(const std::string& id, const std::optional<std::string>& name, const std::string& model);

// Runs `sh -c command` with the lease's environment and CORVAT_EVENT = event, to its exit or
// to the lease's limit (30 s when not set). The run ends when the shell exits: output that a
// program it left running in the background writes later is not waited for.
// Arguments are taken by value: the run may outlive the caller's temporaries.
boost::asio::awaitable<std::expected<void, HookError>> run_hook(HookLease lease, std::string event, std::string command,
                                                                base::Clock& clock = base::default_clock());

// Counts one more user of the lease's radio; the first runs `pre_connect` while later users
// wait for its outcome. On failure no use is held.
boost::asio::awaitable<std::expected<HookLease, HookError>> acquire_lease(HookLease lease,
                                                                          base::Clock& clock = base::default_clock());

// Gives one use back; the last user runs `post_disconnect`, with the environment of the
// radio's latest lease (its name as the latest connect knew it).
boost::asio::awaitable<void> release(HookLease lease, base::Clock& clock = base::default_clock());

// Gives one use back without running anything (a failed acquire).
boost::asio::awaitable<void> abandon(std::string radio_id);

// Users counted for a radio right now (0 without an entry), by what its leases are counted as;
// for tests and diagnostics.
boost::asio::awaitable<std::uint64_t> users_of(std::string radio_id);

}  // namespace hooks
}  // namespace corvat::proxy
