// Compact JSON writer: appends to a string, no whitespace, keys in the order written.
//
// Floats are written with the shortest digits that read back to the same value at
// their own width (a 32-bit 0.1 is 0.1, 100.0 keeps its ".0"); NaN and the infinities,
// which JSON cannot hold, are written as null. Text that is not valid UTF-8 is written
// with U+FFFD in place of each invalid sequence, so the output is always valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvat::base::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes one value of a declared kind (defined in json_record.hpp).
  template <class T>
  void write(const T& value);

  void null() { separate(); out_ += "null"; }
  void boolean(bool value) { separate(); out_ += value ? "true" : "false"; }
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void float64(double value);
  void float32(float value);
  void string(std::string_view value);
  // Appends text that already is one complete JSON value.
  void raw_value(std::string_view json);

  void begin_object() { separate(); out_ += '{'; first_.push_back(true); }
  // Writes the key of the next member (with its comma and colon); then write the value.
  void key(std::string_view name);
  void end_object() { out_ += '}'; first_.pop_back(); }
  void begin_array() { separate(); out_ += '['; first_.push_back(true); }
  void end_array() { out_ += ']'; first_.pop_back(); }

  std::string& out() noexcept { return out_; }

 private:
  // Writes the comma before an array element; after a key nothing is needed.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }

  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Appends `value` as a JSON string literal, escaping quotes, backslashes and control
// characters.
void append_json_string(std::string& out, std::string_view value);

}  // namespace corvat::base::json
