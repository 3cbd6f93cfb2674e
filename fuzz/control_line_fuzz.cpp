// Control-channel lines of a DSP session and of passthrough, one per input line: what each
// asks for, "cw:" events, a passthrough's "connect:" address, "cmdc:" chunks put back together
// and the JSON commands they carry.
#include <string>
#include <string_view>
#include <variant>

#include "corvat/base/text.hpp"
#include "corvat/http/address.hpp"
#include "dsp/dsp_control_lines.hpp"
#include "fuzz_target.hpp"
#include "relay/relay.hpp"

namespace corvat::fuzz::control_line_fuzz {

void read_command(std::string_view json) { (void)radio_messages::RadioCommand::from_json(json); }

void run(Input input) {
  proxy::dsp::CommandAssembly assembly;
  std::string_view text = as_text(input);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view one = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    auto line = proxy::dsp::parse_control_line(one);
    if (auto* cw = std::get_if<proxy::dsp::line::Cw>(&line)) (void)proxy::dsp::parse_cw(cw->rest);
    if (auto* json = std::get_if<proxy::dsp::line::Json>(&line)) read_command(json->text);
    if (auto* chunk = std::get_if<proxy::dsp::line::Chunk>(&line)) {
      if (auto whole = proxy::dsp::assemble_command_chunk(assembly, chunk->rest)) {
        CORVAT_FUZZ_CHECK(whole->size() <= proxy::dsp::max_assembled_command);
        read_command(*whole);
      }
      CORVAT_FUZZ_CHECK(assembly.buf.size() <= proxy::dsp::max_assembled_command);
    }
    if (one.starts_with("connect:")) (void)http::parse_socket_address(base::trim(one.substr(8)));
    if (one.starts_with("proxy:config:")) (void)proxy::relay::parse_stream_settings(one.substr(13));
  }
}

}  // namespace corvat::fuzz::control_line_fuzz

CORVAT_FUZZ_TARGET(control_line, corvat::fuzz::control_line_fuzz::run)
