/*
 * Runs the desktop program on the GTK platform with the command-line arguments, minus the program
 * name.
 */
#include <string>
#include <vector>

#include "platform_gtk.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  tamber::gtk::GtkPlatform platform;
  return tamber::run_desktop(args, platform);
}
