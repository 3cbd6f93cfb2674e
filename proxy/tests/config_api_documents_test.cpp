// Reading the API's request documents and writing its view.

#include <gtest/gtest.h>

#include <string>

#include <cmath>
#include <tuple>

#include "config_api/config_api_internal.hpp"
#include "corvat/base/log.hpp"

namespace corvat::proxy::config_api::config_api_documents_test {
namespace {

namespace cfg = config;

// Sets the JSON content type because read_json_body refuses other types with 415 before the body
// matters. Tests of the content type replace the headers afterwards.
http::Request json_post(std::string body) {
  http::Request r;
  r.method = "POST";
  r.path = "/api/config";
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The smallest object form these tests have accepted. Lists such as rtl, manual_hosts and
// composites may be left out; they come back empty or with defaults.
constexpr const char* minimal_update = R"({"radios":[],"disabled":[],"names":{},"cloud":{}})";

struct BodyCase {
  const char* what;
  std::string body;
  unsigned status;        // 0: accepted
  const char* message;    // a part of the refusal text, "" for any
};

// Pins which refusal a bad body gets. Text that is not one complete JSON document, and arrays with
// too many elements, answer 400. Well-formed JSON of the wrong shape answers 422: missing or
// duplicate fields, wrong types, values out of range and arrays that are too short.
TEST(ConfigApiDocuments, UpdateBodyRefusals) {
  // The update may also come as an array with one slot for each of its ten members. The empty
  // lists and objects stand in the order in which the view writes its first ten keys, from radios
  // to cloud. One slot too few gives 422 with the length found; one too many gives 400.
  const std::string nine = R"([[],[],{},{},[],[],[],[],[]])";
  const std::string ten = R"([[],[],{},{},[],[],[],[],[],{}])";
  const std::string eleven = R"([[],[],{},{},[],[],[],[],[],{},1])";
  // Inserts the text as it stands as the single element of radios, so a case can pass an object,
  // an array or a bare string.
  auto with_radio = [](std::string radio) {
    return R"({"radios":[)" + radio + R"(],"disabled":[],"names":{},"cloud":{}})";
  };
  // Appends one member to an otherwise minimal update, so a refusal can be put down to that member
  // alone.
  auto with = [](std::string member) {
    return R"({"radios":[],"disabled":[],"names":{},"cloud":{},)" + member + "}";
  };
  // Several values sit right at a limit: 65536 is one above the largest 16-bit port, and
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit value. 9600.0 is refused
  // although it is a whole number, so integers must be written without a fraction. A radio has 25
  // positions, so 26 values are too many. A null still counts as an occurrence of its key, hence
  // the duplicate refusal for name after a null.
  const BodyCase cases[] = {
      {"empty object", "{}", 422, "missing field `radios`"},
      {"minimal object", minimal_update, 0, ""},
      {"array of ten", ten, 0, ""},
      {"array of nine", nine, 422, "invalid length 9, expected struct ConfigUpdate with 10 elements"},
      {"array of eleven", eleven, 400, ""},
      {"empty body", "", 400, ""},
      {"trailing data", std::string(minimal_update) + " {}", 400, ""},
      {"duplicate member", R"({"radios":[],"radios":[],"disabled":[],"names":{},"cloud":{}})", 422,
       "duplicate field `radios`"},
      {"duplicate field inside a radio, even when equal", with_radio(R"({"baud":9600,"baud":9600})"), 422,
       "duplicate field `baud`"},
      {"duplicate field after null", with_radio(R"({"name":null,"name":"x"})"), 422, "duplicate field `name`"},
      {"unknown keys skipped", with_radio(R"({"colour":{"deep":[1,2]},"name":"x"})"), 0, ""},
      {"baud with fraction", with_radio(R"({"baud":9600.0})"), 422, ""},
      {"baud as text", with_radio(R"({"baud":"9600"})"), 422, ""},
      {"control port too big", with_radio(R"({"control_port":65536})"), 422, ""},
      {"flag as text", with_radio(R"({"cat_spectrum":"true"})"), 422, ""},
      {"band of one value", with_radio(R"({"rx_only_bands":[[1]]})"), 422, ""},
      {"band of three values", with_radio(R"({"rx_only_bands":[[1,2,3]]})"), 400, ""},
      {"negative band value", with_radio(R"({"rx_only_bands":[[-1,2]]})"), 422, ""},
      {"band list null", with_radio(R"({"rx_only_bands":null})"), 422, ""},
      {"radio of 26 values",
       with_radio("[" + std::string(50, ' ') + R"(null,null,null,null,null,null,null,null,null,null,
          null,null,null,null,null,null,null,null,null,null,null,null,null,null,[],null])"),
       400, ""},
      {"radio as a string", with_radio(R"("x6100")"), 422, "struct RadioCfgDto"},
      {"radios null", R"({"radios":null,"disabled":[],"names":{},"cloud":{}})", 422, "a sequence"},
      {"device index negative", with(R"("rtl":[{"device_index":-1}])"), 422, ""},
      {"ppm negative", with(R"("rtl":[{"ppm":-12}])"), 0, ""},
      {"name value null", R"({"radios":[],"disabled":[],"names":{"00:11:22:33:44:55":null},"cloud":{}})", 422, ""},
      {"manual host of one value", with(R"("manual_hosts":[["x"]])"), 422,
       "invalid length 1, expected struct ManualHostDto with 4 elements"},
      {"manual host of no value", with(R"("manual_hosts":[[]])"), 422,
       "invalid length 1, expected struct ManualHostDto with 4 elements"},
      {"manual host of five values", with(R"("manual_hosts":[["a","10.0.0.1",null,[],1]])"), 400, ""},
      {"manual host without addr", with(R"("manual_hosts":[{"id":"x"}])"), 422, "missing field `addr`"},
      {"hook of no value", with(R"("hermes_hooks":[[]])"), 422,
       "invalid length 0, expected struct HermesHookDto with 4 elements"},
      {"hook addr null", with(R"("hermes_hooks":[{"addr":null,"pre_connect":"x"}])"), 422, ""},
      {"offset fractional", with(R"("composites":[{"rx_offset_hz":1.5}])"), 422, ""},
      {"offset beyond i64", with(R"("composites":[{"rx_offset_hz":9223372036854775808}])"), 422, ""},
      {"hang negative", with(R"("composites":[{"hang_ms":-1}])"), 422, ""},
      {"cloud null", R"({"radios":[],"disabled":[],"names":{},"cloud":null})", 422, ""},
      {"cloud a string", R"({"radios":[],"disabled":[],"names":{},"cloud":"x"})", 422, ""},
  };
  for (const auto& c : cases) {
    auto read = http::read_json_body<ConfigUpdate>(json_post(c.body));
    if (c.status == 0) {
      EXPECT_TRUE(read.has_value()) << c.what << ": " << (read ? "" : read.error().body);
      continue;
    }
    // Reading error() from a successful result is not allowed, so a body accepted by mistake ends
    // the test here. Mismatches in status or text are collected and the loop goes on.
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().status, c.status) << c.what << ": " << read.error().body;
    // An empty message is found at position 0 of whatever text there is, so such cases check the
    // status alone.
    EXPECT_NE(read.error().body.find(c.message), std::string::npos) << c.what << ": " << read.error().body;
  }
}

TEST(ConfigApiDocuments, RequestMustBeJson) {
  auto request = json_post(minimal_update);
  request.headers = {{"content-type", "text/plain"}};
  auto read = http::read_json_body<ConfigUpdate>(request);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, 415u);

  // A +json subtype with a charset parameter passes, so the check must not become a plain
  // comparison with application/json.
  request.headers = {{"content-type", "application/merge-patch+json; charset=utf-8"}};
  EXPECT_TRUE(http::read_json_body<ConfigUpdate>(request));
}

TEST(ConfigApiDocuments, DefaultsOfAbsentMembers) {
  // The second radio gives two of its 25 positions and the manual host two of its four; the rest
  // are read as absent. That differs from the update itself, whose array form needs all ten, and
  // from a manual host with fewer than two values, which is refused.
  auto read = http::read_json_body<ConfigUpdate>(json_post(
      R"({"radios":[{}, ["id-only","named"]],"disabled":[],"names":{},"cloud":{},
          "rtl":[{}, {"rx_only_bands":[]}],"manual_hosts":[["lab","10.0.0.9"]],
          "rx_only":{"AA:BB:CC:DD:EE:FF":[]}})"));
  ASSERT_TRUE(read) << read.error().body;
  ASSERT_EQ(read->radios.size(), 2u);
  EXPECT_FALSE(read->radios[0].id);
  EXPECT_EQ(read->radios[1].id, "id-only");
  EXPECT_EQ(read->radios[1].name, "named");
  EXPECT_FALSE(read->radios[1].port);
  // A dongle's whole range is receive-only unless the document says otherwise.
  ASSERT_EQ(read->rtl.size(), 2u);
  EXPECT_EQ(read->rtl[0].rx_only_bands, (Bands{{0, 5'000'000'000}}));
  // An empty list that is written out counts as a value, so the default range must not be put back
  // in its place.
  EXPECT_TRUE(read->rtl[1].rx_only_bands.empty());
  ASSERT_EQ(read->manual_hosts.size(), 1u);
  EXPECT_EQ(read->manual_hosts[0].id, "lab");
  EXPECT_EQ(read->manual_hosts[0].addr, "10.0.0.9");
  // at() throws if the key is missing, so this also checks that an address with an empty list
  // keeps its entry instead of being dropped.
  EXPECT_TRUE(read->rx_only.at("AA:BB:CC:DD:EE:FF").empty());
  EXPECT_FALSE(read->cloud.insecure_open_mode);
}

TEST(ConfigApiDocuments, IdentityActionForms) {
  struct Case {
    const char* body;
    unsigned status;
    const char* message;
  };
  // The action is read from an object or from an array of exactly one element, but not from a bare
  // string. An unknown key beside it is skipped, while a repeated action is refused even when both
  // values agree.
  const Case cases[] = {
      {R"({"action":"generate","extra":[1]})", 0, ""},
      {R"(["generate"])", 0, ""},
      {"{}", 422, "missing field `action`"},
      {R"({"action":null})", 422, ""},
      {R"({"action":"clear","action":"clear"})", 422, "duplicate field `action`"},
      {"[]", 422, "invalid length 0, expected struct IdentityAction with 1 element"},
      {R"(["generate","clear"])", 400, ""},
      {R"("generate")", 422, "struct IdentityAction"},
  };
  for (const auto& c : cases) {
    auto read = http::read_json_body<IdentityAction>(json_post(c.body));
    if (c.status == 0) {
      EXPECT_TRUE(read) << c.body;
      continue;
    }
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().status, c.status) << c.body << ": " << read.error().body;
    EXPECT_NE(read.error().body.find(c.message), std::string::npos) << c.body << ": " << read.error().body;
  }
}

// Replaces what the view would ask of the machine with fixed answers, so the JSON can be compared
// as text anywhere. The key lookup finds nothing, which gives has_identity false and a null public
// key. The callbacks capture nothing, so a test may swap one out and keep the rest.
ViewSources fixed_sources() {
  return ViewSources{
      .serial_ports = [] { return std::vector<SerialPortInfo>{{"/dev/ttyUSB0", true}, {"/dev/ttyS0", false}}; },
      .audio_devices = [](bool capture) {
        // The flag picks the direction: true fills audio_in of the view, false fills audio_out.
        return capture ? std::vector<std::string>{"hw:CARD=Codec,DEV=0"} : std::vector<std::string>{"default"};
      },
      .identity_public_key = [](const cfg::CloudConfig&) { return std::optional<std::string>(); },
      .identity_note = {},
  };
}

TEST(ConfigApiDocuments, ViewOfAnEmptyConfiguration) {
  cfg::ProxyConfig config;
  config.cloud.insecure_open_mode = false;  // as start-up leaves it
  auto text = base::json::to_json(build_view(config, fixed_sources()));
  // Compares the whole text, so key order counts and an unset value must appear as null rather
  // than be left out. The raw strings need the delimiter j because the labels contain a closing
  // parenthesis followed by a quote, as in "X6100 (CAT)", which would end a plain raw string
  // early.
  EXPECT_EQ(text,
            R"j({"radios":[],"disabled":[],"names":{},"rx_only":{},"manual_hosts":[],"composites":[],)j"
            R"j("hermes_hooks":[],"rtl":[],"flex1500":[],)j"
            R"j("cloud":{"broker_url":null,"proxy_name":null,"hub_public_key":null,"insecure_open_mode":false,)j"
            R"j("identity_file":null,"has_identity":false,"identity_pubkey":null},)j"
            R"j("ports":["/dev/ttyUSB0","/dev/ttyS0"],"audio_in":["hw:CARD=Codec,DEV=0"],"audio_out":["default"],)j"
            R"j("models":[{"id":"x6100","label":"X6100 (CAT)","default_baud":19200},)j"
            R"j({"id":"qmx","label":"QMX+ (CAT)","default_baud":9600},)j"
            R"j({"id":"ic7300","label":"IC-7300 (CAT)","default_baud":19200},)j"
            R"j({"id":"ftdx10","label":"FTDX10 (CAT)","default_baud":38400},)j"
            R"j({"id":"ftdx3000","label":"FTDX3000 (CAT)","default_baud":38400},)j"
            R"j({"id":"ic705","label":"IC-705 (CAT)","default_baud":19200},)j"
            R"j({"id":"ft991a","label":"FT-991A (CAT)","default_baud":38400},)j"
            R"j({"id":"g90","label":"Xiegu G90 (CAT)","default_baud":19200},)j"
            R"j({"id":"fx4cr","label":"FX-4CR (CAT)","default_baud":115200},)j"
            R"j({"id":"fx4cr-v2","label":"FX-4CR v2 (CAT)","default_baud":115200}],)j"
            R"j("selectable_radios":[],"warnings":[],"stamp":null})j");
}

TEST(ConfigApiDocuments, ViewShowsEntriesAsStoredAndHidesSecrets) {
  cfg::ProxyConfig config;
  // Each entry is filled in before the next emplace_back, because a growing vector may move its
  // elements and leave earlier references dangling.
  auto& ic7300 = config.traditional.emplace_back();
  ic7300.port = "/dev/ttyUSB0";
  // Written with a dash, unlike the model id ic7300 in the view. The label below still becomes
  // IC-7300 (CAT), while the selectable id keeps the stored spelling.
  ic7300.radio = "ic-7300";
  auto& unknown = config.traditional.emplace_back();
  // A name of blanks counts as no name, so the label is made from the model and port. The model is
  // not known either, which leaves the plain "CAT [/dev/ttyACM1]".
  unknown.name = "   ";
  unknown.port = "/dev/ttyACM1";
  unknown.radio = "nonsense";
  unknown.tx_audio_gain_db = 3.0;
  // A radio reached over the network, with neither port nor model. It is shown in radios with its
  // user name, but has no entry in the expected selectable list.
  auto& lan = config.traditional.emplace_back();
  lan.name = "Shack 705";
  lan.host = "192.168.1.50";
  lan.username = "op";
  // The search below leaves out the blanks around the password, so it would find the text whether
  // or not the view had trimmed it.
  lan.password = " s3cret ";
  lan.rx_only_bands = {{1, 2}};
  // Without a device index the dongle is listed as #0. The next one stands second in the list but
  // has index 2 and is listed as #2, so a stored index wins over the position.
  config.rtl.emplace_back();
  auto& dongle = config.rtl.emplace_back();
  dongle.name = "  ";
  dongle.device_index = 2;
  // JSON has no NaN, so the view has to write null here.
  dongle.gain_db = std::nan("");
  dongle.rx_only_bands.clear();
  // A host with a blank address remains among the manual hosts, which is why two are counted
  // below, but it is not selectable.
  config.discovery.hosts.emplace_back().addr = "  ";
  config.discovery.hosts.emplace_back().addr = "10.0.0.5:1024";
  config.discovery.hooks["10.0.0.9"].pre_connect = "wake";
  config.discovery.hooks["10.0.0.10"].post_disconnect = "sleep";
  config.composite.emplace_back().tracking.spectrum_follows = cfg::SpectrumFollows::Fixed;
  config.cloud.identity_key = std::string(64, 'a');
  config.flex1500.emplace_back().lo_offset_hz = -3800;

  auto view = build_view(config, fixed_sources());
  auto text = base::json::to_json(view);

  // The password never leaves; the user name is no secret.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find(std::string(64, 'a')), std::string::npos);
  // The placeholder tells the page that a password is stored without giving it away. A radio
  // without one gets no value at all, as radios[0] shows, so the two states stay distinguishable.
  EXPECT_EQ(view.radios[2].password, std::string(stored_password_placeholder));
  EXPECT_EQ(view.radios[2].username, "op");
  EXPECT_FALSE(view.radios[0].password);
  EXPECT_FALSE(view.radios[0].baud);  // not the model's default
  // The fraction is kept, so a whole number of decibels is still written as a decimal.
  EXPECT_NE(text.find(R"("tx_audio_gain_db":3.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("gain_db":null)"), std::string::npos);  // NaN from a hand-written file
  EXPECT_NE(text.find(R"("lo_offset_hz":-3800)"), std::string::npos);
  EXPECT_NE(text.find(R"("spectrum_follows":"fixed")"), std::string::npos);
  // Hooks in ascending byte order of their address text.
  ASSERT_EQ(view.hermes_hooks.size(), 2u);
  EXPECT_EQ(view.hermes_hooks[0].addr, "10.0.0.10");
  EXPECT_EQ(view.hermes_hooks[1].addr, "10.0.0.9");
  EXPECT_EQ(view.manual_hosts.size(), 2u);

  // Copied into tuples because these compare and print as a whole, so one assertion covers id,
  // label, kind and order.
  std::vector<std::tuple<std::string, std::string, std::string>> selectable;
  for (const auto& s : view.selectable_radios) selectable.emplace_back(s.id, s.label, s.kind);
  const std::vector<std::tuple<std::string, std::string, std::string>> expected{
      {"ic-7300-ttyusb0", "IC-7300 (CAT) [/dev/ttyUSB0]", "cat"},
      {"nonsense-ttyacm1", "CAT [/dev/ttyACM1]", "cat"},
      {"rtl-0", "RTL-SDR [#0]", "rtl"},
      {"rtl-2", "RTL-SDR [#2]", "rtl"},
      {"10-0-0-5-1024", "10.0.0.5:1024", "hermes"},
  };
  EXPECT_EQ(selectable, expected);
}

// The settings pages know each entry's keys in this order, in objects and in the array
// form alike; the file keeps its own order.
TEST(ConfigApiDocuments, EntryKeysKeepTheirDocumentOrder) {
  // Sets a few fields from the start, middle and end of the entry, so that a key out of place
  // shows up in the text; the rest must appear as null.
  cfg::TraditionalConfig radio;
  radio.id = "a";
  radio.baud = 9600;
  radio.pre_connect = "p";
  radio.host = "h";
  radio.rx_only_bands = {{1, 2}};
  EXPECT_EQ(base::json::to_json(radio),
            R"({"id":"a","name":null,"port":null,"radio":null,"baud":9600,"audio_in":null,"audio_out":null,)"
            R"("force_data_mode":null,"cat_spectrum":null,"rf_gain_poll":null,"tx_audio_gain_db":null,)"
            R"("rx_audio_gain_db":null,"cw_key_line":null,"cw_key_port":null,"power_on_connect":null,)"
            R"("power_off_disconnect":null,"power_on_timeout_secs":null,"pre_connect":"p","post_disconnect":null,)"
            R"("hook_timeout_secs":null,"host":"h","control_port":null,"username":null,"password":null,)"
            R"("rx_only_bands":[[1,2]]})");
  // A default dongle already carries the full receive-only range, while the default entry below
  // has an empty list.
  EXPECT_EQ(base::json::to_json(cfg::RtlConfig{}),
            R"({"id":null,"name":null,"device_index":null,"serial":null,"frequency":null,"sample_rate":null,)"
            R"("gain_db":null,"ppm":null,"bias_tee":null,"dc_block":null,"rx_only_bands":[[0,5000000000]]})");
  EXPECT_EQ(base::json::to_json(cfg::Flex1500Config{}),
            R"({"id":null,"name":null,"frequency":null,"rx_antenna":null,"tx_antenna":null,"dc_block":null,)"
            R"("lo_offset_hz":null,"iq_balance":null,"rx_only_bands":[]})");
  cfg::ManualHost host;
  host.addr = "10.0.0.5";
  EXPECT_EQ(base::json::to_json(host),
            R"({"id":null,"addr":"10.0.0.5","name":null,"rx_only_bands":[]})");

  // Position decides the meaning here: baud is the fifth key and pre_connect the eighteenth, so
  // twelve nulls stand between them. The seven values after it are left out and read as absent.
  // Inserting a key in the middle would shift the values after it.
  auto positional = base::json::from_json<cfg::TraditionalConfig>(
      R"(["a",null,null,null,9600,null,null,null,null,null,null,null,null,null,null,null,null,"p"])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->baud, 9600u);
  EXPECT_EQ(positional->pre_connect, "p");
}

// A page may send back what it was given. The whole view is posted, including keys such as ports,
// models and warnings that are not part of an update; these must be skipped and not refused.
TEST(ConfigApiDocuments, ViewReadsBackAsAnUpdate) {
  cfg::ProxyConfig config;
  auto& g90 = config.traditional.emplace_back();
  g90.id = "a";
  g90.port = "/dev/ttyUSB0";
  g90.radio = "g90";
  g90.baud = 19200;
  auto& dongle = config.rtl.emplace_back();
  dongle.name = "dongle";
  dongle.gain_db = 29.7;
  auto& combo = config.composite.emplace_back();
  combo.name = "combo";
  // The composite names one radio by its id and the other by its name. The stored roles sit in a
  // group of their own, whereas the view and the update hold them directly in the composite, as
  // the check on rx_audio shows.
  combo.roles.tx = "a";
  combo.roles.rx_audio = "dongle";
  combo.roles.spectrum = "dongle";
  config.cloud.broker_url = "https://hub.example";
  auto text = base::json::to_json(build_view(config, fixed_sources()));
  auto read = http::read_json_body<ConfigUpdate>(json_post(text));
  ASSERT_TRUE(read) << read.error().body;
  EXPECT_EQ(read->radios[0].baud, 19200u);
  // Compared exactly, so the number must be written with enough digits to read back as the same
  // double.
  EXPECT_EQ(read->rtl[0].gain_db, 29.7);
  EXPECT_EQ(read->composites[0].rx_audio, "dongle");
  EXPECT_EQ(read->cloud.broker_url, "https://hub.example");
}

TEST(ConfigApiDocuments, FailedPortEnumerationWarnsAndLeavesTheRest) {
  base::log::Capture capture;
  auto sources = fixed_sources();
  // Just this callback fails; sound devices and the key lookup still answer from the fixed
  // sources.
  sources.serial_ports = [] {
    return std::expected<std::vector<SerialPortInfo>, std::string>(std::unexpected("boom"));
  };
  cfg::ProxyConfig config;
  config.traditional.emplace_back().port = "/dev/ttyUSB0";
  auto view = build_view(config, sources);
  // The failure empties the port list and nothing else. The configured radio is still shown
  // although its port is not among those listed, and the ten models remain.
  EXPECT_TRUE(view.ports.empty());
  EXPECT_EQ(view.radios.size(), 1u);
  EXPECT_EQ(view.models.size(), 10u);
  EXPECT_EQ(capture.count("config API: serial port enumeration failed: boom"), 1u);
}

}  // namespace
}  // namespace corvat::proxy::config_api::config_api_documents_test
