// The hub's framing: an internally tagged object ({"t":"ping","nonce":5}, the tag anywhere
// among the members) or, as the generic reader allows, an array whose first element is
// the tag and the rest the fields in declaration order (["ping",5]).
#include "corvat/broker-protocol/hub_messages.hpp"

#include <utility>

namespace corvat::broker_protocol {
namespace {

constexpr std::string_view messages_tag_key = "t";

// The payload's own record, with the tag spliced in front of its first member.
template <class Payload>
std::string encode_tagged(const Payload& payload) {
  std::string out = "{\"t\":";
  json::append_json_string(out, Payload::tag);
  const std::string fields = json::to_json(payload);  // "{…}"
  if (fields.size() > 2) out += ',';
  out.append(fields, 1);
  return out;
}

struct TaggedText {
  std::string tag;
  std::string fields;  // the payload's record, object or array form
};

std::string after_tag_element(std::string_view rest) {
  std::size_t i = rest.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && rest[i] == ',') ++i;
  // Built by appending: GCC 12 at -O3 takes `"[" + std::string` for an overlapping copy.
  std::string out = "[";
  out.append(rest.substr(std::min(i, rest.size())));
  return out;
}

std::expected<TaggedText, std::string> find_tag(std::string_view frame) {
  json::Reader reader(frame);
  TaggedText found;
  if (reader.peek() == json::Token::array) {
    bool more = false;
    if (!reader.begin_array("internally tagged enum ServerToProxy") || !reader.next_element(more))
      return std::unexpected(reader.error().text());
    if (!more) return std::unexpected(std::string("invalid length 0, expected tuple struct ServerToProxy with a tag"));
    if (!reader.read_string(found.tag, "a message kind")) return std::unexpected(reader.error().text());
    found.fields = after_tag_element(frame.substr(reader.offset()));
    return found;
  }
  bool seen = false;
  bool more = false;
  std::string key;
  if (!reader.begin_object("internally tagged enum ServerToProxy")) return std::unexpected(reader.error().text());
  while (reader.next_key(more, key) && more) {
    if (!reader.key_colon()) break;
    if (key != messages_tag_key) {
      reader.skip();
    } else if (seen) {
      reader.fail("duplicate field `t`");
    } else {
      seen = reader.read_string(found.tag, "a message kind");
    }
    if (reader.failed()) break;
  }
  if (!reader.end_object(!reader.failed()) || !reader.finish()) return std::unexpected(reader.error().text());
  if (!seen) return std::unexpected(std::string("missing field `t`"));
  found.fields = std::string(frame);
  return found;
}

template <class Payload>
std::expected<ServerToProxy, std::string> read_payload(std::string_view fields) {
  auto payload = json::from_json<Payload>(fields);
  if (!payload) {
    // A value of the wrong type is named by its place, so the hub's developer sees which.
    const auto& error = payload.error();
    if (error.path() == ".") return std::unexpected(error.text());
    return std::unexpected(fmt::format("{} (in `{}`)", error.text(), error.path()));
  }
  return ServerToProxy(std::move(*payload));
}

template <std::size_t... I>
std::expected<ServerToProxy, std::string> read_kind(const TaggedText& text, std::index_sequence<I...>) {
  std::optional<std::expected<ServerToProxy, std::string>> read;
  (void)((std::variant_alternative_t<I, ServerToProxy>::tag == text.tag &&
          (read = read_payload<std::variant_alternative_t<I, ServerToProxy>>(text.fields), true)) ||
         ...);
  if (read) return std::move(*read);
  const std::vector<std::string_view> kinds{std::variant_alternative_t<I, ServerToProxy>::tag...};
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text.tag, json::expected_list(kinds)));
}

}  // namespace

std::string encode(const ProxyToServer& message) {
  return std::visit([](const auto& payload) { return encode_tagged(payload); }, message);
}

std::expected<ServerToProxy, std::string> decode(std::string_view frame) {
  auto tagged = find_tag(frame);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_kind(*tagged, std::make_index_sequence<std::variant_size_v<ServerToProxy>>{});
}

}  // namespace corvat::broker_protocol
