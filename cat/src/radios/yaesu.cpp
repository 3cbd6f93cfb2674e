/*
 * Supplies the model-specific part of three Yaesu drivers: meter curves, filter width codes, and
 * the split and VFO commands, all working through a shared Newcat object. Split sets, and VFO sets
 * on the models that can select one, are sent and then read back, and read_back_set turns the
 * answers into success or an error. On the FTDX10 and FTDX3000 the plain frequency calls use the
 * VFO last recorded in active_vfo_, which read_vfo and set_vfo update under mutex_. After a VFO
 * change made by another route, read_vfo has to run before those calls follow it.
 */
#include "corvat/cat/radios/yaesu.hpp"

#include "corvat/base/log.hpp"
#include "read_back.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

// (raw "SM0" reading, dB relative to S9).
constexpr smeter::Point ft991a_smeter[] = {{0, -54},  {12, -48}, {27, -42},  {40, -36},  {55, -30},  {65, -24},
                                           {80, -18}, {95, -12}, {112, -6},  {130, 0},   {150, 10},  {172, 20},
                                           {190, 30}, {220, 40}, {240, 50},  {255, 60}};
constexpr smeter::Point ftdx10_smeter[] = {{0, -54},  {26, -42},  {51, -30}, {81, -18}, {105, -9}, {130, 0},
                                           {157, 12}, {186, 25}, {203, 35}, {237, 50}, {255, 60}};

// Each entry pairs a radio code with its width in Hz. Narrow and wide tables reuse some codes and
// agree where they overlap: 9 is 1800 Hz in both SSB tables, and 10 is 500 Hz in both CW tables.
constexpr WidthCode narrow_ssb[] = {{1, 200},  {2, 400},  {3, 600},  {4, 850}, {5, 1100},
                                    {6, 1350}, {7, 1500}, {8, 1650}, {9, 1800}};
constexpr WidthCode narrow_cw[] = {{1, 50},  {2, 100}, {3, 150}, {4, 200}, {5, 250},
                                   {6, 300}, {7, 350}, {8, 400}, {9, 450}, {10, 500}};
// Every rung of these ladders must have a code in the tables of each model that uses it. On the
// FT-991A the CW rungs 50, 100 and 250 come from the narrow table and the rest from the wide one.
constexpr std::uint32_t yaesu_ssb_ladder[] = {1800, 2100, 2400, 2700, 3000, 3200};
constexpr std::uint32_t yaesu_cw_ladder[] = {50, 100, 250, 500, 1200, 2400};
constexpr std::uint32_t data_ladder[] = {300, 500, 1200, 2400, 3000};

constexpr WidthCode ft991a_ssb[] = {{9, 1800},  {10, 1950}, {11, 2100}, {12, 2200}, {13, 2300},
                                    {14, 2400}, {15, 2500}, {16, 2600}, {17, 2700}, {18, 2800},
                                    {19, 2900}, {20, 3000}, {21, 3200}};
constexpr WidthCode ft991a_cw[] = {{10, 500},  {11, 800},  {12, 1200}, {13, 1400},
                                   {14, 1700}, {15, 2000}, {16, 2400}, {17, 3000}};
// Data modes borrow the CW code tables and differ only in the ladder offered.
constexpr NewcatFilterModel ft991a_filters{.sh_param = "0",
                                           .ssb = {ft991a_ssb, narrow_ssb, yaesu_ssb_ladder},
                                           .cw = {ft991a_cw, narrow_cw, yaesu_cw_ladder},
                                           .data = {ft991a_cw, narrow_cw, data_ladder},
                                           .has_narrow = true};

// Codes are not portable between models: 13 is 2400 Hz here but 2300 Hz on the FT-991A. These
// tables run from the narrowest width up in one sequence, so the model below has empty narrow
// tables and has_narrow is false.
constexpr WidthCode ftdx10_ssb[] = {{1, 300},   {2, 400},   {3, 600},   {4, 850},   {5, 1100},  {6, 1200},
                                    {7, 1500},  {8, 1650},  {9, 1800},  {10, 1950}, {11, 2100}, {12, 2250},
                                    {13, 2400}, {14, 2450}, {15, 2500}, {16, 2600}, {17, 2700}, {18, 2800},
                                    {19, 2900}, {20, 3000}, {21, 3200}, {22, 3500}, {23, 4000}};
constexpr WidthCode ftdx10_cw[] = {{1, 50},   {2, 100},   {3, 150},   {4, 200},   {5, 250},   {6, 300},
                                   {7, 350},  {8, 400},   {9, 450},   {10, 500},  {11, 600},  {12, 800},
                                   {13, 1200}, {14, 1400}, {15, 1700}, {16, 2000}, {17, 2400}, {18, 3000}};
constexpr NewcatFilterModel ftdx10_filters{.sh_param = "00",
                                           .ssb = {ftdx10_ssb, {}, yaesu_ssb_ladder},
                                           .cw = {ftdx10_cw, {}, yaesu_cw_ladder},
                                           .data = {ftdx10_cw, {}, data_ladder},
                                           .has_narrow = false};

constexpr WidthCode ftdx3000_ssb[] = {{9, 1800},  {10, 1950}, {11, 2100}, {12, 2200}, {13, 2300}, {14, 2400},
                                      {15, 2500}, {16, 2600}, {17, 2700}, {18, 2800}, {19, 2900}, {20, 3000},
                                      {21, 3200}, {22, 3400}, {23, 3600}, {24, 3800}, {25, 4000}};
constexpr WidthCode ftdx3000_cw[] = {{10, 500},  {11, 800},  {12, 1200}, {13, 1400},
                                     {14, 1700}, {15, 2000}, {16, 2400}};
// Stops at 2400 Hz because the FTDX3000 CW table, also used for data, has no 3000 Hz code.
constexpr std::uint32_t ftdx3000_data_ladder[] = {300, 500, 1200, 2400};
constexpr NewcatFilterModel ftdx3000_filters{.sh_param = "0",
                                             .ssb = {ftdx3000_ssb, narrow_ssb, yaesu_ssb_ladder},
                                             .cw = {ftdx3000_cw, narrow_cw, yaesu_cw_ladder},
                                             .data = {ftdx3000_cw, narrow_cw, ftdx3000_data_ladder},
                                             .has_narrow = true};

std::string_view frequency_prefix(Vfo vfo) { return vfo == Vfo::B ? "FB" : "FA"; }

// "FT" answers 0/2 for off and 1/3 for on: split is the low bit.
CatTask<bool> read_ft_split(Newcat& cat) {
  // Masking the low bit makes 1 and 3 both read as on, so a set sent as "FT3" matches its
  // read-back whichever of the two the radio reports.
  auto digit = co_await cat.query_digit("FT", "FT", 2);
  if (!digit) co_return std::unexpected(digit.error());
  co_return (*digit & 1) != 0;
}

// A split set, read back: the radio answers no set.
template <class Driver>
CatTask<void> set_split_read_back(Driver& driver, Newcat& cat, std::string_view text, bool on) {
  // The text is only viewed, so it must outlive the task; the callers pass literals. The driver is
  // held by reference and must outlive it too. If sending fails, that error is returned and
  // nothing is read back.
  auto sent = co_await cat.command(text);
  if (!sent) co_return sent;
  const auto read = [&driver] { return driver.read_split(); };
  co_return co_await read_back_set(read, on);
}

}  // namespace

CatTask<void> NewcatDriver::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  // Names the VFO in the command itself, so the active VFO is neither consulted nor changed.
  return cat_.set_frequency(frequency_prefix(vfo), hz);
}

CatTask<std::uint64_t> NewcatDriver::read_vfo_frequency(Vfo vfo) { return cat_.read_frequency(frequency_prefix(vfo)); }

CatTask<void> NewcatDriver::set_level(LevelKind kind, float level) {
  if (!CatCapabilities::lists(capabilities().settable_levels, kind))
    co_return std::unexpected(CatError::unsupported("set_level (this kind)"));
  co_return co_await cat_.set_level(kind, level);
}

// ---- FT-991A ---------------------------------------------------------------------------

Newcat Ft991a::newcat(const asio::any_io_executor& executor, KenwoodTransport transport, base::Clock& clock) {
  return Newcat(executor, std::move(transport), ft991a_smeter, "FT-991A", 9, ft991a_filters, clock);
}

// Answers A without asking the radio.
CatTask<Vfo> Ft991a::read_vfo() { co_return Vfo::A; }

// Either choice reports success without sending anything, so success here does not mean B became
// active; read_vfo still answers A.
CatTask<void> Ft991a::set_vfo(Vfo vfo) {
  if (vfo == Vfo::B)
    CORVAT_DEBUG("corvat_cat::radios::ft991a", "FT-991A: set_vfo(B) is a no-op (no CAT active-VFO select)");
  co_return CatResult<void>{};
}

CatTask<bool> Ft991a::read_split() { return read_ft_split(cat_); }
CatTask<void> Ft991a::set_split(bool on) { return set_split_read_back(*this, cat_, on ? "FT3" : "FT2", on); }

// ---- FTDX10 and FTDX3000 ---------------------------------------------------------------

Vfo NewcatVfoDriver::active() const {
  std::lock_guard lock(mutex_);
  return active_vfo_;
}

// This is not a coroutine, so the VFO is picked when the call is made, not when the task is
// awaited. With B recorded the command prefix is "FB".
CatTask<std::uint64_t> NewcatVfoDriver::read_frequency() { return cat_.read_frequency(frequency_prefix(active())); }

CatTask<void> NewcatVfoDriver::set_frequency(std::uint64_t hz) {
  return cat_.set_frequency(frequency_prefix(active()), hz);
}

CatTask<Vfo> NewcatVfoDriver::read_vfo() {
  auto digit = co_await cat_.query_digit("VS", "VS", 2);
  if (!digit) co_return std::unexpected(digit.error());
  const Vfo vfo = *digit == 1 ? Vfo::B : Vfo::A;
  // Locked only after the query has finished, so the mutex is never held across a suspension. The
  // lock is released before the awaiting caller resumes, which lets set_vfo take the same
  // non-recursive mutex afterwards.
  std::lock_guard lock(mutex_);
  active_vfo_ = vfo;
  co_return vfo;
}

// Read back (which tracks what the radio says); a VFO the radio did not show is taken as
// selected unless it read back otherwise.
CatTask<void> NewcatVfoDriver::set_vfo(Vfo vfo) {
  auto queued = co_await cat_.command(vfo == Vfo::B ? "VS1" : "VS0");
  if (!queued) co_return queued;
  const auto read = [this] { return read_vfo(); };
  auto taken = co_await read_back_set(read, vfo);
  // Needed when no read gave a VFO. After "VS1" and two "?;" answers, read_back_set reports
  // success but read_vfo has stored nothing, so B is recorded here. On a Nak the field is left as
  // read_vfo last set it.
  if (taken || taken.error().kind() != CatError::Kind::Nak) {
    std::lock_guard lock(mutex_);
    active_vfo_ = vfo;
  }
  co_return taken;
}

Newcat Ftdx10::newcat(const asio::any_io_executor& executor, KenwoodTransport transport, base::Clock& clock) {
  return Newcat(executor, std::move(transport), ftdx10_smeter, "FTDX10", 9, ftdx10_filters, clock);
}

CatTask<void> Ftdx10::set_split(bool on) { return set_split_read_back(*this, cat_, on ? "ST1" : "ST0", on); }

CatTask<bool> Ftdx10::read_split() {
  auto digit = co_await cat_.query_digit("ST", "ST", 2);
  if (!digit) co_return std::unexpected(digit.error());
  // Unlike the "FT" answer, any nonzero digit counts as split on.
  co_return *digit != 0;
}

Newcat Ftdx3000::newcat(const asio::any_io_executor& executor, KenwoodTransport transport, base::Clock& clock) {
  // Shares the FT-991A meter curve, so a change to that table also moves this model's readings.
  return Newcat(executor, std::move(transport), ft991a_smeter, "FTDX3000", 8, ftdx3000_filters, clock);
}

CatTask<bool> Ftdx3000::read_split() { return read_ft_split(cat_); }
CatTask<void> Ftdx3000::set_split(bool on) { return set_split_read_back(*this, cat_, on ? "FT3" : "FT2", on); }

}  // namespace corvat::cat
