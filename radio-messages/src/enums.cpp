/*
 * Builds the error text for a name outside an enumeration's table: the refused text, then the
 * names it accepts.
 */
#include "corvat/radio-messages/enums.hpp"

#include <vector>

namespace corvat::radio_messages {

std::string unknown_variant_message(std::string_view text,
                                    std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", text,
                     base::json::expected_list({names.begin(), names.end()}));
}

}  // namespace corvat::radio_messages
