#include <cstring>
#include <iostream>

#include "base/Logger.h"

int main(int argc, char** argv) {
  const bool daemon = argc > 1 && (!std::strcmp(argv[1], "-d") || !std::strcmp(argv[1], "-daemon"));
  const bool test = argc > 1 && (!std::strcmp(argv[1], "-t") || !std::strcmp(argv[1], "-test"));
  if (daemon || test) {
    SKY_LOG(info) << "Skyrelay started";
  }
  return 0;
}
