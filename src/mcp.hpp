// The MCP server on standard input and output.
#pragma once

#include "rt/asio.hpp"

namespace mcp {

// Returns once standard input has ended and every call has been answered.
rt::awaitable<void> serve();

}  // namespace mcp
