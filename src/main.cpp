#include <malloc.h>

#include <string>
#include <vector>

#include "dispatch.hpp"
#include "rt/runtime.hpp"

namespace {

// Blocks from this size up (a session's pictures, the encoder's planes and tables) get mappings
// of their own, unmapped when freed. A fixed threshold, because glibc's sliding one rises to the
// largest block freed and then keeps every later one in its heaps, where sessions one after
// another pile them up.
constexpr int kOwnMappingFrom = 64 * 1024;  // bytes

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: mallopt is not safe against allocations running beside it.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  auto runtime = rt::start();
  std::vector<std::string> args(argv + 1, argv + argc);
  rt::block_on(*runtime, plovrane::dispatch(std::move(args)));
  runtime.reset();
  return 0;
}
