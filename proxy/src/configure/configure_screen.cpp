// The configurator's frame: one line per form row under section headings, the key help and
// the status line, laid out in two bordered boxes.
#include "configure_screen.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "corvat/base/text.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/config/ids.hpp"
#include "identity/identity.hpp"

namespace corvat::proxy::configure {

namespace {

// The keys in the order shown, each with its rank: a narrow screen drops the highest ranks
// first, and keeps saving and cancelling to the last.
struct ScreenHelpItem {
  std::string_view text;
  int rank;
};
// Every key that acts is here; letters only ever type.
constexpr std::array<ScreenHelpItem, 6> screen_help_items = {{{"↑/↓ move", 2},
                                                              {"←/→ change", 3},
                                                              {"Enter/Space act", 4},
                                                              {"type text or a port (⌫ del)", 5},
                                                              {"Ctrl+S save", 0},
                                                              {"Esc quit", 1}}};
constexpr std::string_view screen_help_gap = "   ";
constexpr std::size_t screen_label_width = 12;
constexpr std::size_t screen_key_box_rows = 4;
constexpr std::size_t screen_min_form_rows = 8;

const Style screen_gray{Colour::Gray, std::nullopt, false};
const Style screen_section{Colour::DarkGray, std::nullopt, true};
const Style screen_dark{Colour::DarkGray, std::nullopt, false};

std::string screen_pad(std::string_view label) {
  std::string out(label);
  const auto chars = characters(label).size();
  if (chars < screen_label_width) out.append(screen_label_width - chars, ' ');
  return out;
}

std::string screen_marker(bool selected) { return selected ? "    › " : "      "; }

Line field_line(std::string_view label, std::string value, bool selected) {
  Style value_style;
  if (selected) value_style = {Colour::Black, Colour::Cyan, true};
  return {{screen_marker(selected), {}}, {screen_pad(label), screen_gray}, {std::move(value), value_style}};
}

Line action_line(std::string text, Colour colour, bool selected) {
  const Style style = selected ? Style{Colour::Black, colour, true} : Style{colour, std::nullopt, false};
  return {{screen_marker(selected), {}}, {std::move(text), style}};
}

Line heading(std::string text, Style style) { return {{std::move(text), style}}; }

// A section opens with a blank line and its heading.
void open_section(std::vector<Line>& out, std::string_view title, Style style = screen_section) {
  out.emplace_back();
  out.push_back(heading(std::string(title), style));
}

std::string check(bool on, std::string_view yes = "yes", std::string_view no = "no") {
  return on ? fmt::format("[x] {}", yes) : fmt::format("[ ] {}", no);
}

std::string gain_text(double db) {
  if (db == 0.0) return "0 dB (unity)";
  return fmt::format("{} dB", std::lround(db));
}

// The seed file the identity in force comes from (identity::in_force); none for an embedded seed.
std::optional<std::filesystem::path> identity_seed_file(const FormState& form) {
  config::CloudConfig cloud;
  cloud.identity_key = form.identity_key;
  cloud.identity_file = form.identity_file;
  const auto in_force = identity::in_force(cloud);
  switch (in_force.source) {
    case identity::InForce::Source::seed_file: return in_force.file;
    case identity::InForce::Source::embedded: return std::nullopt;
    case identity::InForce::Source::default_file: break;
  }
  return config::default_identity_file();
}

std::string short_key(std::string_view key) { return fmt::format("pubkey {}…", key.substr(0, 16)); }

// The identity in force (identity::in_force): the key a running proxy's uplink signs with when
// it says so (identity::key_in_use), else the one a start would load.
std::string identity_text(const FormState& form) {
  const auto seed = identity_seed_file(form);
  const auto in_use = seed ? identity::key_in_use(*seed) : std::nullopt;
  if (seed && form.identity_file) {
    std::string key;
    if (in_use) {
      key = short_key(*in_use);
    } else {
      const auto loaded = identity::load(*seed);
      key = loaded ? short_key(loaded->public_key_hex())
                   : std::string(loaded.error().code == std::errc::no_such_file_or_directory
                                     ? "made by the proxy on first use"
                                     : "unreadable");
    }
    return fmt::format("seed file {} ({}) · Enter embeds a new one instead", config::display(*seed), key);
  }
  if (seed) {
    if (in_use) return fmt::format("(none — uses key file / auto: {}) · Enter to generate", short_key(*in_use));
    return "(none — uses key file / auto) · Enter to generate";
  }
  const auto decoded = identity::from_hex(*form.identity_key);
  if (!decoded) return "embedded (invalid key)";
  return fmt::format("embedded ({})", short_key(decoded->public_key_hex()));
}

// What the web page says too when the seed file no longer holds the key a running uplink signs
// with; none otherwise.
std::optional<std::string> identity_note(const FormState& form) {
  const auto seed = identity_seed_file(form);
  if (!seed) return std::nullopt;
  const auto in_use = identity::key_in_use(*seed);
  if (!in_use) return std::nullopt;
  return identity::seed_file_note(*seed, *in_use);
}

std::string follows_text(config::SpectrumFollows follows) {
  switch (follows) {
    case config::SpectrumFollows::Rx: return "RX (VFO A)";
    case config::SpectrumFollows::Tx: return "TX (VFO B)";
    case config::SpectrumFollows::Fixed: return "Fixed";
  }
  return "Fixed";
}

void cat_lines(std::vector<Line>& out, const FormState& form, const RowId& row, bool selected) {
  const auto& radio = form.cat_rows[row.index];
  const auto model = row_model(radio);
  switch (row.field) {
    case cat_field::name:
      out.push_back(heading(fmt::format("  ── Radio {} ──", row.index + 1), screen_section));
      out.push_back(field_line("Name:", selected ? radio.name + "█" : (radio.name.empty() ? "(unnamed)" : radio.name),
                               selected));
      break;
    case cat_field::model: out.push_back(field_line("Model:", std::string(model.label()), selected)); break;
    case cat_field::port: {
      // A typed path shows its cursor like any text; a port from the list does not.
      const bool typed = radio.port > form.found_ports;
      out.push_back(field_line("Port:", typed ? text_value(form.ports[radio.port], selected) : form.ports[radio.port],
                               selected));
      break;
    }
    case cat_field::baud:
      out.push_back(field_line(
          "Baud:", radio.baud ? fmt::format("{}", *radio.baud) : fmt::format("(default {})", model.default_baud()),
          selected));
      break;
    case cat_field::audio_in: out.push_back(field_line("Audio in:", form.audio_inputs[radio.audio_in], selected)); break;
    case cat_field::audio_out: out.push_back(field_line("Audio out:", form.audio_outputs[radio.audio_out], selected)); break;
    case cat_field::force_data: out.push_back(field_line("Force DATA:", check(radio.force_data), selected)); break;
    case cat_field::tx_gain: out.push_back(field_line("TX audio gain:", gain_text(radio.tx_gain_db), selected)); break;
    case cat_field::rx_gain: out.push_back(field_line("RX audio gain:", gain_text(radio.rx_gain_db), selected)); break;
    default: break;
  }
}

void cloud_lines(std::vector<Line>& out, const FormState& form, const RowId& row, bool selected) {
  switch (row.field) {
    case cloud_field::proxy_name:
      open_section(out, "  ── Cloud uplink (optional) ──");
      out.push_back(field_line("Proxy name:", text_value(form.proxy_name_text, selected), selected));
      break;
    case cloud_field::broker_url:
      out.push_back(field_line("Broker URL:", text_value(form.broker_url_text, selected), selected));
      break;
    case cloud_field::hub_key:
      out.push_back(field_line("Hub key:", text_value(form.hub_key_text, selected), selected));
      // Not while it is being typed: every key is unusable until its last digit.
      if (auto problem = hub_key_problem(form); problem && !selected) {
        out.push_back(heading(fmt::format("     ⚠ Not a key the cloud uplink can use ({}): the uplink stays off with it.",
                                          *problem),
                              {Colour::Yellow, std::nullopt, false}));
      }
      break;
    default:
      out.push_back(field_line("Identity:", identity_text(form), selected));
      if (auto note = identity_note(form)) out.push_back(heading("     ⚠ " + *note, {Colour::Yellow, std::nullopt, false}));
      break;
  }
}

constexpr std::string_view screen_hosts_heading = "  ── Manual Hermes hosts (off-LAN, reachable from the proxy) ──";
constexpr std::string_view screen_composites_heading = "  ── Composite radios (combine two radios into one device) ──";

void host_lines(std::vector<Line>& out, const FormState& form, const RowId& row, bool selected) {
  const auto& host = form.hosts[row.index];
  if (row.field == host_field::address) {
    if (row.index == 0) open_section(out, screen_hosts_heading);
    out.push_back(field_line("IP address:", text_value(host.address, selected), selected));
  } else {
    out.push_back(field_line("Name:", text_value(host.name, selected), selected));
  }
}

void composite_lines(std::vector<Line>& out, const FormState& form, const std::vector<SelectableRadio>& radios,
                     const RowId& row, bool selected) {
  const auto& c = form.composites[row.index];
  const auto field = [&](std::string_view label, std::string value) {
    out.push_back(field_line(label, std::move(value), selected));
  };
  switch (row.field) {
    case composite_field::name:
      if (row.index == 0) open_section(out, screen_composites_heading);
      out.push_back(heading(fmt::format("  ── Composite {} ──", row.index + 1), screen_dark));
      if (same_radio(c.spectrum, c.tx) && !same_radio(c.spectrum, c.rx_audio)) {
        out.push_back(heading("     ⚠ Spectrum is the same radio as Transmit — pick a dedicated spectrum source.",
                              {Colour::Yellow, std::nullopt, false}));
      }
      field("Name:", text_value(c.name, selected));
      break;
    case composite_field::tx: field("Transmit:", role_label(radios, c.tx, "(select)")); break;
    case composite_field::rx_audio: field("RX audio:", role_label(radios, c.rx_audio, "(select)")); break;
    case composite_field::spectrum: field("Spectrum:", role_label(radios, c.spectrum, "(select)")); break;
    case composite_field::control: field("Control:", role_label(radios, c.control, "(= Transmit)")); break;
    case composite_field::spectrum_follows: field("Spectrum follows:", follows_text(c.spectrum_follows)); break;
    case composite_field::rx_offset: field("RX offset Hz:", text_value(c.rx_offset_text, selected)); break;
    case composite_field::spectrum_offset:
      field("Spectrum offset Hz:", text_value(c.spectrum_offset_text, selected));
      break;
    case composite_field::pre_tx_delay: field("Pre-TX delay ms:", text_value(c.pre_tx_delay_text, selected)); break;
    case composite_field::hang: field("TX hang ms:", text_value(c.hang_text, selected)); break;
    case composite_field::mute_rx_on_tx: field("Mute RX on TX:", check(c.mute_rx_on_tx)); break;
    default: field("Freeze spectrum on TX:", check(c.freeze_spectrum_on_tx)); break;
  }
}

void discovered_lines(std::vector<Line>& out, const FormState& form, const RowId& row, bool selected) {
  const auto& radio = form.discovered[row.index];
  if (row.field == discovered_field::name) {
    if (row.index == 0) open_section(out, "  Discovered Hermes radios (rename / uncheck to hide):", screen_gray);
    out.push_back(heading(fmt::format("  ── {}  {} ──", radio.label, radio.mac.to_string()), screen_dark));
    out.push_back(field_line("Name:", text_value(radio.name, selected), selected));
  } else {
    out.push_back(field_line("Visible:", check(radio.visible, "visible to clients", "hidden"), selected));
  }
}

// Every warning of the loader, whole (the box wraps it): a row each, so that ↑/↓ walk a
// list longer than the box.
void warning_lines(std::vector<Line>& out, const FormState& form, const RowId& row, bool selected) {
  if (row.index == 0) {
    const auto count = form.warnings.size();
    out.push_back(heading(fmt::format("  ⚠ {} about this file ({}):",
                                      count == 1 ? std::string("1 warning") : fmt::format("{} warnings", count),
                                      count > 1 ? "↑/↓ walk the list" : "fix it in an editor"),
                          {Colour::Yellow, std::nullopt, true}));
  }
  out.push_back(action_line(form.warnings[row.index], Colour::Yellow, selected));
}

void row_lines(std::vector<Line>& out, const FormState& form, const std::vector<SelectableRadio>& radios,
               const RowId& row, bool selected) {
  switch (row.kind) {
    case RowKind::Warning: warning_lines(out, form, row, selected); break;
    case RowKind::CatField: cat_lines(out, form, row, selected); break;
    case RowKind::DetectRadio:
      out.push_back(action_line(fmt::format("⟳ Autodetect this radio ({})", form.ports[form.cat_rows[row.index].port]),
                                Colour::Cyan, selected));
      break;
    case RowKind::RemoveRadio: out.push_back(action_line("Remove this radio", Colour::Red, selected)); break;
    case RowKind::ScanPorts:
      out.emplace_back();
      out.push_back(action_line("⟳ Autodetect radios (scan all serial ports)", Colour::Cyan, selected));
      break;
    case RowKind::AddRadio: out.push_back(action_line("+ Add radio", Colour::Green, selected)); break;
    case RowKind::CloudField: cloud_lines(out, form, row, selected); break;
    case RowKind::HostField: host_lines(out, form, row, selected); break;
    case RowKind::RemoveHost: out.push_back(action_line("Remove this host", Colour::Red, selected)); break;
    case RowKind::AddHost:
      if (form.hosts.empty()) open_section(out, screen_hosts_heading);
      out.push_back(action_line("+ Add manual host", Colour::Green, selected));
      break;
    case RowKind::CompositeField: composite_lines(out, form, radios, row, selected); break;
    case RowKind::RemoveComposite: out.push_back(action_line("Remove this composite", Colour::Red, selected)); break;
    case RowKind::AddComposite:
      if (form.composites.empty()) open_section(out, screen_composites_heading);
      out.push_back(action_line("+ Add composite", Colour::Green, selected));
      break;
    case RowKind::DiscoveredField: discovered_lines(out, form, row, selected); break;
  }
}

// A line as cells, one per character.
std::vector<Cell> screen_cells(const Line& line) {
  std::vector<Cell> out;
  for (const auto& span : line) {
    for (auto& ch : characters(span.text)) out.push_back({std::move(ch), span.style});
  }
  return out;
}

// A bordered box over rows [top, top + height) with lines inside; `wrap` folds long lines
// onto the next rows, otherwise they are cut at the border.
void screen_box(Grid& grid, std::size_t top, std::size_t height, std::string_view title, const std::vector<Line>& lines,
                bool wrap, std::size_t first_line = 0) {
  if (height == 0 || grid.width == 0) return;
  const auto bottom = top + height - 1;
  const auto right = grid.width - 1;
  const auto put = [&](std::size_t r, std::size_t c, std::string text) { grid.cells[r][c] = {std::move(text), {}}; };
  for (std::size_t c = 1; c < right; ++c) {
    put(top, c, "─");
    put(bottom, c, "─");
  }
  for (std::size_t r = top + 1; r < bottom; ++r) {
    put(r, 0, "│");
    put(r, right, "│");
  }
  put(top, 0, "┌");
  put(top, right, "┐");
  put(bottom, 0, "└");
  put(bottom, right, "┘");
  auto title_chars = characters(title);
  for (std::size_t i = 0; i < title_chars.size() && 1 + i < right; ++i) put(top, 1 + i, std::move(title_chars[i]));
  const auto inner_width = grid.width >= 2 ? grid.width - 2 : 0;
  if (inner_width == 0) return;
  std::size_t r = top + 1;
  for (std::size_t l = first_line; l < lines.size(); ++l) {
    const auto cells = screen_cells(lines[l]);
    std::size_t start = 0;
    do {
      if (r >= bottom) return;
      const auto end = std::min(cells.size(), start + inner_width);
      for (std::size_t i = start; i < end; ++i) grid.cells[r][1 + i - start] = cells[i];
      ++r;
      start = end;
    } while (wrap && start < cells.size());
  }
}

// The first form line shown: the top of the form while the selected line fits below it,
// otherwise the line that puts the selected one in the middle of the box (no further down
// than shows the form's end at the box's bottom).
std::size_t screen_first_line(const Frame& frame, std::size_t inner_width, std::size_t inner_rows) {
  if (inner_width == 0 || inner_rows == 0 || frame.form.empty()) return 0;
  std::vector<std::size_t> heights;
  for (const auto& line : frame.form) {
    const auto chars = screen_cells(line).size();
    heights.push_back(std::max<std::size_t>(1, (chars + inner_width - 1) / inner_width));
  }
  const auto selected = std::min(frame.selected_line, heights.size() - 1);
  std::size_t end_of_selected = 0;
  for (std::size_t l = 0; l <= selected; ++l) end_of_selected += heights[l];
  if (end_of_selected <= inner_rows) return 0;
  // Walk up from the selected line while half the box (and then, near the form's end,
  // the rest of it) has room.
  std::size_t below = 0;
  for (std::size_t l = selected + 1; l < heights.size() && below + heights[l] <= inner_rows / 2; ++l) below += heights[l];
  std::size_t used = below + heights[selected];
  std::size_t first = selected;
  while (first > 0 && used + heights[first - 1] <= inner_rows) used += heights[--first];
  return first;
}

}  // namespace

std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && !out.empty()) {
      out.back() += c;
    } else {
      out.emplace_back(1, c);
    }
  }
  return out;
}

std::string text_value(const std::string& text, bool selected) {
  if (selected) return text + "█";
  return text.empty() ? "(unset)" : text;
}

std::string role_label(const std::vector<SelectableRadio>& radios, const std::optional<std::string>& role,
                       std::string_view placeholder) {
  if (!role) return std::string(placeholder);
  const auto found = std::find_if(radios.begin(), radios.end(), [&](const auto& r) { return r.id == *role; });
  return found != radios.end() ? found->label : fmt::format("{} (manual)", *role);
}

bool same_radio(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  const auto ta = base::trim(*a);
  return !ta.empty() && ta == base::trim(*b);
}

// A file that could not be read: the whole reason, where to fix it, and what saving does.
void unreadable_lines(std::vector<Line>& out, const FormState& form) {
  const Style warning{Colour::Red, std::nullopt, true};
  out.push_back(heading(fmt::format("  {} could not be read, so this form starts empty:", form.path.string()), warning));
  std::string_view reason = *form.unreadable;
  while (!reason.empty()) {
    const auto end = reason.find('\n');
    out.push_back(heading(fmt::format("    {}", reason.substr(0, end)), {Colour::Red, std::nullopt, false}));
    reason = end == std::string_view::npos ? std::string_view() : reason.substr(end + 1);
  }
  const auto line = config::error_line(*form.unreadable);
  out.push_back(heading(
      fmt::format("  Fix {} in an editor and run configure again, or fill in this form: saving replaces the file only "
                  "when you type \"{}\", and keeps the old one as {}.",
                  line ? fmt::format("line {} of it", *line) : std::string("the file"), replace_word,
                  form.kept_as ? form.kept_as->string() : backup_path(form.path).string()),
      {Colour::Yellow, std::nullopt, false}));
}

std::string status_text(const FormState& form) {
  if (!form.confirming) return form.status;
  return fmt::format("Type {} and Enter to save over the unreadable file (Esc keeps it): {}█", replace_word,
                     *form.confirming);
}

Frame frame(const FormState& form) {
  Frame out;
  out.title = fmt::format(" corvat-proxy configure  ({})", form.path.string());
  if (form.unreadable) unreadable_lines(out.form, form);
  const auto radios = selectable_radios(form);
  const auto list = rows(form);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == form.warnings.size() && form.cat_rows.empty()) {
      if (i > 0) out.form.emplace_back();
      out.form.push_back(
          heading("  No CAT radios configured. Add one below, or save to use Hermes only.", screen_dark));
    }
    row_lines(out.form, form, radios, list[i], i == form.cursor);
    // A row's own line comes last, after any heading it opens.
    if (i == form.cursor && !out.form.empty()) out.selected_line = out.form.size() - 1;
  }
  if (form.discovered.empty()) open_section(out.form, "  Discovered Hermes radios: none found", screen_dark);
  out.keys.push_back(heading(key_help(std::string::npos), {Colour::Yellow, std::nullopt, false}));
  const auto status = status_text(form);
  out.keys.push_back(status.empty() ? Line{} : heading(status, {Colour::LightYellow, std::nullopt, false}));
  return out;
}

std::string Grid::row_text(std::size_t row) const {
  std::string out;
  for (const auto& cell : cells[row]) out += cell.text;
  return out;
}

std::string key_help(std::size_t width) {
  std::array<bool, screen_help_items.size()> shown;
  shown.fill(true);
  const auto text = [&] {
    std::string out;
    for (std::size_t i = 0; i < screen_help_items.size(); ++i) {
      if (!shown[i]) continue;
      if (!out.empty()) out += screen_help_gap;
      out += screen_help_items[i].text;
    }
    return out;
  };
  // Drop the highest rank until the line fits; the last two stay however narrow the box.
  for (int rank = static_cast<int>(screen_help_items.size()) - 1; rank > 1; --rank) {
    if (characters(text()).size() <= width) break;
    for (std::size_t i = 0; i < screen_help_items.size(); ++i) {
      if (screen_help_items[i].rank == rank) shown[i] = false;
    }
  }
  return text();
}

Grid layout(const Frame& frame, std::size_t width, std::size_t height) {
  Grid grid{width, height, std::vector<std::vector<Cell>>(height, std::vector<Cell>(width))};
  const auto inner_width = width >= 2 ? width - 2 : 0;
  // A status longer than the box (a refused save names the radio and the reason) takes
  // more rows of the key box rather than lose its end.
  std::size_t status_rows = 1;
  if (frame.keys.size() > 1 && inner_width > 0)
    status_rows = std::max<std::size_t>(1, (screen_cells(frame.keys[1]).size() + inner_width - 1) / inner_width);
  const auto key_rows = screen_key_box_rows - 1 + status_rows;
  const auto form_rows =
      height >= screen_min_form_rows + key_rows ? height - key_rows : std::min(height, screen_min_form_rows);
  const auto inner_rows = form_rows >= 2 ? form_rows - 2 : 0;
  screen_box(grid, 0, form_rows, frame.title, frame.form, true, screen_first_line(frame, inner_width, inner_rows));
  auto keys = frame.keys;
  if (!keys.empty() && !keys[0].empty()) keys[0][0].text = key_help(inner_width);
  screen_box(grid, form_rows, height - form_rows, "", keys, true);
  return grid;
}

}  // namespace corvat::proxy::configure
