// Stands in for a tool that never ends: says it began, leaves a child of its
// own holding its output too, and waits for good.
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  printf("tool began for %s\n", argc > 1 ? argv[argc - 1] : "?");
  fflush(stdout);
  if (fork() == 0) {
    for (;;) pause();
  }
  for (;;) pause();
}
