// An FT-991A on its simulator behind a pseudo-terminal, ALSA's null devices as its sound card:
// the configured CAT radio the devices tests open.
#pragma once

#include "corvat/config/device_entries.hpp"
#include "corvat/testing/serial_sim.hpp"

namespace corvat::devices::testing_rigs {

struct SimulatedFt991a {
  testing::Pty pty;
  testing::KenwoodRadioSim sim{{.id = "0670", .frequency = 14'074'000, .frequency_digits = 9}};
  config::TraditionalCfg entry;

  SimulatedFt991a() {
    sim.attach(pty.master());
    entry.id = "ft991a";
    entry.name = "FT-991A";
    entry.model = config::CatModel::Ft991a;
    entry.port = pty.slave_path();
    entry.audio_in = "null";
    entry.audio_out = "null";
    entry.rf_gain_poll = false;
  }
  config::RoleSource source() const { return config::RoleSource{config::RoleSource::Cat{entry}}; }
};

}  // namespace corvat::devices::testing_rigs
