// The parts of HTTP/1.1 that do not depend on the stream.
#include "http1_serve.hpp"

#include "corvat/base/text.hpp"

namespace corvat::http::http1 {
namespace {

// Splits "/a/b?x=1" (or an absolute-form "http://host/a/b?x=1") into path and query.
void split_target(std::string_view target, std::string& path, std::string& query) {
  if (!target.starts_with('/') && target != "*") {
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  auto question = target.find('?');
  path = std::string(target.substr(0, question));
  query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
}

}  // namespace

Request to_request(bhttp::request<bhttp::string_body>&& message) {
  Request request;
  request.method = std::string(message.method_string());
  split_target(message.target(), request.path, request.query);
  for (const auto& field : message) request.headers.emplace_back(base::ascii_lower(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());
  return request;
}

}  // namespace corvat::http::http1
