#include <cstdio>

int main(int, char**) {
  std::fputs("vo: no commands are available yet\n", stderr);
  return 1;
}
