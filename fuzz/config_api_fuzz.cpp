// POST /api/config bodies: the update document and the configuration built from it, which
// must then be writable as a file.
#include "config_api/config_api_documents.hpp"
#include "config_api/config_api_internal.hpp"
#include "corvat/base/json.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/proxy/config_api.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::config_api_fuzz {

void run(Input input) {
  auto update = base::json::from_json<proxy::config_api::ConfigUpdate>(as_text(input));
  if (!update) return;
  const config::ProxyConfig live;
  auto next = proxy::config_api::build_update(std::move(*update), live, proxy::config_api::CommandLineEntries{}, live);
  if (!next) return;
  (void)config::serialize(*next);
}

}  // namespace corvat::fuzz::config_api_fuzz

CORVAT_FUZZ_TARGET(config_api, corvat::fuzz::config_api_fuzz::run)
