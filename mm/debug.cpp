// Names of the memory-management flag words.
//
// Provisional: the page-flag and VMA-flag tables are empty until the page
// allocator and address spaces define those flags (their bits then print as
// a hex remainder); the allocation-flag names follow gfp_types.h, composite
// names first so that they win over their parts.
#include <korvu/gfp_types.h>
#include <korvu/mmdebug.h>

#define FLAG_NAME(f) {(unsigned long)(f), #f}

extern "C" {

const struct trace_print_flags pageflag_names[] = {
	{0, nullptr},
};

const struct trace_print_flags vmaflag_names[] = {
	{0, nullptr},
};

const struct trace_print_flags gfpflag_names[] = {
	FLAG_NAME(GFP_HIGHUSER_MOVABLE),
	FLAG_NAME(GFP_HIGHUSER),
	FLAG_NAME(GFP_USER),
	FLAG_NAME(GFP_KERNEL_ACCOUNT),
	FLAG_NAME(GFP_KERNEL),
	FLAG_NAME(GFP_NOFS),
	FLAG_NAME(GFP_ATOMIC),
	FLAG_NAME(GFP_NOIO),
	FLAG_NAME(GFP_NOWAIT),
	FLAG_NAME(GFP_DMA),
	FLAG_NAME(__GFP_HIGHMEM),
	FLAG_NAME(GFP_DMA32),
	FLAG_NAME(__GFP_HIGH),
	FLAG_NAME(__GFP_IO),
	FLAG_NAME(__GFP_FS),
	FLAG_NAME(__GFP_NOWARN),
	FLAG_NAME(__GFP_RETRY_MAYFAIL),
	FLAG_NAME(__GFP_NOFAIL),
	FLAG_NAME(__GFP_NORETRY),
	FLAG_NAME(__GFP_COMP),
	FLAG_NAME(__GFP_ZERO),
	FLAG_NAME(__GFP_NOMEMALLOC),
	FLAG_NAME(__GFP_MEMALLOC),
	FLAG_NAME(__GFP_HARDWALL),
	FLAG_NAME(__GFP_THISNODE),
	FLAG_NAME(__GFP_RECLAIMABLE),
	FLAG_NAME(__GFP_MOVABLE),
	FLAG_NAME(__GFP_ACCOUNT),
	FLAG_NAME(__GFP_WRITE),
	FLAG_NAME(__GFP_RECLAIM),
	FLAG_NAME(__GFP_DIRECT_RECLAIM),
	FLAG_NAME(__GFP_KSWAPD_RECLAIM),
	FLAG_NAME(__GFP_ZEROTAGS),
	FLAG_NAME(__GFP_NO_OBJ_EXT),
	{0, nullptr},
};

} // extern "C"
