#pragma once
// For the core tests only: the internals of search and answer that the tests
// check on their own, kept out of the engine's public headers.

#include "core/answer/answer_internal.h"
#include "core/search/dense.h"
#include "core/search/pruned_ranking.h"
#include "core/search/search_internal.h"
