// Write-level and page-fault-level freeze protection of a superblock.
//
// Provisional: stands in for the freezing code until it is built. Writers
// take the shared side of the first freeze level's semaphore, as the
// freezer will expect; nothing freezes yet.
#include <korvu/compiler.h>
#include <korvu/fs.h>
#include <korvu/percpu-rwsem.h>

extern "C" {

__weak void sb_start_write(struct super_block *sb)
{
	percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
}

/* Pairs with sb_end_write like sb_start_write: a trylock that took
 * nothing would let the end release a hold never taken. */
__weak bool sb_start_write_trylock(struct super_block *sb)
{
	return percpu_down_read_trylock(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
}

__weak void sb_end_write(struct super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]); }

/* Page faults that dirty pages hold the page-fault level the same way. */
__weak void sb_start_pagefault(struct super_block *sb)
{
	percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]);
}

__weak void sb_end_pagefault(struct super_block *sb)
{
	percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]);
}

} // extern "C"
