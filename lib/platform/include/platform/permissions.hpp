// The two permission checks a process makes before it captures or posts input. Neither ever
// prompts. On an X11 desktop: screen recording means the display named by DISPLAY can be
// opened and its pixels read; accessibility means the XTest extension is there to post
// events and an accessibility bus is named to read fields through. With no display both
// answer false.
#pragma once

namespace platform {

bool screen_capture_access();
bool accessibility_trusted();

}  // namespace platform
