/*
 * Simulates a radio that takes text commands ending in a semicolon. Incoming bytes are gathered
 * into commands, and each one is logged and answered from a table of registers, unless a script, a
 * swap or the late and lost lists change the outcome. The dialect functions at the end build the
 * tables that the constructor loads. The state shares one mutex; respond_locked and answer_locked
 * take no lock themselves, so their caller must hold it.
 */
#include "corvat/testing/dialect_sim.hpp"

#include <algorithm>

namespace corvat::testing {

DialectRadioSim::DialectRadioSim(const SimDialect& dialect) : SerialSim(std::nullopt), swaps_(dialect.swaps) {
  for (const auto& r : dialect.registers) registers_[r.key] = r;
}

void DialectRadioSim::script(std::string command, std::string answer) {
  std::lock_guard lock(mutex_);
  // The answer is sent exactly as given, so it must carry its own semicolon; an empty one makes
  // the command go unanswered.
  scripts_[std::move(command)] = std::move(answer);
}

void DialectRadioSim::answer_late(std::string command) {
  std::lock_guard lock(mutex_);
  late_.push_back(std::move(command));
}

void DialectRadioSim::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void DialectRadioSim::lose_next(std::string command) {
  std::lock_guard lock(mutex_);
  lose_.push_back(std::move(command));
}

std::size_t DialectRadioSim::lost() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return lost_;
}

void DialectRadioSim::set_value(const std::string& key, std::string value) {
  std::lock_guard lock(mutex_);
  // The key is stored inside the register too, because answer_locked uses its length to cut the
  // value out of a set command.
  registers_[key].key = key;
  registers_[key].value = std::move(value);
}

std::string DialectRadioSim::value(const std::string& key) const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  auto it = registers_.find(key);
  return it == registers_.end() ? std::string() : it->second.value;
}

std::vector<std::string> DialectRadioSim::received() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return received_;
}

void DialectRadioSim::clear_received() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

SimBytes DialectRadioSim::respond_locked(std::span<const std::uint8_t> bytes) {
  std::string out;
  // A command may arrive in pieces: after "FA;F" the "FA" is answered and "F" waits here for the
  // next call.
  pending_.append(bytes.begin(), bytes.end());
  for (auto at = pending_.find(';'); at != std::string::npos; at = pending_.find(';')) {
    std::string command = pending_.substr(0, at);
    pending_.erase(0, at + 1);
    if (command.empty()) continue;
    received_.push_back(command);
    std::string answer = answer_locked(command);
    // The command has already been logged and carried out by now, so only its answer is lost. Each
    // entry in lose_ is used up by one match.
    if (const auto lose = std::ranges::find(lose_, command); lose != lose_.end()) {
      lose_.erase(lose);
      ++lost_;
      continue;
    }
    // Entries in late_ stay, so every later repeat of the command is held back too. Held text goes
    // out in front of the next answer that isn't empty.
    if (std::ranges::find(late_, command) != late_.end()) {
      held_ += answer;
      continue;
    }
    if (!answer.empty() && !held_.empty()) answer.insert(0, std::exchange(held_, {}));
    if (!silent_) out += answer;
  }
  return SimBytes(out.begin(), out.end());
}

std::string DialectRadioSim::answer_locked(const std::string& command) {
  // Scripts come first, so a scripted set command leaves its register unchanged.
  if (auto it = scripts_.find(command); it != scripts_.end()) return it->second;
  if (auto it = swaps_.find(command); it != swaps_.end()) {
    std::swap(registers_[it->second.first].value, registers_[it->second.second].value);
    return {};
  }
  // A bare key is a read: "MD0" with value "2" gives "MD02;". A register that can't be read stays
  // silent instead of giving "?;".
  if (auto it = registers_.find(command); it != registers_.end())
    return it->second.readable ? command + it->second.value + ";" : std::string();
  // A set: the register with the longest key that begins the command.
  SimRegister* target = nullptr;
  for (auto& [key, r] : registers_)
    if (command.starts_with(key) && (target == nullptr || key.size() > target->key.size())) target = &r;
  if (target == nullptr) return "?;";
  // What follows the key becomes the value unchecked: "MD03" stores "3" under "MD0".
  target->value = command.substr(target->key.size());
  return {};
}

SimDialect newcat_dialect(NewcatSimModel model) {
  const bool ftdx3000 = model == NewcatSimModel::Ftdx3000;
  std::vector<SimRegister> r = {
      {"FA", ftdx3000 ? "14074000" : "014074000"},
      {"FB", ftdx3000 ? "07074000" : "007074000"},
      {"MD0", "2"},
      {"TX", "0"},
      {"SM0", "130"},
      {"RM4", "000000"},
      {"RM5", "100000"},
      {"RM6", "020000"},
      {"AG0", "128"},
      {"RG0", "255"},
      {"SQ0", "000"},
      {"PC", "100"},
      {"ML1", "050"},
      {"PA0", "0"},
      {"NB0", "0"},
      {"NR0", "0"},
      {"PR0", "1"},
      {"VX", "0"},
      {"SH0", model == NewcatSimModel::Ftdx10 ? "013" : "14"},
      {"AI", "1"},
      {"KM5", "", false},
      {"KY5", "", false},
      {"SV", "", false},
  };
  // A register left out of the table makes the radio answer "?;" to its command, which is how the
  // models differ in what they support.
  if (model != NewcatSimModel::Ftdx10) r.push_back({"NA0", "0"});
  r.push_back(model == NewcatSimModel::Ftdx10 ? SimRegister{"ST", "0"} : SimRegister{"FT", "2"});
  if (model != NewcatSimModel::Ft991a) r.push_back({"VS", "0"});
  return {std::move(r), {{"SV", {"FA", "FB"}}}};
}

SimDialect qmx_dialect() {
  std::vector<SimRegister> r = {
      {"FA", "00014074000"}, {"FB", "00007074000"}, {"FR", "0"},     {"FT", "0"},     {"MD", "2"},
      {"SP", "0"},           {"TQ", "0"},           {"SM", "73"},    {"PC", "25"},    {"SW", "150"},
      {"SA", "0"},           {"AG", "0512"},        {"RG", "100"},   {"Q3", "0"},     {"Q9", "0"},
      {"FW", "2700"},        {"QB", "1"},           {"SS", "1"},     {"KY", "", false},
      {"MMSSB|Filter RX", "=2700"}, {"MMCW|CW passband", "=500"}, {"MMCW|CW offset", "=700"},
  };
  return {std::move(r), {}};
}

SimDialect fx4cr_dialect() {
  std::vector<SimRegister> r = {
      {"FA", "00007074000"}, {"FB", "00014074000"}, {"FR", "0"},   {"FT", "0"},   {"MD", "1"},
      {"SM0", "0009"},      {"AG0", "128"},        {"RG", "100"}, {"SQ0", "000"}, {"PC", "050"},
      {"TX", "", false},     {"RX", "", false},
  };
  return {std::move(r), {}};
}

}  // namespace corvat::testing
