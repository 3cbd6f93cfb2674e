/*
 * Reads and writes whole values through json::from_json and json::to_json and compares the results
 * with exact texts. The record tests cover the object and array forms, defaults, number ranges,
 * custom field codecs and the places of errors; the later groups do the same for enumerations and
 * for the tagged union Command. Refusals mostly run as tables through error_of, which returns
 * message and position in one string, while log_text serves as a readable picture of a decoded
 * value. The expected texts depend on the order in which the sample types declare their fields, so
 * reordering those changes the results here.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json_samples.hpp"

namespace corvat::base::json_record_test {
namespace {

using namespace sample;
namespace json = corvat::base::json;

// Reads the text as a T and returns the error it ends in. An accepted text gives a marker instead
// of an empty string, so a case that was wrongly accepted shows up plainly in the failed
// comparison.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_json<T>(text);
  if (r) return "<no error>";
  return r.error().text();
}

// Leaves out nr_release_ms, strength and origin, the fields that may also be left off in the array
// form, and spells out the other five, with filter as null.
constexpr std::string_view state_required =
    R"({"frequency": 7074000, "mode": "USB", "filter_low": -2800, "gain_db": 10, "filter": null})";

// ---- records ------------------------------------------------------------------------------

TEST(JsonRecord, ObjectFormFillsDefaultsAndSkipsUnknownKeys) {
  // The keys come in another order than the fields are declared, and `note` and `volume` are no
  // fields of State, so their values are passed over, nested ones included. What the text leaves
  // out ends up as the default: 100 for nr_release_ms, 1 for strength, empty for the two
  // optionals.
  auto s = json::from_json<State>(
      R"({"note": [1, {"a": [true, null, "x"]}], "gain_db": 10, "frequency": 7074000,
          "filter_low": -2800, "mode": "USB", "volume": 3.5})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->frequency, 7074000u);
  EXPECT_EQ(s->mode, Mode::USB);
  EXPECT_EQ(s->filter_low, -2800);
  EXPECT_EQ(s->gain_db, 10.0);
  EXPECT_EQ(s->nr_release_ms, 100.0f);
  EXPECT_EQ(s->strength, 1.0f);
  EXPECT_FALSE(s->filter);
  EXPECT_FALSE(s->origin);
}

TEST(JsonRecord, ObjectFormErrors) {
  // A number of the wrong kind or range is reported at its last byte: in `{"frequency": -1}`
  // column 16 is the 1. A whole number written with a point or an exponent counts as floating
  // point, so 7.074e6 is an `invalid type` for an integer field and is shown as 7074000.0. An
  // integer that is merely negative or too large is an `invalid value` instead.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      // the first missing field in declaration order, positioned at the closing brace
      {R"({"mode": "USB"})", "missing field `frequency` at line 1 column 15"},
      {R"({"frequency": 1, "mode": "USB", "filter_low": 0})", "missing field `gain_db` at line 1 column 48"},
      // a repeated key is refused before its value is read, even when both are equal
      {R"({"frequency": 1, "frequency": 1})", "duplicate field `frequency` at line 1 column 28"},
      {"{\"frequency\": 1,\n \"mode\": \"USB\",\n \"mode\": 5}", "duplicate field `mode` at line 3 column 7"},
      // null only where the field is optional
      {R"({"frequency": null})", "invalid type: null, expected u64 at line 1 column 18"},
      {R"({"frequency": 7074000.0})", "invalid type: floating point `7074000.0`, expected u64 at line 1 column 23"},
      {R"({"frequency": 7.074e6})", "invalid type: floating point `7074000.0`, expected u64 at line 1 column 21"},
      {R"({"frequency": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"filter_low": 2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 25"},
      {R"({"frequency": "7074000"})", "invalid type: string \"7074000\", expected u64 at line 1 column 23"},
      {R"({"mode": "Usb"})",
       "unknown variant `Usb`, expected one of `LSB`, `USB`, `DSB`, `CWL`, `CWU`, `FM`, `AM`, `SAM`, "
       "`DIGL`, `DIGU`, `DRM`, `SPEC`, `TUNE`, `WFM` at line 1 column 14"},
      {R"({"mode": 13})", "expected value at line 1 column 10"},
      {R"({"origin": {"emitter": 1}})", "missing field `seq` at line 1 column 25"},
      {R"({"origin": 5})", "invalid type: integer `5`, expected struct ChangeOrigin at line 1 column 12"},
      {R"(5)", "invalid type: integer `5`, expected struct State at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct State at line 1 column 3"},
      {R"({"frequency": 1,})", "trailing comma at line 1 column 17"},
      {R"({"frequency": 1 "mode": 1})", "expected `,` or `}` at line 1 column 17"},
      {R"({"frequency" 1})", "expected `:` at line 1 column 14"},
      {R"({"frequency": 1)", "EOF while parsing an object at line 1 column 15"},
      {R"({frequency: 1})", "key must be a string at line 1 column 2"},
      {R"({"frequency": 1, "mode": "USB", "filter_low": 0, "gain_db": 0} x)",
       "trailing characters at line 1 column 64"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<State>(c.text), c.error) << c.text;
}

TEST(JsonRecord, ArrayFormInDeclarationOrder) {
  // Elements are matched to fields by position alone. The inner `[3, 17]` shows that a nested
  // record may use the array form as well, here for emitter and seq.
  auto full = json::from_json<State>(R"([7074000, "CWU", -500, 1.5, 50, "FM", 0.5, [3, 17]])");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->mode, Mode::CWU);
  EXPECT_EQ(full->nr_release_ms, 50.0f);
  EXPECT_EQ(full->filter, Mode::FM);
  EXPECT_EQ(full->origin, (ChangeOrigin{3, 17}));

  // Trailing fields with defaults may be left off; a plain optional may not.
  auto shorter = json::from_json<State>(R"([7074000, "CWU", -500, 1.5, 50, null])");
  ASSERT_TRUE(shorter) << shorter.error().text();
  EXPECT_EQ(shorter->strength, 1.0f);
  EXPECT_FALSE(shorter->origin);
  EXPECT_FALSE(shorter->filter);

  // How the reported length comes about: after three elements the next field, gain_db, has no
  // default, so the length is 3. After four, nr_release_ms can take its default and filter, at
  // index 5, is the first that cannot, so the length is 5 although the text holds four elements. A
  // ninth element is not counted at all: reading stops on it with `trailing characters`.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"([7074000, "CWU", -500])", "invalid length 3, expected struct State with 8 elements at line 1 column 22"},
      // the position counted is that of the first missing field without a default
      {R"([7074000, "CWU", -500, 1.5])", "invalid length 5, expected struct State with 8 elements at line 1 column 27"},
      {R"([7074000, "CWU", -500, 1.5, 50, null, 1, null, 9])", "trailing characters at line 1 column 48"},
      {R"([7074000, "CWU", -500, 1.5, 50, null, 1, null,])", "trailing comma at line 1 column 47"},
      {R"([7074000, "CWU",])", "trailing comma at line 1 column 17"},
      {R"([7074000 "CWU"])", "expected `,` or `]` at line 1 column 10"},
      {R"([7074000, "CWU")", "EOF while parsing a list at line 1 column 15"},
      {R"([1, "USB", 0, 0, 0, null, 1, {"emitter": 1}])", "missing field `seq` at line 1 column 43"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<State>(c.text), c.error) << c.text;
}

// The text decides the kind of a number before the field width is looked at. Without point or
// exponent it is an integer as long as it fits 64 bits, so 9223372036854775808 is an integer out
// of range for i64, while 18446744073709551616, one past the largest u64, becomes floating point
// and fails as a wrong type. `-0` counts as floating point too; an integer could not keep its
// sign.
TEST(JsonRecord, IntegerWidthsAndFloatKinds) {
  // For f32 the limit lies halfway between the largest float and the next power of two, at about
  // 3.40282357e38. A magnitude of 3.40282356e38 is below it and rounds to the largest float;
  // 3.4028236e38 is above it and is refused. At the small end nothing is refused: 1e-400 is
  // accepted.
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {R"({"u8": 255})", ""},
      {R"({"u8": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"u16": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"u32": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u64": 18446744073709551615})", ""},
      {R"({"u64": 18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"i8": -128})", ""},
      {R"({"i8": -129})", "invalid value: integer `-129`, expected i8"},
      {R"({"i16": 32768})", "invalid value: integer `32768`, expected i16"},
      {R"({"i32": -2147483648})", ""},
      {R"({"i64": -9223372036854775808})", ""},
      {R"({"i64": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"u8": 12.5})", "invalid type: floating point `12.5`, expected u8"},
      {R"({"u8": 1e2})", "invalid type: floating point `100.0`, expected u8"},
      {R"({"u8": -0})", "invalid type: floating point `-0.0`, expected u8"},
      {R"({"u8": true})", "invalid type: boolean `true`, expected u8"},
      {R"({"f64": 3})", ""},
      {R"({"f64": -3})", ""},
      {R"({"f32": 3.4028235e38})", ""},
      {R"({"f32": -3.40282356e38})", ""},  // rounds to the largest float
      // Would round to an infinity, which is written back as null and reads as nothing.
      {R"({"f32": 3.4028236e38})", "invalid value: floating point `3.4028236e38`, expected f32"},
      {R"({"f32": -1e40})", "invalid value: floating point `-1e40`, expected f32"},
      {R"({"f64": 1e400})", "number out of range"},
      {R"({"f64": 1e-400})", ""},
      {R"({"f64": "1"})", "invalid type: string \"1\", expected f64"},
      {R"({"flag": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"flag": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"text": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"key": "ab"})", "invalid value: string \"ab\", expected a character"},
      {R"({"key": "é"})", ""},
      {R"({"list": {}})", "invalid type: map, expected a sequence"},
      {R"({"list": [1, 2, 3, 4, 5]})", "invalid length 5, expected at most 4 elements"},
      {R"({"anchors": {}})", "invalid type: map, expected an array of length 2"},
      {R"({"anchors": [[1, 2]]})", "invalid length 1, expected an array of length 2"},
      {R"({"anchors": [[1, 2], [3, 4], [5, 6]]})", "trailing characters"},
      {R"({"anchors": [[1], [3, 4]]})", "invalid length 1, expected struct Anchor with 2 elements"},
      {R"({"bands": null})", "invalid type: null, expected a map"},
      {R"({"bands": {"a": [[1, 2, 3]]}})", "trailing characters"},
      {R"({"bands": {"a": [[1]]}})", "invalid length 1, expected an array of length 2"},
      {R"({"size": "S512"})", "unknown variant `S512`, expected one of `S1024`, `S2048`, `S4096`, `S8192`, `S16384`"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    Everything e;
    // Read field by field so that only the value under test matters.
    bool ok = r.begin_object("");
    bool more = true;
    std::string key;
    // Unlike the other results, a failed next_key is not stored in ok. The loop just ends, and the
    // check of r.failed() after it catches the failure.
    while (ok && r.next_key(more, key) && more) {
      ok = r.key_colon();
      if (!ok) break;
      if (key == "u8") ok = r.read(e.u8);
      else if (key == "u16") ok = r.read(e.u16);
      else if (key == "u32") ok = r.read(e.u32);
      else if (key == "u64") ok = r.read(e.u64);
      else if (key == "i8") ok = r.read(e.i8);
      else if (key == "i16") ok = r.read(e.i16);
      else if (key == "i32") ok = r.read(e.i32);
      else if (key == "i64") ok = r.read(e.i64);
      else if (key == "f32") ok = r.read(e.f32);
      else if (key == "f64") ok = r.read(e.f64);
      else if (key == "flag") ok = r.read(e.flag);
      else if (key == "text") ok = r.read(e.text);
      else if (key == "key") ok = r.read(e.key);
      else if (key == "list") {
        // Has to come before the read it bounds. The fifth element of the list then ends that read
        // with `invalid length 5`.
        r.limit_next(4);
        ok = r.read(e.list);
      } else if (key == "anchors") ok = r.read(e.anchors);
      else if (key == "bands") ok = r.read(e.bands);
      else if (key == "size") ok = r.read(e.size);
      else ADD_FAILURE() << key;
    }
    // finish() runs only when the object was closed without an error, so a failure inside the
    // object is the one compared below.
    ok = r.end_object(ok && !r.failed()) && r.finish();
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.text << ": " << r.error().text();
    } else {
      EXPECT_FALSE(ok) << c.text;
      // Only the message is compared here, without line and column; the other error tables cover
      // the positions.
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(JsonRecord, NumbersConvertToTheFieldWidth) {
  // 16777217 is 2^24 + 1, which a float cannot hold. It lies halfway between two floats and rounds
  // to the even one, 16777216. 1e-400 is too small even for a double and becomes 0 without an
  // error.
  json::Reader r(R"([3.4028235e38, -3.4028235e38, 0.1, 16777217, -0, 1e-400])");
  std::vector<float> v;
  ASSERT_TRUE(r.read(v));
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], std::numeric_limits<float>::max());
  EXPECT_EQ(v[1], -std::numeric_limits<float>::max());
  EXPECT_EQ(v[2], 0.1f);
  EXPECT_EQ(v[3], 16777216.0f);
  // Checked by the sign bit, because a comparison with -0.0 would also hold for a zero that had
  // lost its sign.
  EXPECT_TRUE(std::signbit(v[4]));
  EXPECT_EQ(v[5], 0.0f);
}

TEST(JsonRecord, RoundTripOfEveryValueKind) {
  // The integers sit at the ends of their ranges, where a detour through a narrower type, or
  // through a double for the 64-bit ones, would fail or change the value.
  Everything e;
  e.flag = true;
  e.u8 = 255;
  e.u16 = 65535;
  e.u32 = 4294967295u;
  e.u64 = 18446744073709551615u;
  e.i8 = -128;
  e.i16 = -32768;
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so negating that
  // literal would give a wider type.
  e.i32 = -2147483647 - 1;
  e.i64 = std::numeric_limits<std::int64_t>::min();
  e.f32 = 0.1f;
  e.f64 = 1e300;
  e.text = "CQ \"X\"\n\t\\ é\x01";
  e.key = U'ж';
  // An optional that holds an empty string is not the same as an empty optional, and the two must
  // stay apart: the text shows a pair of quotes, not null.
  e.maybe = "";
  e.list = {-1, 0, 1};
  e.anchors = {Anchor{1500.0f, -6.5f}, Anchor{0, 0}};
  // Given as b before a; the map sorts by key, so a comes first in the text.
  e.bands = {{"b", {{1, 2}}}, {"a", {}}};
  e.nested = {3, 17};
  e.mode = Mode::WFM;
  e.size = FilterSize::S16384;
  e.password = "secret";

  const std::string text = json::to_json(e);
  EXPECT_EQ(text,
            R"({"flag":true,"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,)"
            R"("i8":-128,"i16":-32768,"i32":-2147483648,"i64":-9223372036854775808,"f32":0.1,)"
            R"("f64":1e300,"text":"CQ \"X\"\n\t\\ é\u0001","key":"ж","maybe":"","list":[-1,0,1],)"
            R"("anchors":[{"frequency_hz":1500.0,"gain_db":-6.5},{"frequency_hz":0.0,"gain_db":0.0}],)"
            R"("bands":{"a":[],"b":[[1,2]]},"nested":{"emitter":3,"seq":17},"mode":"WFM",)"
            R"("size":"S16384","password":"secret"})");
  auto back = json::from_json<Everything>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
  // Writing the copy again must give the same bytes. This would also show a difference that ==
  // lets through, such as the sign of a zero.
  EXPECT_EQ(json::to_json(*back), text);
}

TEST(JsonRecord, WriterFloatsAndOptionals) {
  // JSON has no NaN or infinity, so the writer puts null for both. Empty optionals come in two
  // forms: filter is written as null, while origin is left out altogether.
  State s;
  s.frequency = 14074000;
  s.mode = Mode::SPEC;
  s.gain_db = std::nan("");
  s.nr_release_ms = 100.0f;
  s.strength = std::numeric_limits<float>::infinity();
  EXPECT_EQ(json::to_json(s),
            R"({"frequency":14074000,"mode":"SPEC","filter_low":0,"gain_db":null,)"
            R"("nr_release_ms":100.0,"filter":null,"strength":null})");
  // null in a field that is not optional is refused, so such a state does not read back
  EXPECT_FALSE(json::from_json<State>(json::to_json(s)));

  s.gain_db = -0.0;
  // Written as 0.3, the shortest digits that give this float back. Widened to a double first, it
  // would come out as 0.30000001192092896.
  s.strength = 0.3f;
  s.filter = Mode::DIGU;
  s.origin = ChangeOrigin{1, 2};
  EXPECT_EQ(json::to_json(s),
            R"({"frequency":14074000,"mode":"SPEC","filter_low":0,"gain_db":-0.0,)"
            R"("nr_release_ms":100.0,"filter":"DIGU","strength":0.3,"origin":{"emitter":1,"seq":2}})");
  auto back = json::from_json<State>(json::to_json(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(JsonRecord, FieldWithItsOwnCodec) {
  // The codec takes hex digits in either case and writes them in lower case. The output has key
  // before n, the declaration order, whatever the order in the text read. In the log the same
  // bytes appear as a list of decimal numbers.
  auto b = json::from_json<Blob>(R"({"n": 7, "key": "00fF10"})");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->key, (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_EQ(json::to_json(*b), R"({"key":"00ff10","n":7})");
  EXPECT_EQ(json::log_text(*b), "Blob { key: [0, 255, 16], n: 7 }");
  // The codec's own failure takes the position of the end of the enclosing record, as far
  // as the record could be closed.
  EXPECT_EQ(error_of<Blob>(R"({"key": "zz1", "n": 1})"), "Odd number of digits at line 1 column 13");
  // The key is the last field here, so the closing brace is read and its column, 21, is reported.
  // In the case above a comma follows `zz1`, the record is not closed, and column 13 is the end of
  // that string. `zz1` also shows that the odd length is noticed before the bad digits. The
  // position inside the message counts from 0.
  EXPECT_EQ(error_of<Blob>(R"({"n": 1, "key": "0g"})"),
            "Invalid character 'g' at position 1 at line 1 column 21");
  // A wrong JSON type is reported at the value itself, as for a plain string field. The record is
  // in array form here, where key, declared first, takes the first element.
  EXPECT_EQ(error_of<Blob>(R"([5])"), "invalid type: integer `5`, expected a string at line 1 column 2");
}

TEST(JsonRecord, ReadingIntoAnExistingValueReplacesEveryField) {
  // The members set here differ from what the text and the defaults give, so one left untouched
  // would show. filter is cleared by an explicit null; the other two fall back to their defaults
  // because the text does not name them.
  State s;
  s.filter = Mode::AM;
  s.origin = ChangeOrigin{1, 1};
  s.nr_release_ms = 7;
  ASSERT_TRUE(json::from_json_into(state_required, s));
  EXPECT_FALSE(s.filter);
  EXPECT_FALSE(s.origin);
  EXPECT_EQ(s.nr_release_ms, 100.0f);
}

TEST(JsonRecord, MapsKeepKeyOrderAndTheLaterDuplicate) {
  // The second b replaces the first without an error. A repeated field of a record, by contrast,
  // is refused, and so is a repeated key in a map read with UniqueKeys.
  auto m = json::from_json<std::map<std::string, std::string>>(R"({"b": "1", "a": "2", "b": "3"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(json::to_json(*m), R"({"a":"2","b":"3"})");
  using Names = std::map<std::string, std::string>;
  EXPECT_EQ(error_of<Names>(R"({"a": null})"),
            "invalid type: null, expected a string at line 1 column 10");
}

// A record with a single map, used to try the UniqueKeys codec and a length bound on the same
// field.
struct Labels {
  std::map<std::string, std::string> names;
};
// Describes Labels to the reader and the writer. The Tag argument carries only the type and puts
// the namespace of Labels in reach of argument-dependent lookup, so the function has to stay in
// the same namespace as the type. max_len(2) allows two entries at most, and the bound must hold
// although with() changes how the map is read.
inline auto json_describe(json::Tag<Labels>) {
  return json::record<Labels>("Labels", json::field("names", &Labels::names).max_len(2).with(json::UniqueKeys{}));
}

TEST(JsonRecord, UniqueKeysRefuseARepeatedKeyAndKeepTheBound) {
  auto ok = json::from_json<Labels>(R"({"names": {"b": "1", "a": "2"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::to_json(*ok), R"({"names":{"a":"2","b":"1"}})");

  // Both values are equal, and the repeat is refused all the same. The error carries the path of
  // the field and the data category, like one for a value of the wrong type or range.
  auto repeated = json::from_json<Labels>(R"({"names": {"a": "1", "a": "1"}})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "duplicate key `a`");
  EXPECT_EQ(repeated.error().path(), "names");
  EXPECT_EQ(repeated.error().category(), json::Category::data);

  // Three distinct keys, so only the bound can refuse them.
  auto many = json::from_json<Labels>(R"({"names": {"a": "1", "b": "2", "c": "3"}})");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "invalid length 3, expected at most 2 elements");
}

TEST(JsonRecord, ErrorsNameTheirPlace) {
  using Doc = std::map<std::string, std::vector<std::map<std::string, std::uint8_t>>>;
  // 300 is well-formed JSON but too large for a u8, so the category is data. The path strings
  // together the map keys and the array index, counted from zero, that lead to the value.
  auto r = json::from_json<Doc>(
      R"({"radios": [{"u8": 1}, {"u8": 300}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path(), "radios[1].u8");
  EXPECT_EQ(r.error().category(), json::Category::data);

  // For a missing field the path ends at the record, `[0]`, and only the message names the field.
  // frequency is present, so mode is the first one missing in declaration order.
  auto missing = json::from_json<std::vector<State>>(R"([{"frequency": 1}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().path(), "[0]");
  EXPECT_EQ(missing.error().message(), "missing field `mode`");

  // The two other categories: a comma right before the brace is a syntax error, while a text that
  // just stops is eof, which lets a caller tell a cut-off document from a malformed one.
  auto syntax = json::from_json<std::vector<State>>(R"([{"frequency": 1,}])");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().category(), json::Category::syntax);
  auto eof = json::from_json<std::vector<State>>(R"([{"frequency": 1)");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().category(), json::Category::eof);
}

// ---- enumerations ------------------------------------------------------------------------

TEST(JsonEnum, NamesAndOneKeyObjects) {
  struct Case {
    std::string_view text;
    std::optional<Mode> mode;
    std::string_view error;
  } cases[] = {
      {R"("USB")", Mode::USB, ""},
      {R"(  {"WFM": null}  )", Mode::WFM, ""},
      {R"("\u0055SB")", Mode::USB, ""},
      {R"("lsb")", {}, "unknown variant `lsb`, expected one of `LSB`, `USB`, `DSB`, `CWL`, `CWU`, `FM`, `AM`, `SAM`, `DIGL`, `DIGU`, `DRM`, `SPEC`, `TUNE`, `WFM` at line 1 column 5"},
      {R"(" USB")", {}, "unknown variant ` USB`, expected one of `LSB`, `USB`, `DSB`, `CWL`, `CWU`, `FM`, `AM`, `SAM`, `DIGL`, `DIGU`, `DRM`, `SPEC`, `TUNE`, `WFM` at line 1 column 6"},
      {R"({"WFM": 1})", {}, "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"WFM": {}})", {}, "invalid type: map, expected unit at line 1 column 8"},
      {R"({"WFM": null, "USB": null})", {}, "expected value at line 1 column 12"},
      {R"({"WFM": null)", {}, "EOF while parsing an object at line 1 column 12"},
      {R"({})", {}, "expected value at line 1 column 2"},
      {R"({5: null})", {}, "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(13)", {}, "expected value at line 1 column 1"},
      {R"(null)", {}, "expected value at line 1 column 1"},
      {R"(["USB"])", {}, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto m = json::from_json<Mode>(c.text);
    // A case without a mode is one that must be refused with the given error.
    if (c.mode) {
      ASSERT_TRUE(m) << c.text << ": " << m.error().text();
      EXPECT_EQ(*m, *c.mode);
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().text(), c.error) << c.text;
    }
  }
  // With just two variants the message joins them by `or` instead of listing them after `one of`.
  EXPECT_EQ(error_of<Vfo>(R"("a")"), "unknown variant `a`, expected `A` or `B` at line 1 column 3");
}

TEST(JsonEnum, EveryVariantRoundTrips) {
  // Counts on the modes being numbered from 0 without gaps and on WFM being the last; a mode added
  // after it would not be visited.
  for (int i = 0; i <= static_cast<int>(Mode::WFM); ++i) {
    const auto m = static_cast<Mode>(i);
    auto back = json::from_json<Mode>(json::to_json(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(json::to_json(Mode::SPEC), R"("SPEC")");
  EXPECT_EQ(json::to_json(FilterSize::S4096), R"("S4096")");
  EXPECT_EQ(json::from_json<FilterSize>(R"("S16384")").value(), FilterSize::S16384);
  // The enumerator's number is 16384, the same as in its name, yet the JSON form is the name and
  // not the number.
  EXPECT_EQ(static_cast<int>(json::from_json<FilterSize>(R"("S16384")").value()), 16384);
  // name_of and from_name deal in the bare name, without JSON quotes. from_name compares case as
  // well and gives nullopt for a name it does not know.
  EXPECT_EQ(json::name_of(Mode::CWU), "CWU");
  EXPECT_EQ(json::from_name<Mode>("DIGL"), Mode::DIGL);
  EXPECT_EQ(json::from_name<Mode>("digl"), std::nullopt);
}

// ---- tagged unions -------------------------------------------------------------------------

std::string command_list() {
  return "one of `ApplyState`, `SetRxFrequency`, `SetPtt`, `SetTxDrive`, `SetMicGain`, "
         "`SetMonitorVolume`, `SetTxMode`, `SetAudioInputDevice`, `SetDspProfile`, "
         "`CaptureMicInput`, `SendCwText`, `Stop`, `VfoSwap`";
}

TEST(JsonUnion, AcceptedForms) {
  // The value read is compared through its log text, which shows the alternative and its members
  // in one string. An alternative without data takes its bare name, or null under that name; one
  // with a single value takes the value directly; one with named members takes an object or an
  // array in declaration order. In the ApplyState case the inner array stops after six elements,
  // so strength and origin get their defaults.
  struct Case {
    std::string_view text;
    std::string_view log;
  } cases[] = {
      {R"("Stop")", "Stop"},
      {R"( {"Stop" : null} )", "Stop"},
      {R"("St\u006fp")", "Stop"},
      {R"({"SetPtt": true})", "SetPtt(true)"},
      {R"({"SetTxMode": "CWU"})", "SetTxMode(CWU)"},
      {R"({"SetTxDrive": 255})", "SetTxDrive(255)"},
      {R"({"SetMicGain": 3})", "SetMicGain(3.0)"},
      {R"({"SetMicGain": 0.5})", "SetMicGain(0.5)"},
      {R"({"SetMonitorVolume": 3.4028235e38})", "SetMonitorVolume(3.4028235e38)"},
      {R"({"SetAudioInputDevice": null})", "SetAudioInputDevice(None)"},
      {R"({"SetAudioInputDevice": "hw:1"})", "SetAudioInputDevice(Some(\"hw:1\"))"},
      {R"({"SendCwText": "CQ \"X\""})", R"(SendCwText("CQ \"X\""))"},
      {R"({"SetRxFrequency": {"freq": 7074000, "rx": 1}})", "SetRxFrequency { rx: 1, freq: 7074000 }"},
      {R"({"SetRxFrequency": [1, 7074000]})", "SetRxFrequency { rx: 1, freq: 7074000 }"},
      {R"({"SetRxFrequency": {"rx": 1, "freq": 7074000, "note": [1, {"a": 2}]}})",
       "SetRxFrequency { rx: 1, freq: 7074000 }"},
      {R"({"CaptureMicInput": [500]})", "CaptureMicInput { duration_ms: 500 }"},
      {R"({"SetDspProfile": "Full"})", "SetDspProfile(Full)"},
      {R"({"SetDspProfile": {"LiteQ15": [31]}})", "SetDspProfile(LiteQ15 { filter_taps: 31 })"},
      {R"({"SetDspProfile": {"LiteF32": {"filter_taps": 127, "note": "x"}}})",
       "SetDspProfile(LiteF32 { filter_taps: 127 })"},
      {R"({"ApplyState": [0, [7074000, "USB", 0, 0, 100, null]]})",
       "ApplyState { rx: 0, state: State { frequency: 7074000, mode: USB, filter_low: 0, gain_db: 0.0, "
       "nr_release_ms: 100.0, filter: None, strength: 1.0, origin: None } }"},
  };
  for (const auto& c : cases) {
    auto cmd = json::from_json<Command>(c.text);
    ASSERT_TRUE(cmd) << c.text << ": " << cmd.error().text();
    EXPECT_EQ(json::log_text(*cmd), c.log) << c.text;
  }
}

TEST(JsonUnion, RefusedForms) {
  // A bare name for an alternative that carries data is refused, and that message has no position.
  // An object holds one command: in `{"SetPtt": true, "SetCwKey": true}` the error is at column
  // 15, the end of the first value, and the second key is not looked at. Where the data has the
  // wrong shape, the message names both union and alternative, as in Command::SetRxFrequency.
  struct Case {
    std::string_view text;
    // Owns its text, unlike in the other tables, because two cases build it from command_list(). A
    // view would point into a temporary that is gone by the time the loop runs.
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"("SetPtt")", "invalid type: unit variant, expected newtype variant"},
      {R"("SetRxFrequency")", "invalid type: unit variant, expected struct variant"},
      {R"({"SetDspProfile": "LiteF32"})", "invalid type: unit variant, expected struct variant"},
      {R"("stop")", "unknown variant `stop`, expected " + command_list() + " at line 1 column 6"},
      // an alternative known to logs only has no JSON name
      {R"("SetKeyerConfig")", "unknown variant `SetKeyerConfig`, expected " + command_list() + " at line 1 column 16"},
      {R"({"Stop": {}})", "invalid type: map, expected unit at line 1 column 9"},
      {R"({"SetRxFrequency": {"rx": 0}})", "missing field `freq` at line 1 column 28"},
      {R"({"SetRxFrequency": {}})", "missing field `rx` at line 1 column 21"},
      {R"({"SetRxFrequency": {"rx": 0, "rx": 1, "freq": 5}})", "duplicate field `rx` at line 1 column 33"},
      {R"({"SetRxFrequency": [0]})",
       "invalid length 1, expected struct variant Command::SetRxFrequency with 2 elements at line 1 column 22"},
      {R"({"CaptureMicInput": []})",
       "invalid length 0, expected struct variant Command::CaptureMicInput with 1 element at line 1 column 22"},
      {R"({"SetRxFrequency": [0, 5, 6]})", "trailing characters at line 1 column 27"},
      {R"({"SetRxFrequency": [0, 5,]})", "trailing comma at line 1 column 26"},
      {R"({"SetRxFrequency": 5})",
       "invalid type: integer `5`, expected struct variant Command::SetRxFrequency at line 1 column 20"},
      {R"({"SetRxFrequency": {"rx": 0, "freq": 7074000.0}})",
       "invalid type: floating point `7074000.0`, expected u64 at line 1 column 46"},
      {R"({"SetRxFrequency": {"rx": -1, "freq": 5}})", "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"SetTxDrive": 256})", "invalid value: integer `256`, expected u8 at line 1 column 18"},
      {R"({"SetPtt": true, "SetCwKey": true})", "expected value at line 1 column 15"},
      {R"({"SetPtt": true} {)", "trailing characters at line 1 column 18"},
      {R"({"SetPtt": true)", "EOF while parsing an object at line 1 column 15"},
      {R"({"SetPtt" true})", "expected `:` at line 1 column 11"},
      {R"({"SetPtt")", "EOF while parsing an object at line 1 column 9"},
      {R"({"SetAudioInputDevice": 3})", "invalid type: integer `3`, expected a string at line 1 column 25"},
      {R"({"SetDspProfile": {"LiteQ15": []}})",
       "invalid length 0, expected struct variant DspProfile::LiteQ15 with 1 element at line 1 column 32"},
      {R"({"SetDspProfile": {"LiteQ15": [31, 32]}})", "trailing characters at line 1 column 36"},
      {R"({"SetDspProfile": {"LiteF32": null}})",
       "invalid type: null, expected struct variant DspProfile::LiteF32 at line 1 column 34"},
      {R"({"SetDspProfile": {"LiteF32": {}}})", "missing field `filter_taps` at line 1 column 32"},
      {R"({"SetDspProfile": {"Full": {}}})", "invalid type: map, expected unit at line 1 column 27"},
      {R"({"SetDspProfile": {"Fast": null}})",
       "unknown variant `Fast`, expected one of `Full`, `LiteF32`, `LiteQ15`, `LiteUsdx` at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Command>(c.text), c.error) << c.text;
}

TEST(JsonUnion, WritingAndLogText) {
  // An alternative without data is written as its bare name, not as the object with null that the
  // reader also takes.
  EXPECT_EQ(json::to_json(Command{cmd::Stop{}}), R"("Stop")");
  EXPECT_EQ(json::to_json(Command{cmd::SetMicGain{1.0}}), R"({"SetMicGain":1.0})");
  EXPECT_EQ(json::to_json(Command{cmd::SetRxFrequency{0, 7074000}}),
            R"({"SetRxFrequency":{"rx":0,"freq":7074000}})");
  EXPECT_EQ(json::to_json(Command{cmd::SetDspProfile{dsp::LiteF32{63}}}),
            R"({"SetDspProfile":{"LiteF32":{"filter_taps":63}}})");
  // no JSON form: written as null, but shown in logs by name
  EXPECT_EQ(json::to_json(Command{cmd::SetKeyerConfig{"x"}}), "null");
  EXPECT_EQ(json::log_text(Command{cmd::SetKeyerConfig{"x"}}), R"(SetKeyerConfig("x"))");
  EXPECT_EQ(json::name_of(Command{cmd::VfoSwap{}}), "VfoSwap");
  // These texts are already in the writer's own form, compact and with members in declaration
  // order, so reading and writing them back must return them byte for byte.
  for (std::string_view text : {R"("Stop")", R"({"SetRxFrequency":{"rx":2,"freq":5}})",
                                R"({"SetDspProfile":"LiteUsdx"})", R"({"SetTxMode":"DIGU"})"}) {
    auto c = json::from_json<Command>(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(json::to_json(*c), text);
  }
}

TEST(JsonRecord, LogTextShowsEveryField) {
  // Members not set here appear with their defaults, such as 'z' for key. Strings inside the
  // optional and the map are quoted as well, and floats use the shortest digits for their own
  // width, so 0.7f is shown as 0.7.
  Everything e;
  e.f32 = 0.7f;
  e.f64 = 1e20;
  e.maybe = "x";
  e.list = {1, 2};
  // 5000000000 does not fit 32 bits, so a narrower element type would show up in the text.
  e.bands = {{"m", {{0, 5000000000}}}};
  // Set to a real value so that the redaction mark in the result is seen to replace it, and not
  // just to stand for an empty password.
  e.password = "hunter2";
  EXPECT_EQ(json::log_text(e),
            "Everything { flag: false, u8: 0, u16: 0, u32: 0, u64: 0, i8: 0, i16: 0, i32: 0, i64: 0, "
            "f32: 0.7, f64: 1e20, text: \"\", key: 'z', maybe: Some(\"x\"), list: [1, 2], "
            "anchors: [Anchor { frequency_hz: 0.0, gain_db: 0.0 }, Anchor { frequency_hz: 0.0, gain_db: 0.0 }], "
            "bands: {\"m\": [[0, 5000000000]]}, nested: ChangeOrigin { emitter: 0, seq: 0 }, mode: LSB, "
            "size: S1024, password: <redacted> }");
}

}  // namespace
}  // namespace corvat::base::json_record_test
