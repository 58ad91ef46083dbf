#include <cstdio>

int main(int, char**) {
  std::fputs("vorsa: the worker is not available yet\n", stderr);
  return 1;
}
