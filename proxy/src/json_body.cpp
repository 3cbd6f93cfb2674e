/*
 * Turns a request body into a JSON document or a ready refusal. Content type is checked before
 * size and size before parsing, so a request with several faults gets the refusal of the first
 * check it fails.
 */
#include "json_body.hpp"

#include <algorithm>
#include <cctype>

namespace corvat::proxy::http {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because std::tolower is undefined for negative values, which bytes
  // above 0x7F would be where char is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "application/json" or "application/<anything>+json", with or without parameters.
bool is_json_type(std::string_view type) {
  // Without a ';' find gives npos and substr keeps the whole text. "Application/JSON ;
  // charset=utf-8" becomes "application/json " here, and the loop below drops the blank.
  std::string essence = lower(type.substr(0, type.find(';')));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  if (essence == "application/json") return true;
  return essence.starts_with("application/") && essence.ends_with("+json");
}

}  // namespace

std::expected<nlohmann::json, Response> read_json_body(const Request& request) {
  auto type = request.header("content-type");
  if (!type || !is_json_type(*type)) {
    return std::unexpected(Response::text(415, "expected a request with content type application/json"));
  }
  if (request.body.size() > max_body_bytes) {
    return std::unexpected(Response::text(413, "request body too large"));
  }
  try {
    // An empty body throws parse_error too, so it ends as a 400 and not as a null document.
    return nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(Response::text(400, std::string("request body is not valid JSON: ") + e.what()));
  }
}

Response unfit_body(std::string_view reason) {
  return Response::text(422, "request body does not fit: " + std::string(reason));
}

}  // namespace corvat::proxy::http
