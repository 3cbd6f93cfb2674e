// The cloud settings turned into an uplink task, and the supervisor's back-off.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cloud_test_rig.hpp"
#include "corvat/base/log.hpp"
#include "corvat/testing/http_client.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::proxy::cloud::cloud_settings_test {
namespace {

using namespace std::chrono_literals;
using test::UplinkRig;
using testing::HubSim;

// 64 hex digits, which make the 32 bytes of a seed.
const std::string seed_hex(64, '5');
// Derived from seed_hex during static initialization, so it must stay defined after it.
const std::string seed_public = identity::from_hex(seed_hex)->public_key_hex();
// Doubles as a marker: in the table of CloudApply.RefusalsAndOpenMode, a case that expects this
// text counts as accepted settings.
const std::string open_mode_warning =
    "cloud uplink WITHOUT hub-token verification (open mode): every relayed client gets full transmit access — set "
    "hub_public_key to enforce roles";

// An inline key is the default, so a test that wants a seed file to be the source of the identity
// has to reset identity_key or set identity_file.
config::CloudConfig cloud(std::optional<std::string> url) {
  config::CloudConfig c;
  c.broker_url = std::move(url);
  c.identity_key = seed_hex;
  return c;
}

// The wait doubles up to 30 s. It falls back to 1 s when the link ended without an error and had
// lasted at least 10 s; both conditions are needed.
TEST(UplinkBackoff, NextWait) {
  struct Case {
    base::Clock::duration previous;
    bool ok;
    base::Clock::duration lasted;
    base::Clock::duration next;
  };
  // 16 s doubles to 32 s and is cut to 30 s. After 8 s, a good link of 9 s still gives 16 s, while
  // one of 10 s gives 1 s. A failed link gets no credit for its length: 4 s becomes 8 s even after
  // an hour.
  const Case cases[] = {
      {1s, false, 0s, 2s},   {2s, false, 0s, 4s},   {16s, false, 0s, 30s},  {30s, false, 0s, 30s},
      {8s, true, 9s, 16s},   {8s, true, 10s, 1s},   {30s, true, 1h, 1s},    {4s, false, 1h, 8s},
  };
  for (const Case& c : cases)
    EXPECT_EQ(next_backoff(c.previous, c.ok, c.lasted), c.next) << c.previous.count() << " " << c.ok;
}

TEST(UplinkBackoff, QuickFailuresThenASettledLink) {
  base::log::Capture capture("corvat_proxy::cloud=info");
  UplinkRig rig;
  // A free port with no listener behind it, so connecting fails at once and the manual clock alone
  // decides when the next attempt comes.
  rig.settings.url = fmt::format("ws://127.0.0.1:{}", testing::free_port());
  testing::Spawned<void> loop(rig.io, uplink_loop(rig.settings, rig.env));
  std::vector<std::string> waits;
  for (auto wait : {2s, 4s, 8s, 16s, 30s, 30s}) {
    const auto line = fmt::format("; retrying in {}", base::format_duration(wait));
    // The connection attempt uses a real socket, so the rig is pumped until its error is logged;
    // the clock may move on only after that.
    ASSERT_TRUE(rig.pump_until([&] { return capture.count("cloud uplink error: ") == waits.size() + 1; }));
    EXPECT_TRUE(capture.records().back().message.ends_with(line)) << capture.records().back().message;
    waits.push_back(line);
    // Stops 100 ms short of the announced wait. The line has just been added to waits, so its size
    // is the number of errors so far, and one more would mean an early retry.
    rig.advance(wait - 100ms, 100ms);
    EXPECT_EQ(capture.count("cloud uplink error: "), waits.size()) << "retried before " << line;
    rig.advance(100ms, 100ms);
  }
  // The loop has connected several times by now, yet the warning about the missing TLS is logged
  // once.
  EXPECT_EQ(capture.count("is NOT using TLS (wss://)"), 1u);
}

TEST(UplinkBackoff, ALinkClosedAfterTenSecondsIsRetriedAfterOneSecond) {
  base::log::Capture capture("corvat_proxy::cloud=info");
  auto hub = HubSim::start({});
  UplinkRig rig;
  rig.settings.url = hub->url();
  testing::Spawned<void> loop(rig.io, uplink_loop(rig.settings, rig.env));
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() >= 3; }));
  // Exactly the 10 s from which a link that closes without an error counts as settled, so the next
  // wait is 1 s and not a doubled one.
  rig.advance(10s);
  hub->close(0);
  ASSERT_TRUE(rig.pump_until([&] { return capture.contains("cloud uplink closed by hub; reconnecting"); }));
  // At 900 ms the hub must still have seen one connection; the last 100 ms complete the second and
  // bring the other.
  rig.advance(900ms, 100ms);
  EXPECT_EQ(hub->accepted(), 1u);
  rig.advance(100ms, 100ms);
  ASSERT_TRUE(rig.pump_until([&] { return hub->accepted() == 2; }));
}

struct SettingsRig : UplinkRig {
  testing::TempDir dir;
  std::optional<Uplink> uplink;
  SettingsRig() {
    // The default seed file is moved into the temporary directory, so a test without an identity
    // setting does not touch the user's own. This is set before the uplink is built from env.
    env->default_identity_file = [path = dir.path() / "corvat" / "proxy_ed25519.key"] { return path; };
    uplink.emplace(env);
  }
  // The uplink goes first, while the directory and the base rig's io and clock still exist.
  ~SettingsRig() { uplink.reset(); }
};

TEST(CloudApply, RefusalsAndOpenMode) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> hub_key;
    bool insecure;
    std::string logged;
  };
  // A real key is needed for the accepted case, since not every 32-byte value passes, as the
  // signature error in the table shows. The temporary hub is gone after this line; just its key's
  // text is used.
  const std::string valid_key = HubSim::start({})->public_key_hex();
  const std::string refused_non_loopback = "but hub-public-key is not set";
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, "cloud uplink disabled (no broker_url configured)"},
      {" \t ", std::nullopt, false, "cloud uplink disabled (no broker_url configured)"},
      {"wss://hub.example", std::string(62, 'a'), false, "invalid hub-public-key (expected 32 bytes); cloud uplink disabled"},
      {"wss://hub.example", std::string(66, 'a'), false, "invalid hub-public-key (expected 32 bytes); cloud uplink disabled"},
      {"wss://hub.example", std::string(63, 'a'), false, "invalid hub-public-key (Odd number of digits)"},
      {"wss://hub.example", "01" + std::string(62, '0'), false, "invalid hub-public-key (signature error: "},
      {"wss://hub.example", std::nullopt, false,
       "cloud uplink disabled: broker_url is non-loopback (wss://hub.example) but hub-public-key is not set, so hub "
       "session tokens can't be verified and every client would get full transmit access. Set hub_public_key to "
       "enforce roles, or enable insecure_open_mode (dev/trusted-hub only)."},
      {"ws://LOCALHOST:8080", std::nullopt, false, refused_non_loopback},
      {"ws://0.0.0.0:8080", std::nullopt, false, refused_non_loopback},
      {"ws://127.000.0.1:8080", std::nullopt, false, refused_non_loopback},
      {"ws://localhost.example:8080", std::nullopt, false, refused_non_loopback},
      {"ws://127.0.0.5:8080", std::nullopt, false, open_mode_warning},
      {"ws://[::1]:8080/hub", std::nullopt, false, open_mode_warning},
      {"ws://localhost:8080", std::nullopt, false, open_mode_warning},
      {"localhost", std::nullopt, false, open_mode_warning},
      {"wss://hub.example", std::nullopt, true, open_mode_warning},
      {"wss://hub.example", valid_key, false, "found no asynchronous runtime"},
  };
  for (const Case& c : cases) {
    base::log::Capture capture("corvat_proxy::cloud=debug");
    SettingsRig rig;
    auto config = cloud(c.url);
    config.hub_public_key = c.hub_key;
    config.insecure_open_mode = c.insecure;
    // No executor is passed and none is running, so settings that pass every check end at the
    // message about the missing runtime. No case ever connects to its URL, and running() stays
    // false for all of them.
    rig.uplink->apply(config, std::nullopt);
    EXPECT_TRUE(capture.contains(c.logged)) << c.url.value_or("none");
    EXPECT_FALSE(rig.uplink->running());
    const bool accepted = c.logged == open_mode_warning || c.logged.contains("no asynchronous runtime");
    EXPECT_EQ(capture.contains("found no asynchronous runtime"), accepted) << c.url.value_or("none");
    // The identity is known once the settings passed; nothing else of the uplink is left.
    auto no_identity = config;
    // With the inline key removed, the public key cannot be worked out from the settings any more.
    // It has to come from what apply loaded, which tells whether the checks got as far as the
    // identity.
    no_identity.identity_key.reset();
    EXPECT_EQ(rig.uplink->identity_public_key(no_identity), accepted ? std::optional(seed_public) : std::nullopt);
  }
}

TEST(CloudApply, WhichIdentity) {
  SettingsRig rig;
  base::log::Capture capture("corvat_proxy=debug");
  auto neither = cloud("ws://127.0.0.1:1");
  neither.identity_key.reset();
  // The default seed file exists, but no uplink ever loaded it: no identity to report.
  const auto default_file = rig.env->default_identity_file();
  // Creates the default seed file without the uplink's help, to show that a file on disk is not
  // enough for an identity to be reported.
  ASSERT_TRUE(identity::load_or_generate(default_file));
  EXPECT_EQ(rig.uplink->identity_public_key(neither), std::nullopt);
  rig.uplink->apply(neither, std::nullopt);
  const auto default_public = identity::load_or_generate(default_file)->public_key_hex();
  EXPECT_EQ(rig.uplink->identity_public_key(neither), default_public);

  // A file and an inline key: the uplink signs with the file's, and the view shows that one.
  auto both = cloud("ws://127.0.0.1:1");
  both.identity_file = rig.dir.path() / "other" / "id.key";
  rig.uplink->apply(both, std::nullopt);
  // Reads back the file that apply created. Had apply not written it, this call would generate a
  // fresh key and the comparison with the uplink's answer would fail.
  const auto file_public = identity::load_or_generate(*both.identity_file)->public_key_hex();
  EXPECT_NE(file_public, seed_public);
  EXPECT_EQ(rig.uplink->identity_public_key(both), file_public);
  auto file_only = both;
  file_only.identity_key.reset();
  EXPECT_EQ(rig.uplink->identity_public_key(file_only), file_public);
  auto key_only = both;
  // Without a file the inline key decides, and its public key follows from the settings
  // themselves, though the uplink was last applied with the file.
  key_only.identity_file.reset();
  EXPECT_EQ(rig.uplink->identity_public_key(key_only), seed_public);

  auto broken = cloud("ws://127.0.0.1:1");
  broken.identity_key = "xyz";
  rig.uplink->apply(broken, std::nullopt);
  EXPECT_TRUE(capture.contains("proxy identity: bad identity hex: "));
  // A failed apply leaves no loaded identity behind: the settings that showed the default file's
  // key before show none now, although that file is still there.
  EXPECT_EQ(rig.uplink->identity_public_key(neither), std::nullopt);

  auto unreadable = cloud("ws://127.0.0.1:1");
  unreadable.identity_file = rig.dir.path();  // a directory
  rig.uplink->apply(unreadable, std::nullopt);
  EXPECT_TRUE(capture.contains(fmt::format("proxy identity: load identity {}: ", rig.dir.path().string())));
}

// A seed file replaced on disk after the uplink loaded it: the key shown is still the one the
// uplink signs with, and the note says the file now holds another; a file put back as it was,
// nothing to say.
TEST(CloudApply, ASeedFileReplacedOnDiskShowsTheKeyInForceAndSaysSo) {
  SettingsRig rig;
  auto settings = cloud("ws://127.0.0.1:1");
  settings.identity_key.reset();
  settings.identity_file = rig.dir.path() / "id.key";
  rig.uplink->apply(settings, std::nullopt);
  // Uses load and not load_or_generate, so the test stops here if apply did not write the seed
  // file.
  const auto loaded = identity::load(*settings.identity_file);
  ASSERT_TRUE(loaded);
  const auto in_force = loaded->public_key_hex();
  // The raw content is kept so that the file can be put back byte for byte at the end.
  const auto original = testing::read_file(*settings.identity_file);
  EXPECT_EQ(rig.uplink->identity_public_key(settings), in_force);
  EXPECT_EQ(rig.uplink->identity_file_note(settings), std::nullopt);

  const auto replacement = identity::generate();
  const auto seed = replacement.seed();
  // The file gets the seed's raw bytes, a valid seed for another key, so the note can name the key
  // that the file now holds.
  testing::write_file(*settings.identity_file, std::string(seed.begin(), seed.end()));
  EXPECT_EQ(rig.uplink->identity_public_key(settings), in_force);
  EXPECT_EQ(rig.uplink->identity_file_note(settings),
            fmt::format("the identity seed file {} now holds another key ({}): the cloud uplink signs with the key it "
                        "loaded ({}) until the proxy restarts",
                        settings.identity_file->string(), replacement.public_key_hex(), in_force));

  // The note follows the file's present content: with the old seed back, the two keys agree again
  // and it disappears without another apply.
  testing::write_file(*settings.identity_file, original);
  EXPECT_EQ(rig.uplink->identity_file_note(settings), std::nullopt);
}

TEST(CloudApply, OnlyConnectionSettingsReplaceTheTask) {
  base::log::Capture capture("corvat_proxy::cloud=debug");
  auto hub = HubSim::start({});
  SettingsRig rig;
  auto config = cloud(hub->url());
  config.proxy_name = "";
  rig.uplink->apply(config, rig.io.get_executor());
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() >= 3; }));
  // An empty name is sent as an empty string and not left out of the hello.
  EXPECT_EQ(hub->frames(0)[0], encode(to_hub::Hello{.public_key = seed_public, .name = std::string()}));
  EXPECT_TRUE(capture.contains(fmt::format("cloud uplink enabled: hub={} proxy_id (public key)={}", hub->url(), seed_public)));

  // The same settings, then a path written with a trailing slash: the link stays.
  rig.uplink->apply(config, rig.io.get_executor());
  EXPECT_EQ(hub->accepted(), 1u);
  // A new name: the hello alone carries it, so the uplink connects again and says it.
  config.proxy_name = "Shack";
  rig.uplink->apply(config, rig.io.get_executor());
  ASSERT_TRUE(rig.pump_until([&] { return hub->accepted() == 2 && hub->frames(1).size() >= 1; }));
  EXPECT_EQ(hub->frames(1)[0], encode(to_hub::Hello{.public_key = seed_public, .name = std::string("Shack")}));
  EXPECT_TRUE(capture.contains("cloud uplink: the proxy name changed; connecting again to tell the hub"));
  // The test's own thread drives the io, so the condition polls it to let the old link close. A
  // context that ran out of work stays stopped until restart, and later polls would do nothing.
  EXPECT_TRUE(hub->wait_for([&] { rig.io.poll(); rig.io.restart(); return !hub->open(0); }, 5s))
      << "the replaced task's link is dropped";
  // The identity now comes from a file instead of the inline key. That changes who the proxy is to
  // the hub, so it needs a new connection.
  config.identity_file = rig.dir.path() / "id.key";
  rig.uplink->apply(config, rig.io.get_executor());
  ASSERT_TRUE(rig.pump_until([&] { return hub->accepted() == 3; }));
  auto slashed = config;
  // Appending an empty component gives the same path with a trailing slash: other text for the
  // same file, which must not count as a change.
  slashed.identity_file = rig.dir.path() / "id.key" / "";
  rig.uplink->apply(slashed, rig.io.get_executor());
  // The condition is never true, so this just pumps for 200 ms and gives a wrong reconnect time to
  // show up.
  rig.pump_until([] { return false; }, 200ms);
  // One line for the identical settings applied earlier and one for the slashed path; the name and
  // identity changes add none.
  EXPECT_EQ(capture.count("cloud config changed but not connection-affecting; uplink kept running"), 2u);
  EXPECT_EQ(hub->accepted(), 3u);
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(2).size() >= 1; }));
  EXPECT_TRUE(hub->frames(2)[0].contains(R"("name":"Shack")")) << hub->frames(2)[0];
  EXPECT_TRUE(hub->wait_for([&] { rig.io.poll(); rig.io.restart(); return !hub->open(1); }, 5s))
      << "the replaced task's link is dropped";

  // A setting that fails now stops the uplink; applying it again repeats the checks.
  config.hub_public_key = "zz";
  rig.uplink->apply(config, rig.io.get_executor());
  // Applied twice on purpose: refused settings are not remembered as being in force, so the second
  // call checks them again and logs the error again, instead of being skipped as unchanged.
  rig.uplink->apply(config, rig.io.get_executor());
  EXPECT_FALSE(rig.uplink->running());
  EXPECT_EQ(capture.count("invalid hub-public-key ("), 2u);
  EXPECT_TRUE(hub->wait_for([&] { rig.io.poll(); rig.io.restart(); return !hub->open(2); }, 5s));
}

}  // namespace
}  // namespace corvat::proxy::cloud::cloud_settings_test
