// How a Kenwood-style driver learns whether the radio took a set: these radios answer no set,
// so the value is read back and compared.
//
//   auto sent = co_await send("SP1");
//   if (!sent) co_return sent;
//   const auto read = [this] { return read_split(); };
//   co_return co_await read_back_set(read, true);
#pragma once

#include <utility>

#include "corvat/cat/kenwood_frame.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat {

// What a radio that refused a set with "?;" is told to have done.
inline constexpr const char* answered_not_recognized = "it answered \"?;\"";

// Taken when the radio reads back the value set; refused ("it reads back as it was") when it
// reads another; a read that failed is the set's failure (the radio may or may not have it).
// A "?;" to the read may be the radio's refusal of the set itself, answered in the order
// asked, with the read's own answer behind it: the value is read once more, and then a value
// other than the one set is that refusal. A radio that answers "?;" to both reads cannot say,
// and is taken at its word, as before.
template <class Read, class T>
CatTask<void> read_back_set(Read read, T wanted) {
  auto first = co_await read();
  if (first) {
    if (*first == wanted) co_return CatResult<void>{};
    co_return std::unexpected(CatError::refused(read_back_differs));
  }
  if (first.error().kind() != CatError::Kind::Unsupported) co_return std::unexpected(first.error());
  auto second = co_await read();
  if (second) {
    if (*second == wanted) co_return CatResult<void>{};
    co_return std::unexpected(CatError::refused(answered_not_recognized));
  }
  if (second.error().kind() == CatError::Kind::Unsupported) co_return CatResult<void>{};
  co_return std::unexpected(second.error());
}

}  // namespace corvat::cat
