// The command line: what is accepted, what is refused, and the help output.
#include <map>
#include <regex>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "startup/args.hpp"
#include "test_support.hpp"

namespace corvat::proxy::args_test {
namespace {

// Gives parse_args lists of words and checks which alternative of its result comes back: Args,
// CommandLineError or HelpRequested. The first tests use fixed tables of lines, pairing the
// largest accepted numbers with the first refused ones. The help tests then treat the help text as
// input: option names and radio values are pulled out of it by regular expressions and parsed
// again, so text and parser cannot drift apart unnoticed. The last test runs the built executable
// and looks at its exit status and error output.
ParsedArgs parse(std::initializer_list<std::string> words) {
  std::vector<std::string> arguments(words);
  return parse_args(arguments);
}

TEST(CommandLine, RejectedLines) {
  // The words are arguments only, with no program name in front. The large numbers are the first
  // that no longer fit: 65536 is 2^16, 4294967296 is 2^32 and 18446744073709551616 is 2^64. Other
  // rows pin that a flag takes no value, that an option name is not swallowed as the value of the
  // option before it, and that a bad value ahead of `configure` still refuses the line.
  const std::vector<std::vector<std::string>> rejected{
      {"--port", "65536"},
      {"--port=-1"},
      {"--port", "-1"},
      {"--port", "80x"},
      {"--port", ""},
      {"--port", "1", "--port", "2"},
      {"--rtl-device", "4294967296"},
      {"--baud", "4294967296"},
      {"--max-sessions", "18446744073709551616"},
      {"--radio", "X6100"},
      {"--force-data-mode"},
      {"--force-data-mode", "yes"},
      {"--force-data-mode", "TRUE"},
      {"--tls=true"},
      {"--tls", "--tls"},
      {"--insecure-open-mode=false"},
      {"--tx-audio-gain-db", "loud"},
      {"--bind"},
      {"--bind", "--port", "1"},
      {"-p", "80"},
      {"--unknown"},
      {"--versio"},
      {"--version"},
      {"serve"},
      {"--", "--port"},
      {"configure", "--port", "80"},
      {"configure", "configure"},
      {"configure", "--config", "a", "--config", "b"},
      {"--port", "99999", "configure"},
  };
  for (const auto& line : rejected) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(line, " ")));
    auto parsed = parse_args(line);
    // Only the kind of result is checked, so rewording an error message does not break this table.
    EXPECT_TRUE(std::holds_alternative<CommandLineError>(parsed));
  }
}

TEST(CommandLine, AcceptedValues) {
  // Mixes `--name value` with `--name=value`, and repeats `--origin` and `--tls-san`, which
  // collect their values in order where a second `--port` is an error.
  auto parsed = parse({"--port", "65535", "--rtl-device", "4294967295", "--baud=4294967295", "--origin", "a",
                       "--origin=b", "--tls", "--tx-audio-gain-db=-6", "--radio", "fx4cr-v1", "--force-data-mode",
                       "false", "--iq-source", "x", "--config", "/tmp/a.toml", "--max-sessions", "0", "--bind", "::",
                       "--tls-san", "192.168.12.1", "--tls-san", "shack.example.net", "--insecure-open-mode"});
  // The message operand is evaluated only when the assertion fails, so std::get is not asked for
  // an error while parsed holds Args.
  ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<CommandLineError>(parsed).message;
  const auto& args = std::get<Args>(parsed);
  EXPECT_EQ(args.port, 65535);
  EXPECT_EQ(args.rtl_device, 4294967295u);
  EXPECT_EQ(args.baud, 4294967295u);
  EXPECT_EQ(args.origins, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(args.tls);
  EXPECT_EQ(args.tx_audio_gain_db, -6.0);
  EXPECT_EQ(args.radio, config::CatModel::Fx4cr);
  // Unlike `--tls`, this option needs a value: the bare form is among the rejected lines above.
  EXPECT_EQ(args.force_data_mode, false);
  EXPECT_EQ(args.iq_source, "x");
  EXPECT_EQ(args.config, std::filesystem::path("/tmp/a.toml"));
  // Zero passes through unchanged; the parser sets no lower limit here.
  EXPECT_EQ(args.max_sessions, 0u);
  EXPECT_EQ(args.bind, "::");
  EXPECT_EQ(args.tls_sans, (std::vector<std::string>{"192.168.12.1", "shack.example.net"}));
  EXPECT_TRUE(args.insecure_open_mode);
  EXPECT_FALSE(args.configure);

  struct Gain {
    std::string text;
    double value;
  };
  // A leading minus or plus must not make the word look like an option. Exact comparison works
  // because -6, 10, 2.5 and -0.5 all have exact binary forms.
  for (const Gain& g : {Gain{"-6", -6.0}, Gain{"1e1", 10.0}, Gain{"+2.5", 2.5}, Gain{"-0.5", -0.5}}) {
    auto gain = parse({"--tx-audio-gain-db", g.text});
    ASSERT_TRUE(std::holds_alternative<Args>(gain)) << g.text;
    EXPECT_EQ(std::get<Args>(gain).tx_audio_gain_db, g.value);
  }
  // The parser lets an infinite gain through, so code that uses the value cannot count on it being
  // finite.
  auto inf = parse({"--tx-audio-gain-db=inf"});
  ASSERT_TRUE(std::holds_alternative<Args>(inf));
  EXPECT_TRUE(std::isinf(*std::get<Args>(inf).tx_audio_gain_db));

  // Round trip through cli_value() and back. A model added to all() is covered without a change
  // here.
  for (auto model : config::CatModel::all()) {
    auto one = parse({"--radio", std::string(model.cli_value())});
    ASSERT_TRUE(std::holds_alternative<Args>(one)) << model.cli_value();
    EXPECT_EQ(std::get<Args>(one).radio, model);
  }
}

TEST(CommandLine, ConfigureSubcommand) {
  auto plain = parse({"configure"});
  ASSERT_TRUE(std::holds_alternative<Args>(plain));
  // Must be an ASSERT, because the next line dereferences configure.
  ASSERT_TRUE(std::get<Args>(plain).configure);
  EXPECT_FALSE(std::get<Args>(plain).configure->config);

  // Only the subcommand's own option reaches the configurator.
  auto both = parse({"--config", "/tmp/a.toml", "configure"});
  ASSERT_TRUE(std::holds_alternative<Args>(both));
  EXPECT_FALSE(std::get<Args>(both).configure->config);
  EXPECT_EQ(std::get<Args>(both).config, std::filesystem::path("/tmp/a.toml"));

  // Placed after the subcommand word, the same option fills configure->config, not the outer
  // config.
  auto own = parse({"configure", "--config=/tmp/b.toml"});
  ASSERT_TRUE(std::holds_alternative<Args>(own));
  EXPECT_EQ(std::get<Args>(own).configure->config, std::filesystem::path("/tmp/b.toml"));
}

TEST(CommandLine, HelpLists) {
  // Help takes precedence over the valid option before it: the result is HelpRequested, not Args.
  auto help = parse({"--port", "1", "--help"});
  ASSERT_TRUE(std::holds_alternative<HelpRequested>(help));
  const std::string& text = std::get<HelpRequested>(help).text;
  EXPECT_TRUE(text.starts_with("Corvat web proxy server\n"));
  // `--iq-source` is accepted by the parser, as AcceptedValues shows, but is kept out of the help.
  EXPECT_EQ(text.find("iq-source"), std::string::npos);
  // Matched as exact substrings, so a change to a value name, a default or a configuration key in
  // the help has to be repeated here.
  for (const char* expected : {
           "--config <PATH>", "--port <PORT>", "--origin <ORIGINS>", "--tls-san <TLS_SANS>", "--rtl-device <INDEX>",
           "--force-data-mode <FORCE_DATA_MODE>", "--audio-in <NAME>", "HTTP(S) server port. [config: server.port, default 8080]",
           "[config: server.max_sessions, default 32]",
           "Optional human-friendly name advertised to the hub. [config: cloud.proxy_name]",
           "Icom IC-7300 (stock Icom CI-V over its USB CDC port)", "fx4cr-v1", "icom-net", "`corvat.local`",
           "configure  Interactive TUI to add/remove CAT radios",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // The help says what the proxy does: a CAT radio is reached by its own listed address,
  // and the file's model name works on the command line too.
  EXPECT_EQ(text.find("regardless of the IP"), std::string::npos);
  EXPECT_NE(text.find("`fx4cr` (the configuration file's name) is `fx4cr-v1`."), std::string::npos);
  for (const auto& [value, model] : {std::pair{"fx4cr", config::CatModel::Fx4cr}, std::pair{"fx4cr-v1", config::CatModel::Fx4cr},
                                     std::pair{"fx4cr-v2", config::CatModel::Fx4crV2}}) {
    auto parsed = parse({"--radio", value});
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << value;
    EXPECT_EQ(std::get<Args>(parsed).radio, model) << value;
  }
  // Options in field order.
  EXPECT_LT(text.find("--config <PATH>"), text.find("--port <PORT>"));
  EXPECT_LT(text.find("--cat-port <PATH>"), text.find("--radio <RADIO>"));
  EXPECT_LT(text.find("--baud <BAUD>"), text.find("--tx-audio-gain-db"));

  // After the subcommand, `-h` gives the subcommand's own help text.
  auto configure_help = parse({"configure", "-h"});
  ASSERT_TRUE(std::holds_alternative<HelpRequested>(configure_help));
  EXPECT_NE(std::get<HelpRequested>(configure_help).text.find("Config file to read/write."), std::string::npos);
}

// What the help names must work when an operator types it: every option it mentions (in a
// usage line, a description or an example) with the value its usage line shows, and every
// `--radio` value it lists or quotes.
TEST(CommandLine, EverythingTheHelpNamesIsAccepted) {
  const std::string help = std::get<HelpRequested>(parse({"--help"})).text;
  // Keyed by the value name in the usage line, not by the option. A name without an entry gets "x"
  // below, so a new option that takes a number or a fixed set of words needs an entry here.
  const std::map<std::string, std::string> sample_values{
      {"PORT", "8080"},   {"MAX_SESSIONS", "4"},        {"INDEX", "0"},           {"BAUD", "19200"},
      {"RADIO", "x6100"}, {"FORCE_DATA_MODE", "false"}, {"TX_AUDIO_GAIN_DB", "-6"}, {"BIND", "127.0.0.1"},
  };
  // Returns the error message, or an empty string for any other result, so a failed comparison
  // prints the parser's own reason.
  const auto accepted = [](const std::vector<std::string>& line) {
    const auto parsed = parse_args(line);
    if (const auto* error = std::get_if<CommandLineError>(&parsed)) return error->message;
    return std::string();
  };

  std::map<std::string, std::string> usage;  // option -> value name, empty for a flag
  // Six spaces, the option, then perhaps a value name: `      --port <PORT>` gives "port" and
  // "PORT", while a line with `--tls` alone gives "tls" and an unmatched second group, which is
  // stored as an empty string.
  const std::regex usage_line(R"(^ {6}--([a-z0-9-]+)(?: <([A-Z_]+)>)?$)");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, usage_line)) usage[m[1]] = m[2];
  }
  // Guards the layout assumption: if the help were indented differently, few lines or none would
  // match.
  ASSERT_GT(usage.size(), 20u);

  // Wider than usage_line on purpose of matching: capitals and underscores are taken too, so a
  // misspelt mention is captured whole and then missed in usage.
  const std::regex named(R"(--([A-Za-z][A-Za-z0-9_-]*))");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), named); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    SCOPED_TRACE("--" + name);
    if (name == "help") continue;
    // Has to come before usage[name], which would insert a missing name as a flag.
    ASSERT_TRUE(usage.contains(name)) << "the help names an option that does not exist";
    std::vector<std::string> line{"--" + name};
    if (!usage[name].empty()) line.push_back(sample_values.contains(usage[name]) ? sample_values.at(usage[name]) : "x");
    EXPECT_EQ(accepted(line), "");
  }

  // Quoted examples that are whole command lines, and the values quoted or listed for --radio.
  const std::regex quoted("`([^`]+)`");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), quoted); it != std::sregex_iterator(); ++it) {
    const std::string example = (*it)[1];
    // Keeps quotes that start with an option and contain a space; a lone value such as
    // `corvat.local` is passed over.
    if (!example.starts_with("--") || example.find(' ') == std::string::npos) continue;
    SCOPED_TRACE(example);
    std::vector<std::string> words;
    std::istringstream split(example);
    for (std::string word; split >> word;) words.push_back(word);
    EXPECT_EQ(accepted(words), "");
  }
  const auto radio_at = help.find("--radio <RADIO>");
  ASSERT_NE(radio_at, std::string::npos);
  // The section for `--radio` ends where the next option's usage line begins. Were it the last
  // option, find would give npos and substr would take the rest of the text.
  const std::string radio = help.substr(radio_at, help.find("\n      --", radio_at + 1) - radio_at);
  std::vector<std::string> values;
  for (auto it = std::sregex_iterator(radio.begin(), radio.end(), quoted); it != std::sregex_iterator(); ++it)
    if (!(*it)[1].str().starts_with("--")) values.push_back((*it)[1]);
  const std::regex listed(R"(\n {10}- ([a-z0-9-]+): )");
  std::size_t listed_count = 0;
  for (auto it = std::sregex_iterator(radio.begin(), radio.end(), listed); it != std::sregex_iterator(); ++it) {
    values.push_back((*it)[1]);
    ++listed_count;
  }
  // Shows that the pattern caught one bullet for each model, so the loop below does not pass by
  // checking too few values.
  EXPECT_EQ(listed_count, config::CatModel::all().size());
  for (const auto& value : values) {
    SCOPED_TRACE("--radio " + value);
    EXPECT_EQ(accepted({"--cat-port", "/dev/ttyUSB0", "--radio", value}), "");
  }
  // The description names each model the parser takes.
  for (auto model : config::CatModel::all())
    EXPECT_NE(radio.find(fmt::format("`{}`", model.cli_value())), std::string::npos) << model.cli_value();
}

TEST(CommandLine, ExitStatusesOfTheExecutable) {
  auto exe = test::proxy_executable().string();
  EXPECT_EQ(test::run_command(exe + " --help > /dev/null").status, 0);
  // Status 2 means a refused command line, and 0 above means help was printed.
  EXPECT_EQ(test::run_command(exe + " --tls=true 2> /dev/null").status, 2);
  EXPECT_EQ(test::run_command(exe + " --radio X6100 2> /dev/null").status, 2);
  // Error output is folded into the captured output here so that the message can be searched for
  // the option's usage form.
  auto message = test::run_command(exe + " --port 65536 2>&1");
  EXPECT_EQ(message.status, 2);
  EXPECT_NE(message.output.find("--port <PORT>"), std::string::npos) << message.output;
}

}  // namespace
}  // namespace corvat::proxy::args_test
