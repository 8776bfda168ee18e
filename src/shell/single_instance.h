#pragma once
// The window's per-user single-instance guard: an exclusive, non-blocking
// flock on app.lock in the support directory, held until the process ends.

namespace tarnwick::shell::single_instance {

// True when this process now holds the lock (or when taking it failed for a
// reason that is not an operating-system error); false when another process
// holds it or the operating system refused (directory, file or lock call).
bool acquire();

}  // namespace tarnwick::shell::single_instance
