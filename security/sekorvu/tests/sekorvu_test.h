/* Host tests of the type-enforcement policy engine: the object caches made
 * once per program, and the bits of a bitmap. */
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "../ss/policydb.h"
#include "te_image.h"

void sekorvu_test_caches();

/* The set bits of a bitmap, in the walk's order. */
std::set<uint32_t> bits_of(const struct ebitmap *e);
