// Which sessions a configuration change ends: the radio each runs against the registry's new
// lists, compared whole but for its name.
#include <gtest/gtest.h>

#include "dsp/registry_radio.hpp"

namespace corvat::proxy::dsp::registry_radio_test {
namespace {

// Builds small registry entries, puts them in lists, and checks what why_reopen answers for a
// session that holds one of them. The answer is either nullopt, when the session goes on, or the
// exact sentence its user reads. The builders return a fresh value at each call, so a test copies
// one, changes a field or two and compares it with the untouched one. The baud rate is left unset
// here, which the cases on a written-out rate depend on.
config::TraditionalCfg yaesu() {
  config::TraditionalCfg rig;
  rig.id = "yaesu";
  rig.name = "Yaesu";
  rig.model = config::CatModel::Ft991a;
  rig.port = "/dev/ttyUSB1";
  return rig;
}

config::RtlEntry dongle() {
  config::RtlEntry rtl;
  rtl.id = "dongle";
  rtl.name = "Dongle";
  rtl.rx_only_bands = config::RtlConfig::default_rx_only_bands();
  return rtl;
}

config::CompositeEntry combo() {
  config::CompositeEntry composite;
  composite.name = "Combo";
  composite.tx.source = config::RoleSource::Cat{yaesu()};
  composite.rx_audio.source = config::RoleSource::Rtl{dongle()};
  composite.spectrum.source = config::RoleSource::Rtl{dongle()};
  // Taken from the tx role, so it has to come after tx.source is set.
  composite.control_key = composite.tx.key();
  return composite;
}

// The registry holding only these lists.
RegistryLists cats(std::vector<config::TraditionalCfg> list) {
  // The other lists stay empty, so an entry of one kind can't be found among another kind.
  RegistryLists lists;
  lists.cats = std::move(list);
  return lists;
}
RegistryLists rtls(std::vector<config::RtlEntry> list) {
  RegistryLists lists;
  lists.rtls = std::move(list);
  return lists;
}
RegistryLists composites(std::vector<config::CompositeEntry> list) {
  RegistryLists lists;
  lists.composites = std::move(list);
  return lists;
}

const std::string changed_yaesu =
    "The settings of Yaesu were changed: this session ended so that the radio opens with them. Connect again.";

TEST(RegistryRadio, AChangeEndsASessionOnlyWhenItChangedItsRadio) {
  // `held` is the entry the session opened with, `now` the lists after the change; an empty `why`
  // means the session goes on.
  struct Case {
    std::string what;
    RegistryEntry held;
    RegistryLists now;
    std::optional<std::string> why;
  };
  auto renamed = yaesu();
  renamed.name = "Shack 991";
  renamed.id = "shack-991";
  auto moved = yaesu();
  moved.port = "/dev/ttyUSB3";
  auto slower = yaesu();
  slower.baud = 9600;
  auto spelt_out = yaesu();
  // Asked of the model rather than written as a number, so the case still holds if the default
  // rate changes.
  spelt_out.baud = yaesu().model.default_baud();
  auto combo_spelt_out = combo();
  std::get<config::RoleSource::Cat>(combo_spelt_out.tx.source).entry = spelt_out;
  auto other_dongle = dongle();
  other_dongle.device_index = 1;
  auto combo_renamed_member = combo();
  combo_renamed_member.name = "Split";
  std::get<config::RoleSource::Cat>(combo_renamed_member.tx.source).entry = renamed;
  // combo() took the key from the member before its rename, so it is taken again here; otherwise
  // the composite would keep the earlier one.
  combo_renamed_member.control_key = combo_renamed_member.tx.key();
  auto combo_other_control = combo();
  // Control goes from the CAT radio to the dongle while all three roles keep their sources, so
  // control_key alone must count as a change.
  combo_other_control.control_key = combo_other_control.spectrum.key();
  // The first case puts a blank entry ahead of the held one, so a match by position in the list
  // would fail it.
  const Case cases[] = {
      {"unchanged, another radio added", yaesu(), cats({config::TraditionalCfg{}, yaesu()}), std::nullopt},
      {"renamed (its id made from its name)", yaesu(), cats({renamed}), std::nullopt},
      {"moved to another port", yaesu(), cats({moved}), changed_yaesu},
      {"another rate", yaesu(), cats({slower}), changed_yaesu},
      {"the model's own rate written out: the radio opens as it did", yaesu(), cats({spelt_out}), std::nullopt},
      {"and the other way", spelt_out, cats({yaesu()}), std::nullopt},
      {"a composite's member with its rate written out", combo(), composites({combo_spelt_out}), std::nullopt},
      {"removed", yaesu(), cats({}), "Yaesu was removed from the settings: this session ended."},
      {"a dongle of the same name is no CAT radio", yaesu(), rtls({dongle()}),
       "Yaesu was removed from the settings: this session ended."},
      {"another dongle", dongle(), rtls({other_dongle}),
       "The settings of Dongle were changed: this session ended so that the radio opens with them. Connect again."},
      {"a composite and its member renamed", combo(), composites({combo_renamed_member}), std::nullopt},
      {"a composite whose control moved", combo(), composites({combo_other_control}),
       "The settings of Combo were changed: this session ended so that the radio opens with them. Connect again."},
  };
  for (const auto& c : cases) {
    // A new holder for each case, because why_reopen can update what it holds, as the rename test
    // below shows.
    HeldRadio radio;
    radio.hold(c.held);
    EXPECT_EQ(why_reopen(radio, c.now), c.why) << c.what;
  }

  // A session on no registry radio is never ended.
  HeldRadio none;
  EXPECT_EQ(why_reopen(none, RegistryLists{}), std::nullopt);
}

// A session that a rename left running goes by the new name from then on.
TEST(RegistryRadio, ARenamedRadioIsNamedByItsNewNameAtTheNextChange) {
  HeldRadio radio;
  radio.hold(yaesu());
  auto renamed = yaesu();
  renamed.name = "Shack 991";
  renamed.id = "shack-991";
  // This call does more than check: it lets the holder take over the new name, which the next
  // expectation needs.
  ASSERT_EQ(why_reopen(radio, cats({renamed})), std::nullopt);
  // Copied from the renamed entry, so only the port differs from the list before. Against the
  // original yaesu() the id, name and port would all differ.
  auto moved = renamed;
  moved.port = "/dev/ttyUSB3";
  EXPECT_EQ(why_reopen(radio, cats({moved})),
            "The settings of Shack 991 were changed: this session ended so that the radio opens with them. Connect "
            "again.");
}

}  // namespace
}  // namespace corvat::proxy::dsp::registry_radio_test
