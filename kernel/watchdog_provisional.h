/* Provisional: services the lockup detectors call that other pieces bring
 * (full tick suppression, sysctl registration). Each is declared under its
 * own name, reduced to what the detectors use; watchdog_provisional.cpp has
 * weak stand-ins, and the owners' headers and files replace both. */
#pragma once

#include <korvu/types.h>

struct ctl_table;

extern "C" {
/* Some CPUs run without the periodic tick. */
extern bool tick_nohz_full_running;
/* Makes table appear under /proc/sys/path. */
struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table, size_t table_size);
}
