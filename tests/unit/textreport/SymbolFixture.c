/* A program with a known call chain and an inlined function, built with
   debug information, whose frames the symbolication tests name. */
#include <stdio.h>
#include <stdlib.h>

static inline __attribute__((always_inline)) int inner_step(int value) {
  return value * 3 + (value >> 2);
}

__attribute__((noinline)) int outer_work(int value) {
  int total = 0;
  for (int i = 0; i < value; ++i) total += inner_step(i + value);
  return total;
}

__attribute__((noinline)) int chain_top(int value) {
  return outer_work(value) + 1;
}

int main(int argc, char** argv) {
  int value = argc > 1 ? atoi(argv[1]) : 3;
  printf("%d\n", chain_top(value));
  (void)argv;
  return 0;
}
