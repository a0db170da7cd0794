// Where the process loads libraries from.
#pragma once

namespace quor::platform {

// Windows: libraries are loaded from the system folder only, never from the program's own
// folder or the current one (setup runs elevated from a downloads folder). Elsewhere nothing.
void restrictLibraryLoading();

}  // namespace quor::platform
