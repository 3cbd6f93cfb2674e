// A Kenwood-style radio (ASCII commands ended by ";") that keeps its settings as
// registers, so that a driver's sets and reads round-trip: "MD0C;" stores "C" under "MD0",
// and the query "MD0;" answers "MD0C;". Sets are never answered, as on the real radios.
//
//   DialectRadioSim radio(newcat_dialect(NewcatSimModel::Ftdx10));
//   radio.attach(pty.master());
//   radio.set_value("SM0", "130");          // what the S-meter reads
//   radio.set_silent(true);                 // the radio stops answering
//
// A command is a query when it equals a readable register's key; otherwise it sets the
// register whose key is its longest prefix. Anything else answers "?;".
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corvat/testing/serial_sim.hpp"

namespace corvat::testing {

struct SimRegister {
  std::string key;
  std::string value;
  bool readable = true;  // false: set-only ("KY5", "SV"), the bare command is accepted
};

// A model's registers and its commands that swap two of them ("SV": FA and FB).
struct SimDialect {
  std::vector<SimRegister> registers;
  std::map<std::string, std::pair<std::string, std::string>> swaps;
};

class DialectRadioSim final : public SerialSim {
 public:
  explicit DialectRadioSim(const SimDialect& dialect);
  ~DialectRadioSim() override { stop_serving(); }

  // Replaces the answer to a command (its text without ";"); empty: silence.
  void script(std::string command, std::string answer);
  // The answer to `command` (its text without ";") goes out late, just in front of the answer
  // to the command after it, as from a radio slow to refuse a set written without waiting.
  void answer_late(std::string command);
  // While set, nothing is answered (sets are still taken).
  void set_silent(bool silent);
  // The answer to the next `command` (its text without ";") is lost; `lost` counts them.
  void lose_next(std::string command);
  std::size_t lost() const;
  void set_value(const std::string& key, std::string value);
  std::string value(const std::string& key) const;
  // Commands received, without their ";".
  std::vector<std::string> received() const;
  void clear_received();

 private:
  SimBytes respond_locked(std::span<const std::uint8_t> bytes) override;
  std::string answer_locked(const std::string& command);

  std::map<std::string, SimRegister> registers_;
  std::map<std::string, std::string> scripts_;
  std::map<std::string, std::pair<std::string, std::string>> swaps_;
  std::vector<std::string> late_;
  std::string held_;  // a late answer waiting for the next one
  std::vector<std::string> lose_;
  std::size_t lost_ = 0;
  bool silent_ = false;
  std::string pending_;
  std::vector<std::string> received_;
};

enum class NewcatSimModel { Ft991a, Ftdx10, Ftdx3000 };
// A Yaesu NewCAT radio on 14.074 MHz USB: frequencies (9 digits, 8 on the FTDX3000), mode,
// PTT, meters, levels, functions, narrow switch and width, split ("FT", or "ST" on the
// FTDX10), VFO select ("VS", not on the FT-991A), CW keyer memory.
SimDialect newcat_dialect(NewcatSimModel model);
// A QMX on 14.074 MHz USB, VFO A: 11-digit frequencies, "FR"/"FT" VFOs, "SP" split, "TQ"
// PTT, meters ("SM", "PC", "SW", "SA"), "AG"/"RG", "Q3" VOX, "Q9" IQ mode, "FW" and the
// menu items "SSB|Filter RX", "CW|CW passband" and "CW|CW offset".
SimDialect qmx_dialect();
// An FX-4CR (TS-590S commands) on 7.074 MHz LSB, VFO A: "FR"/"FT" VFOs, "TX0"/"RX" PTT,
// "SM0" meter, levels "AG0", "RG", "SQ0", "PC".
SimDialect fx4cr_dialect();

}  // namespace corvat::testing
