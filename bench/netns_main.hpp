// The main() of the benches that run WebRTC peers: ICE gathers on every interface, so the
// executable re-runs itself in a network namespace of its own, over a veth pair, and runs the
// benchmarks there.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/netns.hpp"

namespace corvat::bench {

// Runs the benchmarks inside the namespace, then `at_end`, and ends the process (the peers and
// their threads end with it); `name` prefixes a setup failure.
[[noreturn]] inline void run_benchmarks_in_namespace(int argc, char** argv, const char* name,
                                                     const std::function<void()>& at_end = {}) {
  testing::netns::exec_self_in_namespace(argc, argv);
  if (!testing::netns::inside()) std::_Exit(1);
  std::string why;
  if (!testing::netns::setup_veth_pair(&why) || !testing::netns::accept_local_sources(&why)) {
    std::fprintf(stderr, "%s: %s\n", name, why.c_str());
    std::_Exit(1);
  }
  base::log::init_from_env();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (at_end) at_end();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace corvat::bench
