// The JSON request bodies of the API: one reader, so every route refuses alike.
#pragma once

#include <expected>

#include <nlohmann/json.hpp>

#include "corvat/proxy/http.hpp"

namespace corvat::proxy::http {

// The body as a JSON document, or the refusal: 415 without a JSON content type, 400 when
// the body is not well-formed JSON. (413 for a body over max_body_bytes comes from the
// transport before any handler runs.) A document of the wrong shape is the caller's 422.
std::expected<nlohmann::json, Response> read_json_body(const Request& request);

// The 422 refusal of a well-formed document that does not fit.
Response unfit_body(std::string_view reason);

}  // namespace corvat::proxy::http
