/* Provisional: a service the lockup detectors call that another piece
 * brings (sysctl registration). It is declared under its own name,
 * reduced to what the detectors use; watchdog_provisional.cpp has a weak
 * stand-in, and the owner's header and file replace both. */
#pragma once

#include <korvu/types.h>

struct ctl_table;

extern "C" {
/* Makes table appear under /proc/sys/path. */
struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table, size_t table_size);
}
