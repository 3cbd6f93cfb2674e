/*
 * Passes the arguments after the program name to `run`, returning its result.
 */
#include <string>
#include <vector>

#include "corvat/proxy/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return corvat::proxy::run(arguments);
}
