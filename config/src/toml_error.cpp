#include "toml_error.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "utf8.hpp"

namespace corvat::config::toml_error {
namespace {

constexpr std::string_view mask = "***";

bool is_bare(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_secret_key(std::string_view key) noexcept { return key == "password" || key == "identity_key"; }

std::size_t line_start(std::string_view text, std::size_t line) noexcept {
  std::size_t pos = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    pos = nl + 1;
  }
  return pos;
}

std::size_t line_end(std::string_view text, std::size_t pos) noexcept {
  const std::size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl;
}

std::size_t byte_at(std::string_view text, toml::source_position where) noexcept {
  const std::size_t start = line_start(text, std::max<std::size_t>(where.line, 1));
  const std::string_view line = text.substr(start, line_end(text, start) - start);
  return start + utf8::offset(line, where.column > 0 ? where.column - 1 : 0);
}

// Past the end of the string that opens at `pos` (or where an unterminated one stops).
std::size_t string_end(std::string_view t, std::size_t pos) noexcept {
  const std::size_t n = t.size();
  const auto closing_run = [&](std::size_t j, char quote) {
    // A multi-line string may end with up to two quotes of its own before the delimiter.
    j += 3;
    for (int extra = 0; extra < 2 && j < n && t[j] == quote; ++extra) ++j;
    return j;
  };
  if (t.substr(pos, 3) == "\"\"\"") {
    for (std::size_t j = pos + 3; j < n;) {
      if (t[j] == '\\') {
        j += 2;
      } else if (t.substr(j, 3) == "\"\"\"") {
        return closing_run(j, '"');
      } else {
        ++j;
      }
    }
    return n;
  }
  if (t.substr(pos, 3) == "'''") {
    const std::size_t j = t.find("'''", pos + 3);
    return j == std::string_view::npos ? n : closing_run(j, '\'');
  }
  const char quote = t[pos];
  std::size_t j = pos + 1;
  while (j < n && t[j] != '\n') {
    if (quote == '"' && t[j] == '\\') {
      j += 2;
    } else if (t[j] == quote) {
      return j + 1;
    } else {
      ++j;
    }
  }
  return std::min(j, n);
}

struct Segment {
  std::string text;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The key segment (bare or quoted) that starts at `pos`.
std::optional<Segment> segment_at(std::string_view t, std::size_t pos) {
  if (pos >= t.size()) return std::nullopt;
  if (t[pos] == '"' || t[pos] == '\'') {
    const std::size_t end = string_end(t, pos);
    if (end < pos + 2) return std::nullopt;
    return Segment{std::string(t.substr(pos + 1, end - pos - 2)), pos, end};
  }
  std::size_t end = pos;
  while (end < t.size() && is_bare(t[end])) ++end;
  if (end == pos) return std::nullopt;
  return Segment{std::string(t.substr(pos, end - pos)), pos, end};
}

std::size_t skip_blanks(std::string_view t, std::size_t pos) noexcept {
  while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
  return pos;
}

// The last segment of the table header on the line that starts at `start`.
std::optional<Segment> header_key(std::string_view t, std::size_t start) {
  std::size_t pos = skip_blanks(t, start);
  if (pos >= t.size() || t[pos] != '[') return std::nullopt;
  ++pos;
  if (pos < t.size() && t[pos] == '[') ++pos;
  std::optional<Segment> last;
  for (;;) {
    auto segment = segment_at(t, skip_blanks(t, pos));
    if (!segment) return last;
    pos = skip_blanks(t, segment->end);
    last = std::move(segment);
    if (pos >= t.size() || t[pos] != '.') return last;
    ++pos;
  }
}

// The last key segment before the '=' that precedes `pos`.
std::optional<Segment> key_before(std::string_view t, std::size_t pos) {
  while (pos > 0 && (t[pos - 1] == ' ' || t[pos - 1] == '\t')) --pos;
  if (pos == 0 || t[pos - 1] != '=') return std::nullopt;
  --pos;
  while (pos > 0 && (t[pos - 1] == ' ' || t[pos - 1] == '\t')) --pos;
  if (pos == 0) return std::nullopt;
  const std::size_t end = pos;
  const char last = t[end - 1];
  if (last == '"' || last == '\'') {
    std::size_t open = end - 1;
    while (open > 0) {
      --open;
      if (t[open] == '\n') return std::nullopt;
      if (t[open] != last) continue;
      std::size_t backslashes = 0;
      while (last == '"' && open > backslashes && t[open - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return Segment{std::string(t.substr(open + 1, end - open - 2)), open, end};
    }
    return std::nullopt;
  }
  std::size_t begin = end;
  while (begin > 0 && is_bare(t[begin - 1])) --begin;
  if (begin == end) return std::nullopt;
  return Segment{std::string(t.substr(begin, end - begin)), begin, end};
}

// Quoted fragments of a parser message, which may echo text from a secret.
std::string without_quoted(std::string_view reason) {
  std::string out;
  bool inside = false;
  for (const char c : reason) {
    if (c == '\'') {
      out += c;
      if (!inside) out += mask;
      inside = !inside;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

bool inside_any(const std::vector<Span>& spans, std::size_t pos) {
  return std::ranges::any_of(spans, [&](const Span& s) { return s.begin <= pos && pos < s.end; });
}

// A line of the file as an error quotes it: control characters (an ESC that would drive the
// operator's terminal, a bell, a C1 control) as \u{hex}; tabs and everything printable as they are.
std::string shown_text(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto byte = static_cast<unsigned char>(piece[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xC2 && i + 1 < piece.size() && static_cast<unsigned char>(piece[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(piece[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(piece[++i]));
    } else {
      out += piece[i];
    }
  }
  return out;
}

std::string render(std::string_view text, std::size_t begin, std::size_t end, std::string_view reason,
                   std::vector<Span> secrets) {
  begin = std::min(begin, text.size());
  const std::size_t start = begin == 0 ? 0 : text.rfind('\n', begin - 1) + 1;  // npos + 1 == 0
  std::size_t stop = line_end(text, start);
  if (stop > start && text[stop - 1] == '\r') --stop;
  begin = std::min(begin, stop);
  const std::size_t line_number = static_cast<std::size_t>(std::count(text.begin(), text.begin() + start, '\n')) + 1;
  const std::size_t column = utf8::length(text.substr(start, begin - start)) + 1;
  end = std::clamp(end, begin, stop);

  // The masked parts of this line, in order and merged.
  std::vector<Span> masks;
  for (const Span& s : secrets) {
    const Span clipped{std::max(s.begin, start), std::min(s.end, stop)};
    if (clipped.begin < clipped.end) masks.push_back(clipped);
  }
  std::ranges::sort(masks, {}, &Span::begin);
  std::vector<Span> merged;
  for (const Span& m : masks) {
    if (!merged.empty() && m.begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, m.end);
    else
      merged.push_back(m);
  }

  std::string shown;
  std::size_t marker = 0;  // code points before the marker on the shown line
  std::size_t carets = 0;
  std::size_t pos = start;
  bool marked = false;
  const auto plain = [&](std::size_t to) {
    if (!marked && begin >= pos && begin < to) {
      marker = utf8::length(shown) + utf8::length(shown_text(text.substr(pos, begin - pos)));
      carets = utf8::length(shown_text(text.substr(begin, std::min(end, to) - begin)));
      marked = true;
    }
    shown.append(shown_text(text.substr(pos, to - pos)));
    pos = to;
  };
  for (const Span& m : merged) {
    plain(m.begin);
    if (!marked && begin >= m.begin && begin < m.end) {
      marker = utf8::length(shown);
      carets = mask.size();
      marked = true;
    }
    shown += mask;
    pos = m.end;
  }
  plain(stop);
  if (!marked) marker = utf8::length(shown);  // at the end of the line
  carets = std::max<std::size_t>(carets, 1);

  const std::string gutter(fmt::formatted_size("{}", line_number) + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", line_number, column, gutter,
                     line_number, shown, gutter, std::string(marker + 1, ' '), std::string(carets, '^'), reason);
}

// Whether the text at `pos` may follow a complete value: a separator, a comment or the
// end of the line. Anything else after a secret's closing quote is taken as more of the
// secret (a quote typed inside it unescaped).
bool ends_value(std::string_view t, std::size_t pos) noexcept {
  return pos >= t.size() || std::string_view(",]}#\r\n").find(t[pos]) != std::string_view::npos;
}

}  // namespace

Span span_of(std::string_view text, toml::source_position begin, toml::source_position end) {
  const std::size_t b = byte_at(text, begin);
  const std::size_t e = end.line == 0 ? line_end(text, b) : byte_at(text, end);
  return {b, std::max(b, e)};
}

std::vector<Span> secret_spans(std::string_view t) {
  std::vector<Span> spans;
  std::string_view last;  // the key segment just before an '=', if any
  bool have_last = false;
  // A secret key that is not followed by '=' (a forgotten or mistyped '='): what follows
  // on its line is the value the operator meant.
  const auto mistyped_separator = [&](std::size_t after) {
    if (!is_secret_key(last)) return false;
    const std::size_t next = skip_blanks(t, after);
    if (next >= t.size() || std::string_view("=.,]}\r\n").find(t[next]) != std::string_view::npos) return false;
    spans.push_back({next, line_end(t, next)});
    return true;
  };
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '#') {
      i = line_end(t, i);
    } else if (c == '"' || c == '\'') {
      const std::size_t end = string_end(t, i);
      last = end >= i + 2 ? t.substr(i + 1, end - i - 2) : std::string_view{};
      have_last = true;
      i = end;
      if (mistyped_separator(end)) {
        i = spans.back().end;
        have_last = false;
      }
    } else if (is_bare(c)) {
      std::size_t end = i;
      while (end < t.size() && is_bare(t[end])) ++end;
      last = t.substr(i, end - i);
      have_last = true;
      i = end;
      if (mistyped_separator(end)) {
        i = spans.back().end;
        have_last = false;
      }
    } else if (c == ' ' || c == '\t' || c == '.') {
      ++i;
    } else if (c == '=') {
      if (have_last && is_secret_key(last)) {
        const std::size_t value = skip_blanks(t, i + 1);
        std::size_t end = line_end(t, value);
        if (value < t.size() && (t[value] == '"' || t[value] == '\'')) {
          end = string_end(t, value);
          if (const std::size_t next = skip_blanks(t, end); !ends_value(t, next)) end = line_end(t, next);
        }
        spans.push_back({value, std::max(value, end)});
        i = std::max(value, end);
      } else {
        ++i;
      }
      have_last = false;
    } else {
      have_last = false;
      ++i;
    }
  }
  return spans;
}

std::string syntax_error(std::string_view text, toml::source_position where, std::string_view description) {
  std::size_t begin = byte_at(text, where);
  std::size_t end = begin;
  std::string reason(description);
  if (description.find("cannot redefine existing") != std::string_view::npos) {
    // A key or table given twice. The parser points near it; name the key itself.
    const std::size_t start = begin == 0 ? 0 : text.rfind('\n', begin - 1) + 1;
    std::optional<Segment> key = header_key(text, start);
    if (!key && description.find("dotted key-value pair") != std::string_view::npos) key = segment_at(text, begin);
    if (!key) key = key_before(text, begin);
    if (key) {
      reason = fmt::format("duplicate key `{}`", key->text);
      begin = key->begin;
      end = key->end;
    }
  }
  std::vector<Span> secrets = secret_spans(text);
  if (inside_any(secrets, begin)) reason = without_quoted(reason);
  return render(text, begin, end, reason, std::move(secrets));
}

std::string value_error(std::string_view text, toml::source_position begin, toml::source_position end,
                        std::string_view reason, const std::vector<Span>& secrets) {
  const Span span = span_of(text, begin, end);
  std::vector<Span> all = secret_spans(text);
  all.insert(all.end(), secrets.begin(), secrets.end());
  return render(text, span.begin, span.end, reason, std::move(all));
}

}  // namespace corvat::config::toml_error
