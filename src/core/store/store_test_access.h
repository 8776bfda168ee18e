#pragma once
// For tests and benchmarks only: what they need of a Store beyond its
// contract, to probe or tune the library file with their own SQL. Product
// code never includes this.

#include "core/store/store.h"

struct sqlite3;

namespace tarnwick::core {

class StoreTestAccess {
 public:
  // The calling thread's SQLite handle of `store`, opened on first use and
  // owned by the store (valid until that thread closes it or the store goes).
  // Throws Error("DatabaseError") when it cannot be opened.
  static sqlite3* connection(Store& store);
};

}  // namespace tarnwick::core
