// Kernel message dumpers.
//
// Registration changes the list under a spinlock; a dump walks it under RCU,
// so that it can run in panic context while another processor holds the
// lock. A dumper pulls the text out of the log itself with its own
// iterator, which takes no lock and skips records the ring overwrote
// meanwhile.
#define pr_fmt(fmt) "printk: " fmt

#include <korvu/errno.h>
#include <korvu/kmsg_dump.h>
#include <korvu/poison.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock.h>

#include "internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."
#include <korvu/moduleparam.h>

static LIST_HEAD(dump_list);
static DEFINE_SPINLOCK(dump_list_lock);

/* Dump for every reason, not only panics and oopses. */
static bool always_kmsg_dump;
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

extern "C" {

const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason)
{
	switch (reason) {
	case KMSG_DUMP_PANIC:
		return "Panic";
	case KMSG_DUMP_OOPS:
		return "Oops";
	case KMSG_DUMP_EMERG:
		return "Emergency";
	case KMSG_DUMP_SHUTDOWN:
		return "Shutdown";
	default:
		return "Unknown";
	}
}

int kmsg_dump_register(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	int err = -EBUSY;

	if (!dumper->dump)
		return -EINVAL;

	spin_lock_irqsave(&dump_list_lock, flags);
	if (!dumper->registered) {
		dumper->registered = true;
		list_add_tail_rcu(&dumper->list, &dump_list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	return err;
}

int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	int err = -EINVAL;

	spin_lock_irqsave(&dump_list_lock, flags);
	if (dumper->registered) {
		dumper->registered = false;
		list_del_rcu(&dumper->list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	/* No dump may still be running it when the caller frees it. */
	synchronize_rcu();
	return err;
}

void kmsg_dump_desc(enum kmsg_dump_reason reason, const char *desc)
{
	struct kmsg_dump_detail detail = {.reason = reason, .description = desc};
	struct kmsg_dumper *dumper;

	rcu_read_lock();
	list_for_each_entry_rcu(dumper, &dump_list, list) {
		enum kmsg_dump_reason max_reason = dumper->max_reason;

		if (max_reason == KMSG_DUMP_UNDEF)
			max_reason = always_kmsg_dump ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
		if (reason > max_reason)
			continue;
		dumper->dump(dumper, &detail);
	}
	rcu_read_unlock();
}

void kmsg_dump_rewind(struct kmsg_dump_iter *iter)
{
	iter->cur_seq = latched_seq_read_nolock(&clear_seq);
	iter->next_seq = prb_next_seq(prb);
}

bool kmsg_dump_get_line(struct kmsg_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len)
{
	u64 min_seq = latched_seq_read_nolock(&clear_seq);
	struct printk_info info;
	unsigned int line_count;
	struct printk_record r;
	size_t l = 0;
	bool ret = false;

	if (iter->cur_seq < min_seq)
		iter->cur_seq = min_seq;

	prb_rec_init_rd(&r, &info, line, (unsigned int)size);

	if (line) {
		if (!prb_read_valid(prb, iter->cur_seq, &r))
			goto out;
		l = record_print_text(&r, syslog, printk_time);
	} else {
		/* Only the size, from the metadata. */
		if (!prb_read_valid_info(prb, iter->cur_seq, &info, &line_count))
			goto out;
		l = get_record_print_text_size(&info, line_count, syslog, printk_time);
	}

	iter->cur_seq = info.seq + 1;
	ret = true;
out:
	if (len)
		*len = l;
	return ret;
}

bool kmsg_dump_get_buffer(struct kmsg_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len_out)
{
	u64 min_seq = latched_seq_read_nolock(&clear_seq);
	bool time = printk_time;
	struct printk_info info;
	struct printk_record r;
	u64 seq, next_seq;
	size_t len = 0;
	bool ret = false;

	if (!buf || !size)
		goto out;

	if (iter->cur_seq < min_seq)
		iter->cur_seq = min_seq;
	if (prb_read_valid_info(prb, iter->cur_seq, &info, nullptr) && info.seq != iter->cur_seq)
		iter->cur_seq = info.seq; /* records were lost */

	/* Nothing left below the upper bound. */
	if (iter->cur_seq >= iter->next_seq)
		goto out;

	/* The layout never writes more than size - 1 bytes. */
	seq = find_first_fitting_seq(iter->cur_seq, iter->next_seq, size - 1, syslog, time);
	next_seq = seq;

	prb_rec_init_rd(&r, &info, buf, (unsigned int)size);
	for (; prb_read_valid(prb, seq, &r); seq = info.seq + 1) {
		if (info.seq >= iter->next_seq)
			break;
		len += record_print_text(&r, syslog, time);
		prb_rec_init_rd(&r, &info, buf + len, (unsigned int)(size - len));
	}

	/* The next call returns the records before this block. */
	iter->next_seq = next_seq;
	ret = true;
out:
	if (len_out)
		*len_out = len;
	return ret;
}

} // extern "C"
