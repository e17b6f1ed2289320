// echo_bench: checks every byte any TCP echo server sends back, and
// measures it. The first word picks the command (commands.h).
#include <vector>

#include "commands.h"

int main(int argc, char **argv) {
  const command &c = command_named(argc > 1 ? argv[1] : nullptr);
  if (c.name == nullptr) {
    return c.run(argc, argv);
  }
  // The command's own words follow the program's name, as a run's do.
  std::vector<const char *> line(argv + 1, argv + argc);
  line[0] = argv[0];
  return c.run((int)line.size(), line.data());
}
