// The proxy's entry point: command line, configuration, process-wide tables, server.
#pragma once

#include <span>
#include <string>

namespace corvat::proxy {

// Runs the whole process for these arguments (without the program name) and returns its
// exit status: 0 after help or a finished configurator, 2 for a rejected command line,
// 1 for a failed configurator or a fatal start-up failure.
int run(std::span<const std::string> arguments);

}  // namespace corvat::proxy
