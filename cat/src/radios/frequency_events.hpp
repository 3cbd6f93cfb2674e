// The event task of the Kenwood-style drivers: unsolicited "FA"/"FB" frames become
// CatEvent::Frequency (either VFO alike); everything else is ignored.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "corvat/base/broadcast.hpp"
#include "corvat/cat/kenwood_frame.hpp"
#include "corvat/cat/kenwood_transport.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat {

// Logs "{label} event listener lagged {n} frames" on `log_target` when frames are lost. A
// frequency of another width than the model's `digits` is dropped (garbled on the line).
void spawn_frequency_events(const boost::asio::any_io_executor& executor, base::BroadcastReceiver<KenwoodFrame> frames,
                            base::BroadcastSender<CatEvent> events, std::string label, std::string_view log_target,
                            std::size_t digits);

// Asks "{prefix};" and reads the answer's frequency field of `digits` digits. A field of the
// wrong width was garbled on the line: dropped, and asked once more.
CatTask<std::uint64_t> read_frequency_field(KenwoodTransport& transport, std::string_view prefix, std::size_t digits);

}  // namespace corvat::cat
