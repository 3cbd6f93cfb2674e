/*
 * Checks the CAT radio model type through tables of expected values. One table feeds spellings to
 * the parser, another walks the models in declaration order and compares their texts and baud
 * rates, then parses those texts back. The remaining tests look at the help texts, the default
 * spectrum source and the serial property. The tests share no state, so they can run in any order.
 */
#include "corvat/config/cat_model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvat::config::cat_model_test {
namespace {

TEST(CatModel, ParsesEveryAcceptedSpellingRegardlessOfCaseAndSurroundingSpace) {
  struct Case {
    std::string_view text;
    // Empty for a spelling that must be refused, so accepted and refused texts go through the same
    // comparison.
    std::optional<CatModel> expected;
  } cases[] = {
      {"x6100", CatModel::X6100},
      {"QMX+", CatModel::Qmx},
      {"  IC-7300  ", CatModel::Ic7300},
      {"\t7300\n", CatModel::Ic7300},
      {"\u00a0ic705\u3000", CatModel::Ic705},  // Unicode white space is trimmed too
      {"Ft-Dx10", CatModel::Ftdx10},
      {"3000", CatModel::Ftdx3000},
      {"FT-991", CatModel::Ft991a},
      {"g-90", CatModel::G90},
      {"fx-4cr", CatModel::Fx4cr},
      {"fx4cr-stock", CatModel::Fx4cr},
      {"fx4crv2", CatModel::Fx4crV2},
      {"fx4cr-custom", CatModel::Fx4crV2},
      {"icom-lan", CatModel::IcomNet},
      {"ICOM-NETWORK", CatModel::IcomNet},
      // Not accepted:
      {"fx-4cr-v1", std::nullopt},  // only the undashed form carries "-v1"
      {"ic 7300", std::nullopt},
      {"ic_7300", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"x6100x", std::nullopt},
      {"a-very-long-name-that-matches-nothing", std::nullopt},
      {"\u0130C7300", std::nullopt},  // a non-ASCII capital is not folded
  };
  // The text is printed in quotes on failure, since several cases differ only in surrounding white
  // space.
  for (const auto& c : cases) {
    EXPECT_EQ(CatModel::parse(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(CatModel, TablesHoldTheTextsOfEachModel) {
  struct Row {
    CatModel model;
    std::string_view config_name, cli_value, label;
    std::uint32_t baud;
  } rows[] = {
      {CatModel::X6100, "x6100", "x6100", "X6100 (CAT)", 19200},
      {CatModel::Qmx, "qmx", "qmx", "QMX+ (CAT)", 9600},
      {CatModel::Ic7300, "ic7300", "ic7300", "IC-7300 (CAT)", 19200},
      {CatModel::Ftdx10, "ftdx10", "ftdx10", "FTDX10 (CAT)", 38400},
      {CatModel::Ftdx3000, "ftdx3000", "ftdx3000", "FTDX3000 (CAT)", 38400},
      {CatModel::Ic705, "ic705", "ic705", "IC-705 (CAT)", 19200},
      {CatModel::Ft991a, "ft991a", "ft991a", "FT-991A (CAT)", 38400},
      {CatModel::G90, "g90", "g90", "Xiegu G90 (CAT)", 19200},
      {CatModel::Fx4cr, "fx4cr", "fx4cr-v1", "FX-4CR (CAT)", 115200},
      {CatModel::Fx4crV2, "fx4cr-v2", "fx4cr-v2", "FX-4CR v2 (CAT)", 115200},
      {CatModel::IcomNet, "icom-net", "icom-net", "Icom (LAN)", 0},
  };
  // Fatal on purpose: the loop indexes `rows` up to `CatModel::count`, so a model added without a
  // row here would read past the array.
  ASSERT_EQ(std::size(rows), CatModel::count);
  for (std::size_t i = 0; i < CatModel::count; ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(std::string(r.config_name));
    EXPECT_EQ(CatModel::all()[i], r.model);  // declaration order
    EXPECT_EQ(r.model.config_name(), r.config_name);
    EXPECT_EQ(r.model.cli_value(), r.cli_value);
    EXPECT_EQ(r.model.label(), r.label);
    EXPECT_EQ(r.model.default_baud(), r.baud);
    // What the proxy writes, and what the command line offers, reads back as the model.
    EXPECT_EQ(CatModel::parse(r.model.config_name()), r.model);
    // Not the same check as the line before: `Fx4cr` is "fx4cr" in the file but "fx4cr-v1" on the
    // command line, and both must parse.
    EXPECT_EQ(CatModel::parse(r.model.cli_value()), r.model);
    EXPECT_FALSE(r.model.cli_help().empty());
  }
}

TEST(CatModel, HelpTextsEndWithTheProtocol) {
  EXPECT_TRUE(CatModel(CatModel::X6100).cli_help().ends_with("(Icom CI-V over CDC-ACM)"));
  EXPECT_TRUE(CatModel(CatModel::Fx4cr).cli_help().ends_with("with stock firmware (Kenwood TS-590S CAT)"));
  EXPECT_TRUE(CatModel(CatModel::Fx4crV2).cli_help().ends_with("(Kenwood TS-590S CAT)"));
  // Compared whole, because this text goes on after the protocol with the port and the address.
  EXPECT_EQ(CatModel(CatModel::G90).cli_help(),
            "Xiegu G90 (Icom CI-V subset over its serial COMM port; addr 0x70)");
}

TEST(CatModel, OnlyIcomModelsTakeTheRigScopeByDefault) {
  for (CatModel m : CatModel::all()) {
    // Speaking CI-V is not enough: the help texts of `X6100` and `G90` name that protocol too, yet
    // both must answer false here.
    const bool icom = m == CatModel::Ic7300 || m == CatModel::Ic705 || m == CatModel::IcomNet;
    EXPECT_EQ(m.cat_spectrum_by_default(), icom) << m.config_name();
    EXPECT_EQ(m.is_serial(), m != CatModel::IcomNet) << m.config_name();
  }
}

}  // namespace
}  // namespace corvat::config::cat_model_test
