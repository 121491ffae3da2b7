// The kernel's own address space. Kernel threads run on it (or lazily on
// the last user address space they borrowed); its page-table lock guards
// the kernel's intermediate table entries, and its root is init_top_pgt.
#include <arch/pgtable.h>
#include <korvu/maple_tree.h>
#include <korvu/mm.h>

extern "C" {

struct mm_struct init_mm = {
	.mm_count = ATOMIC_INIT(1),
	.mm_mt = MTREE_INIT(init_mm.mm_mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU | MT_FLAGS_LOCK_EXTERN),
	.pgd = init_top_pgt,
	.mm_users = ATOMIC_INIT(2),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	.mmap_lock = __RWSEM_INITIALIZER(init_mm.mmap_lock),
	.mmlist = LIST_HEAD_INIT(init_mm.mmlist),
	.mm_lock_seq = SEQCNT_ZERO(init_mm.mm_lock_seq),
	.write_protect_seq = SEQCNT_ZERO(init_mm.write_protect_seq),
	.arg_lock = __SPIN_LOCK_UNLOCKED(init_mm.arg_lock),
	.context = {
		.ctx_id = 1,
		.ldt_usr_sem = __RWSEM_INITIALIZER(init_mm.context.ldt_usr_sem),
		.lock = __MUTEX_INITIALIZER(init_mm.context.lock),
	},
};
static_assert((MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU | MT_FLAGS_LOCK_EXTERN) == 0x303);

void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk)
{
	init_mm.start_code = (unsigned long)start_code;
	init_mm.end_code = (unsigned long)end_code;
	init_mm.end_data = (unsigned long)end_data;
	init_mm.brk = (unsigned long)brk;
}

/* Until the per-CPU commit counter: the commit charge the overcommit
 * checks count against is a plain atomic that starts at 0; nothing to set
 * up. */
void mmap_init(void) {}

} // extern "C"
