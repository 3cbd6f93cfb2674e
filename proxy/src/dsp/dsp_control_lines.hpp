// The control lines that drive a DSP session's radio ("rx:freq:", "rx:mode:", "rx:filter:",
// "rx:agc:", "volume:", "ptt:", "cw:", "cmd:", "cmdc:") and the JSON commands they carry.
//
//   auto line = dsp::parse_control_line("rx:freq: +7074000");   // what the line asks for
//   dsp::ControlIntake intake(command_tx, cw_tx, mode_cells, gate);
//   bool taken = co_await intake.handle_line(text);              // parse, check, send
//
// Parsing is pure; `ControlIntake` adds the session's receive-only check, its receive-mode
// cells and the queues. Invalid values are logged and ignored; nothing is answered.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "dsp_cw_scheduler.hpp"
#include "dsp_media.hpp"
#include "dsp_rx_only.hpp"

namespace corvat::proxy::dsp {

// A JSON command's longest reassembled text.
inline constexpr std::size_t max_assembled_command = 33554432;

// A command sent in "cmdc:id:index:count:chunk" pieces, being put back together.
struct CommandAssembly {
  std::string buf;
  std::uint64_t count = 0;
  std::uint64_t next = 0;
  std::uint32_t id = 0;
  bool active = false;

  void reset() {
    active = false;
    buf.clear();
    count = 0;
    next = 0;
  }
};

// Takes the text after "cmdc:"; the whole command when this chunk completes it. A chunk that
// is malformed, out of order or would pass 32 MiB abandons the command under way.
std::optional<std::string> assemble_command_chunk(CommandAssembly& assembly, std::string_view text);

// "off"/"fixed", "long", "slow", "med"/"medium", "fast", in any letter case.
std::optional<radio_messages::AgcMode> parse_agc_mode(std::string_view text);
// The receive mode names of "rx:mode:" in any letter case ("cw" is CWU, "nfm" FM).
std::optional<radio_messages::Mode> parse_rx_mode(std::string_view text);

// What one control line asks for.
namespace line {
struct NotTaken {};
// A bad value: the warning to log.
struct Invalid {
  std::string warning;
};
// A value that is ignored without a message.
struct Ignored {};
struct Command {
  radio_messages::RadioCommand command;
};
struct RxMode {
  radio_messages::Mode mode;
};
struct RxFilter {
  std::int32_t low;
  std::int32_t high;
};
struct Ptt {
  bool on;
};
// "cw:" is read only after the receive-only check passed: the rest as sent.
struct Cw {
  std::string_view rest;
};
struct Json {
  std::string_view text;
};
struct Chunk {
  std::string_view rest;
};
}  // namespace line

using ControlLine = std::variant<line::NotTaken, line::Invalid, line::Ignored, line::Command, line::RxMode,
                                 line::RxFilter, line::Ptt, line::Cw, line::Json, line::Chunk>;

ControlLine parse_control_line(std::string_view text);
// The rest of a "cw:" line as an event, or the warning to log.
std::expected<CwEvent, std::string> parse_cw(std::string_view rest);

// The DSP session's side of the control channel. One line at a time (the session's lock is
// held around each call); the chunk assembly has a short lock of its own.
class ControlIntake {
 public:
  ControlIntake(base::Sender<radio_messages::RadioCommand> commands, base::Sender<CwEvent> cw, ReceiveModeCells mode,
                std::shared_ptr<const RxOnlyGate> gate)
      : commands_(std::move(commands)), cw_(std::move(cw)), mode_(std::move(mode)), gate_(std::move(gate)) {}

  // Handles one control line; false when the line is not one of these (it goes on to the
  // passthrough step). `text` must stay valid until the call completes.
  boost::asio::awaitable<bool> handle_line(std::string_view text);
  // Reads, checks and forwards one JSON command (a "cmd:" text or a completed assembly).
  boost::asio::awaitable<void> handle_command_json(std::string_view text);

 private:
  boost::asio::awaitable<void> send(radio_messages::RadioCommand command);
  boost::asio::awaitable<void> handle_ptt(bool on);
  boost::asio::awaitable<void> handle_cw(std::string_view rest);

  base::Sender<radio_messages::RadioCommand> commands_;
  base::Sender<CwEvent> cw_;
  ReceiveModeCells mode_;
  std::shared_ptr<const RxOnlyGate> gate_;
  std::mutex assembly_mutex_;
  CommandAssembly assembly_;
};

}  // namespace corvat::proxy::dsp
