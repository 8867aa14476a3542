// main.cpp: the vantoric program: every command goes through run.
#include "cli/cli.h"

int main(int argc, char** argv) {
  return vantoric::runMain(argc, argv);
}
