// What start-up makes for zid4 and its neighbours in a host test program,
// without the test tool's fixtures, so that a fuzz target shares it too.
#pragma once

#include <korvu/quota.h>

#include "memdisk.h"

#include "../zid4.h"

namespace mounted {

// The journal's caches, the quota records and format, and zid4's
// registration with all its caches, once per test program however many
// suites share it: each may be made only once.
inline bool zid4_caches()
{
	static const bool ok = image_fixture::journal_caches() && dquot_init() == 0 && quota_tree_init() == 0 &&
			       zid4_init_fs() == 0;
	return ok;
}

// The allocator's module caches, among the above.
inline bool mballoc_caches() { return zid4_caches(); }

} // namespace mounted
