// The CAT radio task's stop path: the key released and the radio's I/Q mode and scope
// switched off, or, for a task aborted while it could no longer wait, a release sent from a
// task of its own; for a session taken over, the link then given up so that the port is free
// at once, and never later than a bounded time after the take.
#include <memory>
#include <optional>
#include <variant>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/protocol/stream_claim.hpp"
#include "traditional/traditional_task.hpp"

namespace corvat::radio::traditional {

namespace {

// After an abort the task can no longer wait for anything: the release goes out from a task
// of its own, so a radio whose session gave up on it is not left transmitting.
boost::asio::awaitable<void> unkey_after_abort(std::shared_ptr<cat::Transceiver> cat,
                                               std::optional<cat::ControlLine> cw_line, bool ptt) {
  if (cw_line) (void)co_await cat->set_cw_key(*cw_line, false);
  if (ptt) (void)co_await cat->set_ptt(false);
}

}  // namespace

UnkeyGuard::~UnkeyGuard() {
  if (!armed_) return;
  std::optional<cat::ControlLine> line;
  if (auto* on_cat = std::get_if<CwOnCat>(&core_->cw_keying)) line = on_cat->line;
  // Only what the session keyed, or a PTT still under way (a release taken but not yet
  // written is owed as much as a key): a key made at the radio itself stays.
  const bool keyed = core_->keying.session_keyed() || core_->ptt_under_way();
  if (keyed) {
    // A task aborted is one its session could wait for no longer (a shutdown whose grace ran
    // out): the process may end next. The link is given up with PTT off as its last frame,
    // written as soon as the transport's task looks (not after the exchange on the line and
    // whatever is queued), and the port closed: the radio is unkeyed before the proxy is gone.
    core_->cat->release_at_let_go(true);
    core_->cat->link_loss().lose("the radio task was stopped");
  }
  // A separate keying port is released when its KeyLine goes with the record.
  try {
    (void)base::spawn(executor_, unkey_after_abort(core_->cat, line, keyed));
  } catch (...) {
    // The runtime is going away: nothing can be sent any more.
  }
}

boost::asio::awaitable<void> teardown(RadioCore& r) {
  if (r.cat->link_loss().cause()) {
    // Nothing sent can reach the radio: only a separate keying port is lifted here.
    r.abandon_ptt_exchange();
    if (auto* port = std::get_if<cat::KeyLine>(&r.cw_keying)) port->set(false);
    const auto released = r.keying.link_lost();
    co_await r.apply_keying(released);
    co_return;
  }
  if (auto* on_cat = std::get_if<traditional::CwOnCat>(&r.cw_keying)) {
    auto k = co_await r.cat->set_cw_key(on_cat->line, false);
    if (!k)
      CORVAT_DEBUG(radio_log_target, "TraditionalRadio: CW key release on stop: {}", k.error());
  } else if (auto* port = std::get_if<cat::KeyLine>(&r.cw_keying)) {
    port->set(false);
  }
  // A release the keying took may still wait at the port behind the exchange on the line: the
  // task never ends before it is written, nor does the process.
  co_await r.finish_ptt_exchanges();
  const auto released = r.keying.release();
  co_await r.apply_keying(released);
  if (r.caps().has_iq_mode) {
    auto s = co_await r.cat->set_iq_mode(false);
    if (!s)
      CORVAT_DEBUG(radio_log_target, "TraditionalRadio: teardown set_iq_mode(false): {}", s.error());
  }
  if (r.scope_active && r.caps().has_scope) {
    auto s = co_await r.cat->set_scope(false);
    if (!s)
      CORVAT_DEBUG(radio_log_target, "TraditionalRadio: teardown set_scope(false): {}", s.error());
  }
}

boost::asio::awaitable<void> cut_link_when_taken(base::StopFlag taken, base::StopFlag ended, cat::LinkLoss link,
                                                 base::Clock& clock) {
  auto first = co_await base::select(taken.select_branch(), ended.select_branch());
  if (first.index() != 0) co_return;
  base::Deadline limit(clock, clock.now() + takeover_release_limit);
  auto next = co_await base::select(limit, ended.select_branch());
  if (next.index() != 0) co_return;
  CORVAT_WARN(radio_log_target, "TraditionalRadio: the radio did not let go within {} of its takeover; giving it up",
              wait_text(takeover_release_limit));
  link.lose(std::string(protocol::stream_taken_text));
}

boost::asio::awaitable<void> teardown_and_let_go(RadioCore& r) {
  co_await teardown(r);
  // A key of the session's own that may still be on the radio (its release not taken, a
  // key-down whose outcome is unknown, a key that went with a link given up): the session
  // that took the radio unkeys what it finds rather than take it for the operator's.
  if (r.keying.session_keyed() && r.port_claim) r.port_claim->leave_in_use();
  // Whatever is still queued for the radio (polls of a radio that stopped answering, each
  // waiting out its reply limit) would hold the port for seconds: the link is given up now,
  // which ends those waits and closes the port.
  r.cat->link_loss().lose(std::string(protocol::stream_taken_text));
  // The radio is the newer session's now: a key this client is still shown (a release the
  // radio never confirmed) is shown released rather than on for as long as the page stays.
  const auto released = r.keying.link_lost();
  co_await r.apply_keying(released);
}

}  // namespace corvat::radio::traditional
