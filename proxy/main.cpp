#include "corvat/base/log.hpp"

namespace {
constexpr std::string_view log_target = "corvat_proxy";
}

int main() {
  corvat::base::log::init_from_env();
  CORVAT_INFO(log_target, "corvat-proxy starting");
  return 0;
}
