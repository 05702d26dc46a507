// The program's entry.
#include <cstdio>

int main() {
  std::fputs("Quillmar: the window is not part of this build yet.\n", stderr);
  return 1;
}
