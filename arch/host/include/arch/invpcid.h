/* Host build: translations are not cached; the invalidations are counted
 * so that tests can see which were made. */
#pragma once

extern "C" {
extern unsigned long host_invlpg_count, host_invpcid_count;
}

#define INVPCID_TYPE_INDIV_ADDR 0
#define INVPCID_TYPE_ALL_INCL_GLOBAL 2

static inline void native_invlpg(unsigned long addr) { host_invlpg_count++; }
static inline void invpcid_flush_one(unsigned long pcid, unsigned long addr) { host_invpcid_count++; }
static inline void invpcid_flush_all(void) { host_invpcid_count++; }
