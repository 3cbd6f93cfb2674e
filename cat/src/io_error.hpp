// The text of an I/O error as the CAT log lines show it: the operating system's own
// message with its number, "Input/output error (os error 5)".
#pragma once

#include <string>
#include <system_error>

#include "corvat/base/text.hpp"

namespace corvat::cat {

inline std::string io_error_text(std::error_code error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return base::os_error_text(error.value());
  return error.message();
}

}  // namespace corvat::cat
