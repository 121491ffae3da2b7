/* Trace events of the I/O cost controller (trace system "iocost").
 *
 * Until tracing: each event is an empty hook under its own name, never
 * enabled, so no cgroup path is ever formatted. The texts the events
 * print, after "[device:cgroup]" (or "[device]" for the device's own):
 *   iocost_iocg_activate, iocost_iocg_idle:
 *     "now=%llu:%llu vrate=%llu period=%llu->%llu vtime=%llu weight=%u/%u hweight=%llu/%llu"
 *   iocost_inuse_shortage, iocost_inuse_transfer, iocost_inuse_adjust:
 *     "now=%llu inuse=%u->%u hw_inuse=%llu->%llu"
 *   iocost_ioc_vrate_adj:
 *     "vrate=%llu->%llu busy=%d missed_ppm=%u:%u rq_wait_pct=%u lagging=%d shortages=%d"
 *   iocost_iocg_forgive_debt:
 *     "now=%llu:%llu usage=%u debt=%llu->%llu delay=%llu->%llu" */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct ioc;
struct ioc_gq;
struct ioc_now;

#define IOCOST_IOCG_STATE_EVENT(name)                                                                        \
	static __always_inline void trace_##name(struct ioc_gq *iocg, struct ioc_now *now, u64 last_period,  \
						 u64 cur_period, u64 vtime)                                   \
	{                                                                                                    \
	}
#define IOCOST_INUSE_UPDATE_EVENT(name)                                                                      \
	static __always_inline void trace_##name(struct ioc_gq *iocg, struct ioc_now *now, u32 old_inuse,    \
						 u32 new_inuse, u64 old_hw_inuse, u64 new_hw_inuse)           \
	{                                                                                                    \
	}

IOCOST_IOCG_STATE_EVENT(iocost_iocg_activate)
IOCOST_IOCG_STATE_EVENT(iocost_iocg_idle)
IOCOST_INUSE_UPDATE_EVENT(iocost_inuse_shortage)
IOCOST_INUSE_UPDATE_EVENT(iocost_inuse_transfer)
IOCOST_INUSE_UPDATE_EVENT(iocost_inuse_adjust)

static __always_inline void trace_iocost_ioc_vrate_adj(struct ioc *ioc, u64 new_vrate, u32 *missed_ppm,
						       u32 rq_wait_pct, int nr_lagging, int nr_shortages)
{
}

static __always_inline void trace_iocost_iocg_forgive_debt(struct ioc_gq *iocg, struct ioc_now *now, u32 usage_pct,
							   u64 old_debt, u64 new_debt, u64 old_delay, u64 new_delay)
{
}

#undef IOCOST_IOCG_STATE_EVENT
#undef IOCOST_INUSE_UPDATE_EVENT
