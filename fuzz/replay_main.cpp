// Runs fuzz targets over files instead of a fuzzing engine:
//   corvat_fuzz_replay TARGET PATH…   every file named, or found below a directory named
// The ordinary test build links every target into this program, so each target's seed corpus
// and every input that once crashed it run as a test under the sanitizers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "corvat/base/log.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz {

namespace {

std::map<std::string, Target>& targets() {
  static std::map<std::string, Target> table;
  return table;
}

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
      if (entry.is_regular_file()) files.push_back(entry.path());
  } else {
    files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

bool register_target(const char* name, Target target) {
  targets().emplace(name, target);
  return true;
}

}  // namespace corvat::fuzz

int main(int argc, char** argv) {
  using namespace corvat::fuzz;
  corvat::base::log::init_from_env();
  if (argc < 3 || !targets().contains(argv[1])) {
    std::fprintf(stderr, "usage: corvat_fuzz_replay TARGET PATH...\ntargets:");
    for (const auto& [name, _] : targets()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  Target target = targets()[argv[1]];
  std::size_t ran = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& file : inputs_of(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      target(Input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      ++ran;
    }
  }
  if (ran == 0) {
    std::fprintf(stderr, "no inputs for %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], ran);
  return 0;
}
