/*
 * Decides whether a path lies in or links into /proc, /sys or /dev, and holds an optional test
 * hook that makes listing a directory fail with a chosen error number. The hook is a function
 * guarded by a mutex, paired with an atomic flag so that calls made without a hook never take the
 * lock.
 */
#include "core/library/walk_guards.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace tarnwick::core {
namespace {

std::mutex g_fault_mutex;
std::function<int(const std::string&)> g_fault;  // guarded by g_fault_mutex
std::atomic<bool> g_fault_set{false};

}  // namespace

bool in_system_tree(const std::string& resolved) {
  // The boundary test keeps "/procfs" out, while "/proc" and "/proc/1/environ" both match.
  for (const std::string_view tree : {"/proc", "/sys", "/dev"}) {
    if (resolved.starts_with(tree) &&
        (resolved.size() == tree.size() || resolved[tree.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool links_into_system_tree(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (resolved) return in_system_tree(resolved.get());
  // Some entries there do not resolve (a descriptor of a pipe): judged by the
  // link's own text then.
  char target[PATH_MAX];
  // readlink adds no terminator, so only its n bytes are used; a relative link text never begins
  // with one of the trees and so never matches.
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 && in_system_tree(std::string(target, static_cast<std::size_t>(n)));
}

int injected_listing_fault(const std::string& dir) {
  // The acquire load pairs with the release store in set_listing_fault; the fault runs under the
  // lock, so it cannot be replaced while in use.
  if (!g_fault_set.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(g_fault_mutex);
  return g_fault ? g_fault(dir) : 0;
}

void set_listing_fault(std::function<int(const std::string& dir)> fault) {
  std::lock_guard lock(g_fault_mutex);
  g_fault = std::move(fault);
  // The flag follows whether the stored function is non-empty, so an empty function turns the fast
  // path back on.
  g_fault_set.store(static_cast<bool>(g_fault), std::memory_order_release);
}

}  // namespace tarnwick::core
