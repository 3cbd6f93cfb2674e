// Key handling of the configurator's form.
#include "configure_keys.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "configure_screen.hpp"
#include "corvat/base/text.hpp"
#include "corvat/config/config_file.hpp"
#include "identity/identity.hpp"

namespace corvat::proxy::configure {

namespace {

// Removes the last character, however many bytes it takes.
void keys_pop_char(std::string& text) {
  // The pieces have their sizes in bytes, so cutting off the last one's size takes a multi-byte
  // character as a whole: after an "é" the text gets 2 bytes shorter. An empty text has no last
  // piece and stays as it is.
  const auto chars = characters(text);
  if (!chars.empty()) text.resize(text.size() - chars.back().size());
}

// The limit counts characters and not bytes, so accented text gets as much room as ASCII. A
// character over the limit is dropped without a message.
void keys_append_char(std::string& text, char32_t ch) {
  if (characters(text).size() >= max_text_chars) return;
  base::append_utf8(text, ch);
}

// After a removal the rows after the removed one move up; the cursor stays in the list.
void keys_clamp_cursor(FormState& form) { form.cursor = std::min(form.cursor, rows(form).size() - 1); }

// An index past the end changes nothing, the status included. The cursor is clamped after the
// erase because the number of rows follows from the list: with the last entry gone, the old cursor
// could point past the last row.
template <class T>
void keys_remove(FormState& form, std::vector<T>& list, std::size_t index, std::string_view status) {
  if (index >= list.size()) return;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  form.status = status;
  keys_clamp_cursor(form);
}

// A new identity is refused only when a key is embedded and no seed file is named, so a second
// press cannot replace the one just made. While a seed file is named, a new key is embedded even
// if the form already holds one.
void keys_embed_identity(FormState& form) {
  if (form.identity_key && !form.identity_file) {
    form.status = "Identity already embedded — clear identity_key in the file to reset.";
    return;
  }
  const auto key = identity::generate();
  // The form takes the secret seed; the status line shows only the first 16 digits of the public
  // key.
  form.identity_key = key.seed_hex();
  form.status = fmt::format("Embedded new identity (pubkey {}…)", key.public_key_hex().substr(0, 16));
  // A named seed file would stay in force over the new seed: the file stops being named.
  if (auto file = std::exchange(form.identity_file, std::nullopt)) {
    form.status += fmt::format("; the seed file {} is no longer used (it stays on disk)", config::display(*file));
  }
}

// The cursor keeps its row number here, whereas add_radio moves it to the entry it adds.
void keys_add_host(FormState& form) {
  form.hosts.push_back({});
  form.status = "Added a manual host — type its IP address.";
}

void keys_add_composite(FormState& form) {
  form.composites.push_back({});
  form.status = "Added a composite — pick its TX / RX / spectrum radios.";
}

// Enter (and space on a row that takes no typing).
void keys_row_action(FormState& form) {
  // On a text row Enter only moves on to the next row. Space does not get here from such a row,
  // because keys_character types it first.
  if (text_target(form)) {
    move_cursor(form, 1);
    return;
  }
  // Held as a copy, since the cases below change the lists that the rows stand for.
  const auto row = current_row(form);
  switch (row.kind) {
    // Probing cannot run while the form is on screen, so the action is only noted in `pending`.
    // That ends run_screen, and `run` carries the action out before it shows the form again.
    case RowKind::DetectRadio: form.pending = DetectRadioAction{row.index}; break;
    case RowKind::RemoveRadio:
      // The network radios after it keep their place among the rest.
      for (auto& network : form.network_entries) {
        // An entry with serial_before 3 goes to 2 when radio 1 is removed, and stays at 3 when
        // radio 3 is, because the three radios before it are still there. This uses the index of
        // the radio being removed, so it belongs with the erase below.
        if (network.serial_before > row.index) --network.serial_before;
      }
      keys_remove(form, form.cat_rows, row.index, "Removed radio.");
      break;
    case RowKind::ScanPorts: form.pending = ScanPortsAction{}; break;
    case RowKind::AddRadio:
      add_radio(form);
      form.status = "Added a radio — pick its port.";
      break;
    case RowKind::CloudField: keys_embed_identity(form); break;  // the one cloud row without text
    case RowKind::RemoveHost: keys_remove(form, form.hosts, row.index, "Removed manual host."); break;
    case RowKind::AddHost: keys_add_host(form); break;
    case RowKind::RemoveComposite: keys_remove(form, form.composites, row.index, "Removed composite."); break;
    case RowKind::AddComposite: keys_add_composite(form); break;
    case RowKind::CatField:
    case RowKind::CompositeField:
    case RowKind::DiscoveredField:
    // Enter steps forward just as Right does. change_value has no case for HostField, so such a
    // row is left unchanged.
    case RowKind::HostField: change_value(form, 1); break;
    case RowKind::Warning: break;
  }
}

// The port row offers the ports found at start-up and also takes a typed path
// (/dev/serial/by-id/…, which stays the same across reboots): typing starts the row's own
// text, and Backspace edits it.
std::string& keys_port_text(FormState& form, CatRow& row) {
  // A port text is the row's own when it lies past the found ports and this row is its only user
  // (the count includes the row itself). With two found ports, index 3 used by one radio is edited
  // in place; index 1, or an index 3 that two radios share, gets a new entry, so no other radio's
  // port changes.
  const bool own = row.port > form.found_ports &&
                   std::count_if(form.cat_rows.begin(), form.cat_rows.end(),
                                 [&](const CatRow& other) { return other.port == row.port; }) == 1;
  if (!own) {
    // The new entry starts empty, not as a copy of the old path. It goes at the end, so the port
    // indexes held by other rows stay valid.
    form.ports.emplace_back();
    row.port = form.ports.size() - 1;
  }
  // The reference points into form.ports and is good only until that list grows again.
  return form.ports[row.port];
}

// Asked only after text_target has found nothing: the text of this row may first have to be made
// by keys_port_text.
bool keys_on_port_row(const FormState& form) {
  const auto row = current_row(form);
  return row.kind == RowKind::CatField && row.field == cat_field::port;
}

// The order of the checks matters. Ctrl+S and Ctrl+R come first so that they work on a text row
// too, then typing, and last the keys for rows that take no text.
void keys_character(FormState& form, const Key& key) {
  if (key.ctrl && (key.ch == U's' || key.ch == U'S')) {
    save(form);
    return;
  }
  if (key.ctrl && (key.ch == U'r' || key.ch == U'R') && form.changed_on_disk) {
    form.pending = RereadAction{};
    return;
  }
  if (auto* text = text_target(form)) {
    keys_append_char(*text, key.ch);
    return;
  }
  if (keys_on_port_row(form)) {
    keys_append_char(keys_port_text(form, form.cat_rows[current_row(form).index]), key.ch);
    return;
  }
  // Without this, Alt+Space would run the row's action, and the refusal below would answer key
  // combinations as well as plain letters.
  if (key.alt || key.ctrl) return;
  if (key.ch == U' ') {
    keys_row_action(form);
    return;
  }
  // Letters are never commands: on a row that takes no typing they are refused, visibly.
  form.status = "This row takes no typing: ←/→ change it, Enter acts on it; Ctrl+S saves, Esc quits.";
}

void keys_backspace(FormState& form) {
  if (auto* text = text_target(form)) {
    keys_pop_char(*text);
  } else if (keys_on_port_row(form)) {
    auto& row = form.cat_rows[current_row(form).index];
    // Index 0 means no port is chosen. Stopping here also keeps keys_port_text from adding an
    // entry with nothing to erase.
    if (row.port == 0) return;
    // A found or shared port gives a fresh empty text here, so one Backspace takes the row back to
    // no port. A path of the row's own loses one character, and the row returns to no port when
    // the last one goes.
    auto& port = keys_port_text(form, row);
    keys_pop_char(port);
    if (port.empty()) row.port = 0;
  }
}

// Esc leaves at once when nothing changed; over unsaved changes it asks first.
void keys_escape(FormState& form) {
  // handle_key clears quit_asked on other keys, so the two Esc presses must follow each other
  // directly.
  if (form.quit_asked || !has_changes(form)) {
    form.quit = true;
    return;
  }
  form.quit_asked = true;
  form.status = "Unsaved changes — Esc again discards them, Ctrl+S saves them.";
}

// Saving over a file that could not be read waits for the operator to type the word.
void keys_confirm(FormState& form, const Key& key) {
  // handle_key calls this only while `confirming` holds a text, which makes the dereference valid.
  // `typed` refers into that text and must not be used after a reset().
  auto& typed = *form.confirming;
  switch (key.code) {
    case KeyCode::Char:
      // Ctrl and Alt combinations are not typed, and the answer stops growing at 20 characters.
      if (!key.ctrl && !key.alt && characters(typed).size() < 20) base::append_utf8(typed, key.ch);
      break;
    case KeyCode::Backspace: keys_pop_char(typed); break;
    case KeyCode::Enter:
      if (typed == replace_word) {
        // The prompt is closed and the consent recorded before save runs, so that save finds both
        // already settled.
        form.confirming.reset();
        form.replace_confirmed = true;
        save(form);
      } else {
        // A wrong word empties the answer and leaves the prompt open; nothing is saved.
        typed.clear();
      }
      break;
    case KeyCode::Esc:
      form.confirming.reset();
      form.status = "Not saved — the file is left as it was.";
      break;
    default: break;
  }
}

// A paste is typed into a text row as it stands, except that its line breaks and tabs
// become spaces (a row holds one line) and other control characters are dropped.
void keys_paste(FormState& form, std::string_view pasted) {
  auto* text = text_target(form);
  // Called once, before the loop, so the whole paste lands in one entry of form.ports.
  if (!text && keys_on_port_row(form)) text = &keys_port_text(form, form.cat_rows[current_row(form).index]);
  if (!text) return;
  for (const auto& ch : characters(pasted)) {
    // The first byte is enough to tell: every byte of a multi-byte UTF-8 character is 0x80 or
    // above and cannot look like a control code. The cast matters where char is signed, as those
    // bytes would be negative and fail the 0x20 test.
    const auto first = static_cast<unsigned char>(ch[0]);
    if (first == '\r' || first == '\n' || first == '\t') {
      keys_append_char(*text, U' ');
    } else if (first >= 0x20 && first != 0x7F) {
      // A full row ends the paste, and what has already been added stays.
      if (characters(*text).size() >= max_text_chars) return;
      text->append(ch);
    }
  }
}

void keys_change_cat(FormState& form, CatRow& row, std::uint8_t field, int delta) {
  // Gains move by 1 dB a press and stop at the ends instead of wrapping: 39.5 plus 1 gives 40.
  const auto gain = [delta](double& db) { db = std::clamp(db + delta, -40.0, 40.0); };
  switch (field) {
    case cat_field::model: row.model = cycle_index(row.model, offered_models.size(), delta); break;
    // form.ports also holds typed paths after the found ones, so the arrows reach a path that was
    // typed for another radio.
    case cat_field::port: row.port = cycle_index(row.port, form.ports.size(), delta); break;
    case cat_field::baud: row.baud = step_baud(row.baud, delta); break;
    case cat_field::audio_in: row.audio_in = cycle_index(row.audio_in, form.audio_inputs.size(), delta); break;
    case cat_field::audio_out: row.audio_out = cycle_index(row.audio_out, form.audio_outputs.size(), delta); break;
    // A switch has two states, so Left and Right both flip it.
    case cat_field::force_data: row.force_data = !row.force_data; break;
    case cat_field::tx_gain: gain(row.tx_gain_db); break;
    case cat_field::rx_gain: gain(row.rx_gain_db); break;
    default: break;
  }
}

void keys_change_composite(FormState& form, CompositeRow& row, std::uint8_t field, int delta) {
  // The choices are taken from the form at each press, not kept between presses, so they follow
  // its current radios.
  const auto role = [&](std::optional<std::string>& id) { id = cycle_choice(id, selectable_radios(form), delta); };
  switch (field) {
    case composite_field::tx: role(row.tx); break;
    case composite_field::rx_audio: role(row.rx_audio); break;
    case composite_field::spectrum: role(row.spectrum); break;
    case composite_field::control: role(row.control); break;
    case composite_field::spectrum_follows: row.spectrum_follows = cycle_follows(row.spectrum_follows, delta); break;
    case composite_field::mute_rx_on_tx: row.mute_rx_on_tx = !row.mute_rx_on_tx; break;
    case composite_field::freeze_spectrum_on_tx: row.freeze_spectrum_on_tx = !row.freeze_spectrum_on_tx; break;
    default: break;
  }
}

}  // namespace

std::size_t cycle_index(std::size_t index, std::size_t length, int delta) {
  // An empty list would make the `%` below divide by zero.
  if (length == 0) return 0;
  const auto n = static_cast<long>(length);
  // Signed on purpose: `%` keeps the sign of its left operand, so index 0 with delta -1 and length
  // 5 gives -1, and adding 5 makes it 4.
  const auto moved = (static_cast<long>(index) + delta) % n;
  return static_cast<std::size_t>(moved < 0 ? moved + n : moved);
}

std::optional<std::uint32_t> step_baud(const std::optional<std::uint32_t>& baud, int delta) {
  // Position 0 is the model's own rate (no `baud` key).
  static constexpr std::array<std::uint32_t, 7> rates = {0, 4800, 9600, 19200, 38400, 57600, 115200};
  std::size_t position = 0;
  if (baud) {
    // The search skips the leading 0, which marks the model's own rate. A rate that is not in the
    // list leaves position 0, so Right then goes to 4800 and Left to 115200.
    const auto found = std::find(rates.begin() + 1, rates.end(), *baud);
    if (found != rates.end()) position = static_cast<std::size_t>(found - rates.begin());
  }
  position = cycle_index(position, rates.size(), delta);
  return position == 0 ? std::nullopt : std::optional(rates[position]);
}

std::optional<std::string> cycle_choice(const std::optional<std::string>& value,
                                        const std::vector<SelectableRadio>& radios, int delta) {
  // Position 0 is none and position p is radios[p - 1]. With two radios, Right from the second
  // goes from 2 to 3 mod 3, which is none again. An id that is no longer offered counts as none,
  // and with no radios the result is none.
  std::size_t position = 0;
  if (value) {
    const auto found = std::find_if(radios.begin(), radios.end(), [&](const auto& r) { return r.id == *value; });
    if (found != radios.end()) position = 1 + static_cast<std::size_t>(found - radios.begin());
  }
  position = cycle_index(position, radios.size() + 1, delta);
  return position == 0 ? std::nullopt : std::optional(radios[position - 1].id);
}

config::SpectrumFollows cycle_follows(config::SpectrumFollows follows, int delta) {
  // The casts need the enum's values to be 0, 1 and 2; a value added to it has to raise the 3 as
  // well.
  return static_cast<config::SpectrumFollows>(cycle_index(static_cast<std::size_t>(follows), 3, delta));
}

void add_radio(FormState& form) {
  // The size before the push is the index of the new row, used below to find its place on screen
  // once it exists.
  const auto before = form.cat_rows.size();
  CatRow row;
  // Entry 0 is no port, so a size of 2 means there is at least one real port, and the first is
  // chosen in advance.
  row.port = form.ports.size() >= 2 ? 1 : 0;
  form.cat_rows.push_back(std::move(row));
  form.cursor = cat_row_position(form, before, cat_field::name);
}

// Rows without a value to step, such as buttons and warnings, fall to the default and stay
// unchanged.
void change_value(FormState& form, int delta) {
  const auto row = current_row(form);
  switch (row.kind) {
    case RowKind::CatField: keys_change_cat(form, form.cat_rows[row.index], row.field, delta); break;
    case RowKind::CompositeField: keys_change_composite(form, form.composites[row.index], row.field, delta); break;
    case RowKind::DiscoveredField:
      if (row.field == discovered_field::visible) form.discovered[row.index].visible = !form.discovered[row.index].visible;
      break;
    default: break;
  }
}

namespace {

// The arrows go straight to change_value, so they cannot remove an entry or start a scan; those
// commands run only through keys_row_action.
void keys_dispatch(FormState& form, const Key& key) {
  switch (key.code) {
    case KeyCode::Up: move_cursor(form, -1); break;
    case KeyCode::Down: move_cursor(form, 1); break;
    case KeyCode::Left: change_value(form, -1); break;
    case KeyCode::Right: change_value(form, 1); break;
    case KeyCode::Enter: keys_row_action(form); break;
    case KeyCode::Backspace: keys_backspace(form); break;
    case KeyCode::Esc: keys_escape(form); break;
    case KeyCode::Char: keys_character(form, key); break;
    case KeyCode::Paste: keys_paste(form, key.text); break;
    case KeyCode::Other: break;
  }
}

}  // namespace

// The flags that wait for a second press are cleared before the key is handled, so that its
// handler can set them again. While the replace prompt is open, all keys go to it and none of the
// steps below run.
void handle_key(FormState& form, const Key& key) {
  if (form.confirming) {
    keys_confirm(form, key);
    return;
  }
  if (key.code != KeyCode::Esc) form.quit_asked = false;
  // Keys other than Ctrl+S withdraw leave_out_asked, so it lasts only over presses of Ctrl+S that
  // follow each other directly.
  if (!(key.code == KeyCode::Char && key.ctrl && (key.ch == U's' || key.ch == U'S'))) form.leave_out_asked = false;
  // Taken before the key is handled, because the check below is about the row that was left and
  // not the one reached.
  const auto left = current_row(form);
  const auto cursor = form.cursor;
  keys_dispatch(form, key);
  // Leaving a composite's number that will not be saved as typed says so at once.
  if (form.cursor != cursor && left.kind == RowKind::CompositeField) {
    if (auto dropped = dropped_number(form, left.index, left.field)) form.status = std::move(*dropped);
  }
  // Runs after typing, erasing and pasting alike, since each of them can change a name.
  follow_renames(form);
}

}  // namespace corvat::proxy::configure
