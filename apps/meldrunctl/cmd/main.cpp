// meldrunctl: manage Quorvel from the Console.
#include "run.h"

int main(int argc, char** argv) {
  return meldrunctl::Main(argc, argv, {});
}
