// What a look at the configuration file sees while another writer changes it: two looks say
// it held still only when the same file stood there with the same bytes both times.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config_api/file_sight.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::proxy::config_api_file_sight_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Written in place: opened truncated, then written, as nano or `cat > file` write.
void write_in_place(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST(FileSight, TwoLooksHoldStillOnlyOverTheSameFileWithTheSameBytes) {
  const std::string text = "rx_only_bands = [[7155000, 7200000]]\n";
  struct Case {
    const char* what;
    bool held_still;
    std::function<void(const fs::path&)> between;  // what happens to the file between the looks
  };
  const Case cases[] = {
      {"left alone", true, [](const fs::path&) {}},
      {"rewritten in place with the same bytes", false, [&](const fs::path& p) { write_in_place(p, text); }},
      {"emptied (an editor's truncate)", false, [](const fs::path& p) { write_in_place(p, ""); }},
      {"half written", false, [&](const fs::path& p) { write_in_place(p, text.substr(0, 10)); }},
      {"replaced by a rename with the same bytes", false,
       [&](const fs::path& p) {
         write_in_place(p.string() + ".new", text);
         fs::rename(p.string() + ".new", p);
       }},
      {"removed", false, [](const fs::path& p) { fs::remove(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto path = dir / "proxy.toml";
    write_in_place(path, text);
    const auto first = config_api::look_at(path);
    ASSERT_TRUE(first.read);
    EXPECT_EQ(*first.read, text);
    // Past the file system's timestamp granularity: a write in the same tick keeps the times.
    std::this_thread::sleep_for(20ms);
    c.between(path);
    EXPECT_EQ(config_api::held_still(first, config_api::look_at(path)), c.held_still);
  }
  // No file at either look: it held still, gone (the take-in says so).
  testing::TempDir dir;
  const auto gone = config_api::look_at(dir / "proxy.toml");
  EXPECT_FALSE(gone.read);
  EXPECT_TRUE(config_api::held_still(gone, config_api::look_at(dir / "proxy.toml")));
}

}  // namespace
}  // namespace corvat::proxy::config_api_file_sight_test
