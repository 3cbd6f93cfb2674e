// Small text helpers shared by the configuration conversions.
#pragma once

#include <string>
#include <string_view>

namespace corvat::config::text {

// `text` without the Unicode White_Space characters at either end. The text is UTF-8;
// malformed sequences are left as they are.
std::string_view trim(std::string_view text) noexcept;

}  // namespace corvat::config::text
