// The JSON request bodies of the API: one reader, so every route refuses alike.
//
//   auto offer = http::read_json_body<Offer>(request);   // Offer declared with json_describe
//   if (!offer) co_return std::move(offer.error());
#pragma once

#include <expected>
#include <string_view>

#include "corvat/base/json.hpp"
#include "corvat/http/http.hpp"

namespace corvat::http {

// The refusal of a body that is not JSON at all: 415 without a JSON content type
// ("application/json" or "application/<anything>+json", parameters ignored), 413 over
// max_body_bytes (the transport refuses those first; a handler called directly is covered
// too).
std::expected<void, Response> check_json_request(const Request& request);

// 400 for malformed JSON (trailing values included), 422 for well-formed JSON that does
// not fit the record.
Response refusal_for(const base::json::Error& error);

// The 422 refusal of a well-formed document that does not fit.
Response unfit_body(std::string_view reason);

// The body read as a T, or the answer refusing it.
template <class T>
std::expected<T, Response> read_json_body(const Request& request) {
  if (auto ok = check_json_request(request); !ok) return std::unexpected(std::move(ok.error()));
  auto value = base::json::from_json<T>(request.body);
  if (!value) return std::unexpected(refusal_for(value.error()));
  return std::move(*value);
}

}  // namespace corvat::http
