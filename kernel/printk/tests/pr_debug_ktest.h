/* What the two debug-message test files share. */
#pragma once

#include <korvu/types.h>

int pr_debug_ktest_count(u64 seq, const char *text, int *level);
