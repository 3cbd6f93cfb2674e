// Warnings about the entries of one list, summarised: a document may carry thousands of
// malformed entries, and one line each would flood the log.
//
//   WarningSummary warnings(log_target, "malformed disabled MACs");
//   for (…) if (bad && warnings.next()) CORVAT_WARN(log_target, "config: ignoring …", …);
//   // on leaving: "config: … and 995 more malformed disabled MACs"
#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "corvat/base/log.hpp"

namespace corvat::config {

class WarningSummary {
 public:
  // Enough to show what is wrong and how; the rest only adds volume.
  static constexpr std::size_t shown = 5;

  // `target` and `what` must outlive the summary (string literals).
  WarningSummary(std::string_view target, std::string_view what) : target_(target), what_(what) {}
  WarningSummary(const WarningSummary&) = delete;
  WarningSummary& operator=(const WarningSummary&) = delete;
  ~WarningSummary() {
    using base::log::Level;
    if (count_ > shown && base::log::enabled(target_, Level::warn))
      base::log::write(target_, Level::warn, fmt::format("config: … and {} more {}", count_ - shown, what_));
  }

  // Counts one warning; true while it is still to be written in full.
  bool next() noexcept { return ++count_ <= shown; }

 private:
  std::string_view target_;
  std::string_view what_;
  std::size_t count_ = 0;
};

}  // namespace corvat::config
