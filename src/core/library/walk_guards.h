#pragma once
// Guards of the folder walk that a scan makes: links that lead into the
// system's own trees are never followed, and tests can make the listing of a
// directory fail as the system would (tests run as root, where file modes
// alone never make a directory unreadable). Any thread.

#include <functional>
#include <string>

namespace tarnwick::core {

// Whether the symbolic link `path` leads (through any chain of links) into
// /proc, /sys or /dev: reading such a "file" would put the scanning process's
// environment, a device or kernel state into the index. A link that does not
// resolve is not such a link.
bool links_into_system_tree(const std::string& path);

// Whether a resolved, absolute path lies in /proc, /sys or /dev.
bool in_system_tree(const std::string& resolved);

// The error number the listing of `dir` should fail with (0: none). Always 0
// unless a test installed a fault.
int injected_listing_fault(const std::string& dir);

// For tests: `fault(dir)` gives the error number with which listing `dir`
// fails (0 for no failure); an empty function removes the fault.
void set_listing_fault(std::function<int(const std::string& dir)> fault);

}  // namespace tarnwick::core
