/*
 * Passes the command-line arguments, without the program name, to run_service.
 */
#include <iostream>
#include <string>
#include <vector>

#include "service/service.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tamber::service::run_service(args, std::cout, std::cerr);
}
