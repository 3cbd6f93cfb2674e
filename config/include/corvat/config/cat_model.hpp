// The kinds of CAT-controlled transceiver the proxy can drive, with every text
// attached to each: the names accepted in a `[[traditional]]` entry's `radio` key,
// the name the proxy writes itself, the command-line value, the label shown to
// clients and the serial speed used when an entry names none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvat::config {

class CatModel {
 public:
  // Declaration order indexes every table of the model; it is also the order of the
  // command-line values and of the models offered to clients.
  enum Value : std::uint8_t {
    X6100,
    Qmx,
    Ic7300,
    Ftdx10,
    Ftdx3000,
    Ic705,
    Ft991a,
    G90,
    Fx4cr,
    Fx4crV2,
    IcomNet,
  };
  static constexpr std::size_t count = 11;

  constexpr CatModel() noexcept = default;
  constexpr CatModel(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: switch and compare

  // The model a configuration text names: white space around it is ignored and ASCII
  // letters compare case-insensitively; anything else, the empty text included, is none.
  static std::optional<CatModel> parse(std::string_view text) noexcept;

  // Every model, in declaration order.
  static constexpr std::array<CatModel, count> all() noexcept {
    return {X6100, Qmx, Ic7300, Ftdx10, Ftdx3000, Ic705, Ft991a, G90, Fx4cr, Fx4crV2, IcomNet};
  }

  // The text written into a `radio` key ("fx4cr" for the stock FX-4CR).
  std::string_view config_name() const noexcept;
  // The model part of a CAT radio's display name, e.g. "IC-7300 (CAT)".
  std::string_view label() const noexcept;
  // The serial speed in bit/s when an entry sets no `baud`; 0 for the network model.
  std::uint32_t default_baud() const noexcept;
  // The value of the command-line option `radio` ("fx4cr-v1" for the stock FX-4CR).
  std::string_view cli_value() const noexcept;
  // The help text of that command-line value.
  std::string_view cli_help() const noexcept;
  // Whether the rig's own spectrum scope feeds the panadapter when the entry does not say.
  bool cat_spectrum_by_default() const noexcept;
  // The models that live on a serial port (all but the network model).
  bool is_serial() const noexcept { return value_ != IcomNet; }

 private:
  Value value_ = X6100;
};

}  // namespace corvat::config
