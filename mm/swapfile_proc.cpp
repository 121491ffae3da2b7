// /proc/swaps: one line per swap area, and a poll that reports areas
// switched on or off since the reader last looked.
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/poll.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/swap.h>
#include <uapi/korvu/poll.h>

namespace {

// Prints the table of swap areas through a seq_file iterator and tells pollers when it changes.
// swap_start takes swapon_mutex and swap_stop releases it, so the steps between run while no area
// can be enabled or torn down. The walks go through next_listed, which skips records that are free
// or have no swap_map yet. Opening stores the current proc_poll_event in the reader's seq_file,
// and swaps_poll compares the counter with that copy.
bool listed(const struct swap_info_struct *si) { return (si->flags & SWP_USED) && si->swap_map; }

/* The listed area at or after type, or none; the walk ends at the first
 * slot never filled. */
struct swap_info_struct *next_listed(unsigned int type)
{
	for (; type < MAX_SWAPFILES; type++) {
		struct swap_info_struct *si = smp_load_acquire(&swap_info[type]);
		if (!si)
			return nullptr;
		if (listed(si))
			return si;
	}
	return nullptr;
}

void *swap_start(struct seq_file *swap, loff_t *pos)
{
	mutex_lock(&swapon_mutex);
	loff_t l = *pos;
	// Position 0 is the header line and position n the nth listed area: with types 0 and 2 listed,
	// *pos == 2 counts l down to 0 at type 2.
	if (!l)
		return SEQ_START_TOKEN;
	for (struct swap_info_struct *si = next_listed(0); si; si = next_listed((unsigned int)si->type + 1))
		if (!--l)
			return si;
	return nullptr;
}

void *swap_next(struct seq_file *swap, void *v, loff_t *pos)
{
	unsigned int type = v == SEQ_START_TOKEN ? 0 : (unsigned int)static_cast<struct swap_info_struct *>(v)->type + 1;
	// The position moves on even past the last area, so a following read starts beyond the end.
	++*pos;
	return next_listed(type);
}

void swap_stop(struct seq_file *swap, void *v) { mutex_unlock(&swapon_mutex); }

int swap_show(struct seq_file *swap, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(swap, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
		return 0;
	}
	struct swap_info_struct *si = static_cast<struct swap_info_struct *>(v);
	struct file *file = si->swap_file;
	// Pages become KiB: with 4 KiB pages, 1024 pages print as 4096.
	const unsigned long bytes = (unsigned long)si->pages << (PAGE_SHIFT - 10);
	const unsigned long inuse = (unsigned long)READ_ONCE(si->inuse_pages) << (PAGE_SHIFT - 10);
	const int len = seq_file_path(swap, file, " \t\n\\");
	seq_printf(swap, "%*s%s\t%lu\t%s%lu\t%s%d\n", len < 40 ? 40 - len : 1, " ",
		   S_ISBLK(file_inode(file)->i_mode) ? "partition" : "file\t", bytes, bytes < 10000000 ? "\t" : "",
		   inuse, inuse < 10000000 ? "\t" : "", si->prio);
	return 0;
}

const struct seq_operations swaps_op = {
	.start = swap_start,
	.stop = swap_stop,
	.next = swap_next,
	.show = swap_show,
};

int swaps_open(struct inode *inode, struct file *file)
{
	int ret = seq_open(file, &swaps_op);
	if (ret)
		return ret;
	static_cast<struct seq_file *>(file->private_data)->poll_event = atomic_read(&proc_poll_event);
	return 0;
}

unsigned int swaps_poll(struct file *file, struct poll_table_struct *wait)
{
	struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
	// Queued before the counter is compared, so a change in between still wakes the reader.
	poll_wait(file, &proc_poll_wait, wait);
	if (seq->poll_event != atomic_read(&proc_poll_event)) {
		// Storing the new count makes each reader see a change once; plain readability is reported
		// regardless.
		seq->poll_event = atomic_read(&proc_poll_event);
		return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
	}
	return POLLIN | POLLRDNORM;
}

const struct proc_ops swaps_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = swaps_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = seq_release,
	.proc_poll = swaps_poll,
};

int procswaps_init(void)
{
	proc_create("swaps", 0, nullptr, &swaps_proc_ops);
	return 0;
}
device_initcall(procswaps_init);

} // namespace
