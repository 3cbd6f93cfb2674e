/*
 * Gates requests that should carry JSON by content type, then size, and turns a later parsing
 * error into the 400 or 422 answer to send.
 */
#include "corvat/http/json_body.hpp"

#include "corvat/base/text.hpp"

namespace corvat::http {
namespace {

// Parameters and case do not count: "Application/Problem+JSON; charset=utf-8" becomes
// "application/problem+json" and passes, while "text/json" fails.
bool is_json_type(std::string_view type) {
  // HTTP's optional white space around a media type is spaces and tabs only.
  const std::string essence = base::ascii_lower(base::trim(type.substr(0, type.find(';')), base::WhiteSpace::blank));
  if (essence == "application/json") return true;
  return essence.starts_with("application/") && essence.ends_with("+json");
}

}  // namespace

std::expected<void, Response> check_json_request(const Request& request) {
  auto type = request.header("content-type");
  // A missing header is refused like a wrong one.
  if (!type || !is_json_type(*type)) {
    return std::unexpected(Response::text(415, "expected a request with content type application/json"));
  }
  // A body of exactly max_body_bytes still passes.
  if (request.body.size() > max_body_bytes) return std::unexpected(Response::text(413, "request body too large"));
  return {};
}

Response refusal_for(const base::json::Error& error) {
  // Only data errors get 422; every other category is answered 400.
  if (error.category() == base::json::Category::data) return unfit_body(error.text());
  return Response::text(400, "request body is not valid JSON: " + error.text());
}

Response unfit_body(std::string_view reason) {
  return Response::text(422, "request body does not fit: " + std::string(reason));
}

}  // namespace corvat::http
