// SPDX-License-Identifier: MIT
// Gives the tests' precompiled headers (tests/CMakeLists.txt) a program to be
// built for; it does nothing.
int main() {
  return 0;
}
