/* Swap areas: what other subsystems read of them. */
#pragma once

struct sysinfo;

extern "C" {
/* Total and free swap in pages. */
void si_swapinfo(struct sysinfo *val);
}
