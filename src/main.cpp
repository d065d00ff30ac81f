#include <string>
#include <vector>

#include "dispatch.hpp"
#include "rt/runtime.hpp"

int main(int argc, char** argv) {
  auto runtime = rt::start();
  std::vector<std::string> args(argv + 1, argv + argc);
  rt::block_on(*runtime, plovrane::dispatch(std::move(args)));
  runtime.reset();
  return 0;
}
