// The JSON reader every API document goes through, on general shapes: a value that reads is
// written and read again to the same text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvat/base/json.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::json_reader_fuzz {

template <class T>
void round_trip(std::string_view text) {
  base::json::ReadOptions options;
  options.max_depth = 16;
  auto value = base::json::from_json<T>(text, options);
  if (!value) {
    (void)value.error().text();
    return;
  }
  const std::string written = base::json::to_json(*value);
  auto again = base::json::from_json<T>(written, options);
  CORVAT_FUZZ_CHECK(again.has_value());
  CORVAT_FUZZ_CHECK(base::json::to_json(*again) == written);
  (void)base::json::log_text(*value);
}

void run(Input input) {
  auto text = as_text(input);
  round_trip<std::map<std::string, std::vector<std::optional<double>>>>(text);
  round_trip<std::vector<std::map<std::string, std::string>>>(text);
  round_trip<std::vector<std::int64_t>>(text);
  round_trip<std::map<std::string, std::uint32_t>>(text);
  round_trip<std::vector<std::vector<std::int32_t>>>(text);
}

}  // namespace corvat::fuzz::json_reader_fuzz

CORVAT_FUZZ_TARGET(json_reader, corvat::fuzz::json_reader_fuzz::run)
