/* The ring's entry in /proc/PID/fdinfo: the ring indices, the entries
 * waiting in both rings, the registered files and buffers, the armed
 * polls and the overflow list. Values are read without locks and may be
 * inconsistent while the ring runs; the parts that need uring_lock are
 * printed only when it can be had without sleeping. */
#include <korvu/dcache.h>
#include <korvu/fs_file.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/task_work.h>

#include "io_uring.h"

// Prints a ring as text, from the shared indices to the entries they cover and then the kernel's
// own tables. Heads and tails are sampled once, so the loops work on fixed ranges while the ring
// moves on. One trylock of uring_lock decides how much follows: without it the thread values stay
// at their defaults and the file, buffer and second poll table lines are left out. The poll helper
// takes a bucket's lock only for the table that uring_lock does not cover. The overflow list comes
// last, under completion_lock.
static void io_fdinfo_poll_bucket(struct seq_file *m, struct io_hash_bucket *hb, bool lock)
{
	struct io_kiocb *req;

	if (lock)
		spin_lock(&hb->lock);
	hlist_for_each_entry(req, &hb->list, hash_node)
		seq_printf(m, "  op=%d, task_works=%d\n", req->opcode, task_work_pending(req->task) ? 1 : 0);
	if (lock)
		spin_unlock(&hb->lock);
}

extern "C" void io_uring_show_fdinfo(struct seq_file *m, struct file *file)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)file->private_data;
	struct io_rings *r = ctx->rings;
	// The masks need ring sizes that are powers of two: with 8 entries the mask is 7, and position
	// 13 falls in slot 5.
	unsigned int sq_mask = ctx->sq_entries - 1, cq_mask = ctx->cq_entries - 1;
	unsigned int sq_head = READ_ONCE(r->sq.head), sq_tail = READ_ONCE(r->sq.tail);
	unsigned int cq_head = READ_ONCE(r->cq.head), cq_tail = READ_ONCE(r->cq.tail);
	// A wide entry fills two array elements, so its slot number is doubled: slot 3 of an SQE128
	// ring starts at element 6.
	unsigned int sq_shift = (ctx->flags & IORING_SETUPF_SQE128) ? 1 : 0;
	unsigned int cq_shift = io_cqe32(ctx) ? 1 : 0;
	unsigned int sq_entries, cq_entries;
	struct io_overflow_cqe *ocqe;
	bool has_lock;

	seq_printf(m, "SqMask:\t0x%x\n", sq_mask);
	seq_printf(m, "SqHead:\t%u\n", sq_head);
	seq_printf(m, "SqTail:\t%u\n", sq_tail);
	seq_printf(m, "CachedSqHead:\t%u\n", ctx->cached_sq_head);
	seq_printf(m, "CqMask:\t0x%x\n", cq_mask);
	seq_printf(m, "CqHead:\t%u\n", cq_head);
	seq_printf(m, "CqTail:\t%u\n", cq_tail);
	seq_printf(m, "CachedCqTail:\t%u\n", ctx->cached_cq_tail);

	// The unsigned difference stays right when the counters wrap: head 4294967294 and tail 2 give
	// 4.
	seq_printf(m, "SQEs:\t%u\n", sq_tail - sq_head);
	// User space owns the tail and may store any value, so the walk is capped at the ring size
	// while the line above shows the raw difference.
	sq_entries = sq_tail - sq_head < ctx->sq_entries ? sq_tail - sq_head : ctx->sq_entries;
	for (unsigned int i = 0; !(ctx->flags & IORING_SETUPF_NO_SQ_ARRAY) && i < sq_entries; i++) {
		unsigned int sq_idx = READ_ONCE(ctx->sq_array[(sq_head + i) & sq_mask]);
		struct io_uring_sqe *sqe;

		// The index comes from memory the program can write. One past the mask names no SQE and is
		// skipped, so fewer lines than the count may appear.
		if (sq_idx > sq_mask)
			continue;
		sqe = &ctx->sq_sqes[sq_idx << sq_shift];
		seq_printf(m,
			   "%5u: opcode:%s, fd:%d, flags:%x, off:%llu, addr:0x%llx, rw_flags:0x%x, buf_index:%d "
			   "user_data:%llu",
			   sq_idx, io_uring_get_opcode(sqe->opcode), sqe->fd, sqe->flags, (unsigned long long)sqe->off,
			   (unsigned long long)sqe->addr, sqe->rw_flags, sqe->buf_index,
			   (unsigned long long)sqe->user_data);
		if (sq_shift) {
			u64 *sqeb = (u64 *)(void *)(sqe + 1);

			for (int j = 0; j < 8; j++)
				seq_printf(m, ", e%d:0x%llx", j, (unsigned long long)sqeb[j]);
		}
		seq_printf(m, "\n");
	}

	seq_printf(m, "CQEs:\t%u\n", cq_tail - cq_head);
	cq_entries = cq_tail - cq_head < ctx->cq_entries ? cq_tail - cq_head : ctx->cq_entries;
	for (unsigned int i = 0; i < cq_entries; i++) {
		// Wraps the position into the ring: with 8 slots, head 6 and 4 entries, the slots are 6,
		// 7, 0 and 1.
		unsigned int entry = (i + cq_head) & cq_mask;
		struct io_uring_cqe *cqe = &r->cqes[entry << cq_shift];

		seq_printf(m, "%5u: user_data:%llu, res:%d, flag:%x", entry, (unsigned long long)cqe->user_data,
			   cqe->res, cqe->flags);
		if (cq_shift)
			seq_printf(m, ", extra1:%llu, extra2:%llu\n", (unsigned long long)cqe->big_cqe[0],
				   (unsigned long long)cqe->big_cqe[1]);
		seq_printf(m, "\n");
	}

	/* Never sleep on the ring lock here. */
	has_lock = mutex_trylock(&ctx->uring_lock);

	{
		// These defaults are printed when there is no polling thread and also when uring_lock was
		// busy, so -1 does not prove that the thread is absent.
		int sq_pid = -1, sq_cpu = -1;
		u64 sq_total_time = 0, sq_work_time = 0;

		if (has_lock && (ctx->flags & IORING_SETUPF_SQPOLL) && ctx->sq_data) {
			struct io_sq_data *sq = ctx->sq_data;
			struct task_struct *tsk;

			/* The thread may be ending: its structure is kept by the
			 * reference taken under RCU. */
			rcu_read_lock();
			tsk = READ_ONCE(sq->thread);
			if (tsk) {
				get_task_struct(tsk);
				rcu_read_unlock();
				sq_total_time = io_sq_cpu_usec(tsk);
				put_task_struct(tsk);
				sq_pid = sq->task_pid;
				sq_cpu = sq->sq_cpu;
				sq_work_time = sq->work_time;
			} else {
				rcu_read_unlock();
			}
		}
		seq_printf(m, "SqThread:\t%d\n", sq_pid);
		seq_printf(m, "SqThreadCpu:\t%d\n", sq_cpu);
		seq_printf(m, "SqTotalTime:\t%llu\n", (unsigned long long)sq_total_time);
		seq_printf(m, "SqWorkTime:\t%llu\n", (unsigned long long)sq_work_time);
	}

	// The count is printed with or without the lock. A nonzero count with no lines below it means
	// that the lock was busy.
	seq_printf(m, "UserFiles:\t%u\n", ctx->nr_user_files);
	for (unsigned int i = 0; has_lock && i < ctx->nr_user_files; i++) {
		struct file *f = io_slot_file(&ctx->file_table.files[i]);

		if (f)
			seq_printf(m, "%5u: %s\n", i, (const char *)f->f_path.dentry->d_iname);
		else
			seq_printf(m, "%5u: <none>\n", i);
	}
	seq_printf(m, "UserBufs:\t%u\n", ctx->nr_user_bufs);
	for (unsigned int i = 0; has_lock && i < ctx->nr_user_bufs; i++) {
		struct io_mapped_ubuf *buf = ctx->user_bufs[i];

		if (buf)
			seq_printf(m, "%5u: 0x%llx/%u\n", i, (unsigned long long)buf->ubuf, buf->len);
		else
			seq_printf(m, "%5u: 0x0/0\n", i);
	}

	seq_puts(m, "PollList:\n");
	// Both tables are walked with the bucket count of cancel_table, so they must be equally large;
	// 4 hash bits make 16 buckets.
	for (unsigned int i = 0; i < (1u << ctx->cancel_table.hash_bits); i++) {
		io_fdinfo_poll_bucket(m, &ctx->cancel_table.hbs[i], true);
		if (has_lock)
			io_fdinfo_poll_bucket(m, &ctx->cancel_table_locked.hbs[i], false);
	}
	// Dropped before completion_lock is taken. The overflow list depends on that lock alone, so it
	// is shown even when the trylock failed.
	if (has_lock)
		mutex_unlock(&ctx->uring_lock);

	seq_puts(m, "CqOverflowList:\n");
	spin_lock(&ctx->completion_lock);
	list_for_each_entry(ocqe, &ctx->cq_overflow_list, list)
	{
		struct io_uring_cqe *cqe = &ocqe->cqe;

		seq_printf(m, "  user_data=%llu, res=%d, flags=%x\n", (unsigned long long)cqe->user_data, cqe->res,
			   cqe->flags);
	}
	spin_unlock(&ctx->completion_lock);
	seq_puts(m, "NAPI:\tdisabled\n");
}
