// The tables of firmware IDs that start out "unassigned" rather than 0.
#include <arch/apic.h>
#include <arch/smp.h>
#include <arch/topology.h>
#include <korvu/threads.h>
#include <korvu/types.h>

/* NR_CPUS copies of x, for the initialisers below. */
#define REP2(x) x, x
#define REP4(x) REP2(x), REP2(x)
#define REP8(x) REP4(x), REP4(x)
#define REP16(x) REP8(x), REP8(x)
#define REP32(x) REP16(x), REP16(x)
#define REP64(x) REP32(x), REP32(x)
#define REP128(x) REP64(x), REP64(x)
#define REP256(x) REP128(x), REP128(x)
#define REP512(x) REP256(x), REP256(x)
#define REP1024(x) REP512(x), REP512(x)
#define REP2048(x) REP1024(x), REP1024(x)
#define REP4096(x) REP2048(x), REP2048(x)
#define REP_NR_CPUS(x) REP4096(x), REP4096(x)
static_assert(NR_CPUS == 8192, "REP_NR_CPUS counts NR_CPUS copies");

extern "C" {
u32 cpuid_to_apicid[NR_CPUS] = {REP_NR_CPUS(BAD_APICID)};
u32 x86_cpu_to_apicid_early_map[NR_CPUS] = {REP_NR_CPUS(BAD_APICID)};
u32 x86_cpu_to_acpiid_early_map[NR_CPUS] = {REP_NR_CPUS(~0U)};
/* No node until NUMA set-up assigns one. */
int x86_cpu_to_node_map_early_map[NR_CPUS] = {REP_NR_CPUS(-1)};
}
