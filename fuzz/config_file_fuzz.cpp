// The TOML configuration file: a document that loads is written and loaded again to the same
// text (compared as text, so NaN values compare too).
#include "corvat/config/config_file.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::config_file_fuzz {

void run(Input input) {
  if (input.size() > config::max_file_size) return;
  auto loaded = config::deserialize(as_text(input));
  if (!loaded) return;
  auto text = config::serialize(*loaded);
  if (!text) return;  // refused (a document too large to load back), never written
  auto again = config::deserialize(*text);
  CORVAT_FUZZ_CHECK(again.has_value());
  auto text_again = config::serialize(*again);
  CORVAT_FUZZ_CHECK(text_again.has_value());
  CORVAT_FUZZ_CHECK(*text_again == *text);
}

}  // namespace corvat::fuzz::config_file_fuzz

CORVAT_FUZZ_TARGET(config_file, corvat::fuzz::config_file_fuzz::run)
