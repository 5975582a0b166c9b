/* The yardstick: the real trivial program, in C, built by the same compiler
   with the same flags as tolvane-quorlin. It loads nothing beyond the C
   runtime. */
#include <stdio.h>

int main(void) {
  puts("trivial 0");
  return 0;
}
