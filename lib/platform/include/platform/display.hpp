// What the process needs before threads open display connections side by side.
#pragma once

namespace platform {

// Makes display connections safe to open and close on several threads at once. The daemon
// calls it at start, before it serves anything; every display connection the platform opens
// calls it first as well, so none can be opened without it. False while no display can be
// reached; a later call tries again.
bool prepare_display_connections();

}  // namespace platform
