// Server-side DSP as far as a client session needs it today: a DSP connect to a Hermes radio
// holds the radio's hook lease (so its pre_connect and post_disconnect hooks bracket the
// session) but opens no radio; no line or microphone frame is taken.
#include "session_dsp_standin.hpp"

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/proxy/discovery.hpp"
#include "peer_session.hpp"

namespace corvat::proxy {
namespace {

namespace asio = boost::asio;
constexpr std::string_view log_target = "corvat_proxy::relay";

// "a.b.c.d" or "a.b.c.d:port"; the port does not matter for the hooks.
std::optional<config::Ipv4Address> radio_ip(std::string_view target) {
  if (const auto colon = target.find(':'); colon != std::string_view::npos) target = target.substr(0, colon);
  const auto octets = base::parse_ipv4(target);
  if (!octets) return std::nullopt;
  return config::Ipv4Address{*octets};
}

}  // namespace

namespace dsp {

asio::awaitable<bool> handle_text_command(DspSession&, const std::shared_ptr<PeerSession>&, const std::string&) {
  co_return false;
}

asio::awaitable<void> handle_mic_frame(DspSession&, const std::string&) { co_return; }

asio::awaitable<void> shutdown(DspSession session) {
  if (session.hook_lease) co_await hooks::release(std::move(*session.hook_lease));
}

}  // namespace dsp

namespace relay {

asio::awaitable<void> dsp_connect(std::shared_ptr<PeerSession> session, std::string line) {
  auto connecting = co_await session->connect_lock.lock();
  const std::string target(config::persist::trim(std::string_view(line).substr(std::string_view("connect:").size())));
  const auto ip = radio_ip(target);
  if (!ip) {
    CORVAT_WARN(log_target, "DSP connect: invalid radio address '{}'", target);
    co_return;
  }
  auto target_hooks = discovery::hermes_hook_target(ip);
  DspSession next;
  next.label = ip->to_string();
  if (target_hooks && target_hooks->has_commands()) {
    auto lease = co_await hooks::acquire_lease(std::move(*target_hooks), session->clock);
    if (!lease) {
      CORVAT_WARN(log_target, "DSP connect: pre_connect hook for radio '{}' failed: {} — aborting connect",
                  next.label, lease.error().to_string());
      co_return;
    }
    next.hook_lease = std::move(*lease);
  }
  session->registry_radio->store(false);
  std::optional<DspSession> previous;
  {
    auto held = co_await session->dsp_lock.lock();
    // A session released while the hooks ran keeps nothing: its teardown has passed.
    if (session->closed.load())
      previous = std::move(next);
    else
      previous = std::exchange(session->dsp, std::move(next));
  }
  if (previous) co_await dsp::shutdown(std::move(*previous));
  CORVAT_WARN(log_target, "DSP connect: server-side DSP is not available in this build; radio {} is held without a DSP session",
              ip->to_string());
}

}  // namespace relay
}  // namespace corvat::proxy
