// Registered resources: the fixed file table, the registered buffers with
// their pinned pages, and the resource nodes that hold back the release
// of a replaced file or buffer until every request submitted before the
// change has finished, posting the item's tag as a CQE when it goes.
//
// Everything here runs under the ring's uring_lock, including the node
// reference counts (requests drop theirs when they are freed, which is
// always under the lock).
#include <korvu/bitmap.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/find.h>
#include <korvu/fs_file.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/nospec.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/user.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/uio.h>

#include "io_uring.h"

// A request that uses a fixed file pins the ring's current node, ctx->rsrc_node. Replacing or
// removing an item stores it in that node, queues the node on rsrc_ref_list and makes a fresh node
// current; the list is drained from its front as counts reach zero. Unregistering a whole table
// hides it by zeroing its count, queues an empty node and waits for the list to drain. Files and
// buffers share this scheme, each with an io_rsrc_data that keeps one tag per slot. File slots
// also have a bitmap for automatic allocation, and buffer records are counted so that rings can
// share them.
constexpr unsigned int IORING_MAX_FIXED_FILES = 1u << 20;
constexpr unsigned int IORING_MAX_REG_BUFFERS = 1u << 14;
// This is 1 GiB, which also fits the unsigned int that holds a mapped buffer's length.
constexpr unsigned long IO_MAX_BUF_LEN = 1ul << 30;
// Matches neither resource type, so io_rsrc_put_work would warn if a node of this type reached it.
constexpr u16 IO_RSRC_EMPTY_TYPE = 0xffff;

/* The empty slot of a buffer table. */
static struct io_mapped_ubuf dummy_ubuf;

static void io_buffer_unmap(struct io_ring_ctx *ctx, struct io_mapped_ubuf **slot);

/* ---- resource nodes ---- */

/* Nodes come from and go back to the ring's cache; both run under
 * uring_lock, or with the ring owned alone at its set-up and end. */
extern "C" struct io_rsrc_node *io_rsrc_node_alloc(struct io_ring_ctx *ctx)
{
	struct io_rsrc_node *node = (struct io_rsrc_node *)io_alloc_cache_get(&ctx->rsrc_node_cache);

	// A cached node still carries the fields of its last use, while one from kzalloc is already
	// zero.
	if (node)
		memset(node, 0, sizeof(*node));
	else
		node = (struct io_rsrc_node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node)
		return nullptr;
	node->ctx = ctx;
	// This first reference stands for being the current node. It is dropped when the node is
	// retired, so a current node cannot reach zero through its requests alone.
	node->refs = 1;
	INIT_LIST_HEAD(&node->node);
	return node;
}

// The cache turns the node down when it is full, and then the memory is freed.
extern "C" void io_rsrc_node_destroy(struct io_ring_ctx *ctx, struct io_rsrc_node *node)
{
	if (!io_alloc_cache_put(&ctx->rsrc_node_cache, node))
		kfree(node);
}

static void io_rsrc_put_work(struct io_rsrc_node *node)
{
	struct io_ring_ctx *ctx = node->ctx;

	// A zero tag means that no completion is wanted. Otherwise the tag becomes the user_data of a
	// CQE whose result and flags are zero.
	if (node->tag)
		io_post_aux_cqe(ctx, node->tag, 0, 0);
	switch (node->type) {
	case IORING_RSRC_FILE:
		fput((struct file *)node->item);
		break;
	case IORING_RSRC_BUFFER: {
		struct io_mapped_ubuf *imu = (struct io_mapped_ubuf *)node->item;

		// io_buffer_unmap clears the slot it is given, so a local copy stands in for one.
		io_buffer_unmap(ctx, &imu);
		break;
	}
	default:
		WARN_ON_ONCE(1);
	}
}

/* Releases retired nodes strictly in retirement order, up to the first
 * one still in use. */
extern "C" void io_rsrc_node_ref_zero(struct io_rsrc_node *node)
{
	// Taken first, because the loop reuses node as its cursor and may free the node passed in.
	struct io_ring_ctx *ctx = node->ctx;

	while (!list_empty(&ctx->rsrc_ref_list)) {
		node = list_first_entry(&ctx->rsrc_ref_list, struct io_rsrc_node, node);
		// Order matters because a request pins only one node, the one current when it took its
		// first resource. Say it holds node A and uses file X; slot Y is replaced, which retires
		// A, and then X is replaced, which retires B. B may have no references at all, yet X must
		// wait until A is gone. When A reaches zero the loop releases both.
		if (node->refs)
			break;
		list_del(&node->node);
		if (!node->empty)
			io_rsrc_put_work(node);
		io_rsrc_node_destroy(ctx, node);
	}
	// Waiters need the whole list empty, so waking them after each node would only send them back
	// to sleep.
	if (list_empty(&ctx->rsrc_ref_list) && ctx->rsrc_quiesce)
		wake_up_all(&ctx->rsrc_quiesce_wq);
}

static inline void io_put_node(struct io_rsrc_node *node)
{
	if (!--node->refs)
		io_rsrc_node_ref_zero(node);
}

/* Retires the item leaving slot idx of a table: the current node keeps
 * it until the requests that may use it are gone. */
static int io_queue_rsrc_removal(struct io_rsrc_data *data, unsigned int idx, void *rsrc)
{
	struct io_ring_ctx *ctx = data->ctx;
	struct io_rsrc_node *node = ctx->rsrc_node;
	// Allocated before anything changes, so that on -ENOMEM the slot still owns its item and the
	// current node is untouched.
	struct io_rsrc_node *backup = io_rsrc_node_alloc(ctx);

	if (!backup)
		return -ENOMEM;
	node->item = rsrc;
	node->type = data->rsrc_type;
	// The tag leaves with the item, and the slot's copy is cleared so that the next occupant does
	// not inherit it.
	node->tag = data->tags ? data->tags[idx] : 0;
	if (data->tags)
		data->tags[idx] = 0;
	// The node must be on the list, and its successor in place, before the put. If no request
	// holds the node, the put drops it to zero at once, and the drain loop releases the item and
	// frees the node before returning.
	list_add_tail(&node->node, &ctx->rsrc_ref_list);
	ctx->rsrc_node = backup;
	io_put_node(node);
	return 0;
}

/* Waits until no request can still use the table's old items. Caller
 * holds uring_lock, which is released while sleeping. */
static int io_rsrc_ref_quiesce(struct io_rsrc_data *data, struct io_ring_ctx *ctx)
{
	struct io_rsrc_node *backup;
	DEFINE_WAIT(we);
	int ret = 0;

	// The lock is dropped during the wait, so a second caller can get here for the same table; it
	// is turned away.
	if (data->quiesce)
		return -ENXIO;
	backup = io_rsrc_node_alloc(ctx);
	if (!backup)
		return -ENOMEM;
	// The current node is retired without an item, as a marker behind the requests submitted so
	// far. Those that come later pin the backup, which is not on the list.
	ctx->rsrc_node->empty = true;
	ctx->rsrc_node->type = IO_RSRC_EMPTY_TYPE;
	list_add_tail(&ctx->rsrc_node->node, &ctx->rsrc_ref_list);
	{
		struct io_rsrc_node *old = ctx->rsrc_node;

		ctx->rsrc_node = backup;
		io_put_node(old);
	}
	// Without older requests in flight the put has already drained the list, and the lock need not
	// be dropped.
	if (list_empty(&ctx->rsrc_ref_list))
		return 0;
	if (ctx->flags & IORING_SETUPF_LOCAL_TASKRUN) {
		atomic_set(&ctx->cq_wait_nr, 1);
		smp_mb();
	}
	ctx->rsrc_quiesce++;
	data->quiesce = true;
	do {
		// The task queues itself before giving up the lock, so a wake-up between the unlock and
		// schedule() makes it runnable again and is not lost.
		prepare_to_wait(&ctx->rsrc_quiesce_wq, &we, TASK_INTERRUPTIBLE);
		mutex_unlock(&ctx->uring_lock);
		// The requests being waited for may need this task's own task work to finish, so that runs
		// before sleeping. A negative result ends the wait.
		ret = io_run_task_work_sig(ctx);
		if (ret < 0) {
			finish_wait(&ctx->rsrc_quiesce_wq, &we);
			mutex_lock(&ctx->uring_lock);
			// The last node may have gone before the lock was retaken; the wait has then succeeded
			// and the interruption is not reported.
			if (list_empty(&ctx->rsrc_ref_list))
				ret = 0;
			break;
		}
		schedule();
		mutex_lock(&ctx->uring_lock);
		ret = 0;
	} while (!list_empty(&ctx->rsrc_ref_list));
	finish_wait(&ctx->rsrc_quiesce_wq, &we);
	data->quiesce = false;
	ctx->rsrc_quiesce--;
	if (ctx->flags & IORING_SETUPF_LOCAL_TASKRUN) {
		atomic_set(&ctx->cq_wait_nr, 0);
		smp_mb();
	}
	// After a failure the empty node stays queued and is freed when its turn comes; the table
	// itself is unchanged.
	return ret;
}

static void io_rsrc_data_free(struct io_rsrc_data *data)
{
	if (!data)
		return;
	kvfree(data->tags);
	kfree(data);
}

// Without utags all tags are zero. *pdata is written only on success, so after an error the caller
// has nothing to free.
static int io_rsrc_data_alloc(struct io_ring_ctx *ctx, u16 type, u64 __user *utags, unsigned int nr,
			      struct io_rsrc_data **pdata)
{
	struct io_rsrc_data *data = (struct io_rsrc_data *)kzalloc(sizeof(*data), GFP_KERNEL);

	if (!data)
		return -ENOMEM;
	// The largest file table needs 2^20 tags of 8 bytes, or 8 MiB, which is why an allocator that
	// can fall back to vmalloc is used.
	data->tags = (u64 *)kvcalloc(nr, sizeof(u64), GFP_KERNEL_ACCOUNT);
	if (!data->tags) {
		kfree(data);
		return -ENOMEM;
	}
	data->nr = nr;
	data->ctx = ctx;
	data->rsrc_type = type;
	if (utags && copy_from_user(data->tags, utags, (size_t)nr * sizeof(u64))) {
		io_rsrc_data_free(data);
		return -EFAULT;
	}
	*pdata = data;
	return 0;
}

/* ---- the fixed file table ---- */


static inline void io_fixed_file_set(struct io_fixed_file *slot, struct file *file)
{
	// Pointer and flags share one word: a struct file is aligned, which leaves the low two bits
	// free. The shift brings the request flags down to those bits, and io_file_get_fixed masks
	// them with 3 and shifts them up again.
	slot->file_ptr = (unsigned long)file | (unsigned long)(io_file_get_flags(file) >> REQ_F_SUPPORT_NOWAIT_BIT);
}

static bool io_alloc_file_tables(struct io_file_table *table, unsigned int nr_files)
{
	table->files = (struct io_fixed_file *)kvcalloc(nr_files, sizeof(table->files[0]), GFP_KERNEL_ACCOUNT);
	if (!table->files)
		return false;
	table->bitmap = bitmap_zalloc(nr_files, GFP_KERNEL_ACCOUNT);
	if (!table->bitmap) {
		kvfree(table->files);
		// Nulled so that nothing later takes the freed array for a live table.
		table->files = nullptr;
		return false;
	}
	return true;
}

static void io_free_file_tables(struct io_file_table *table)
{
	kvfree(table->files);
	bitmap_free(table->bitmap);
	table->files = nullptr;
	table->bitmap = nullptr;
}

static inline void io_file_bitmap_set(struct io_file_table *table, unsigned int bit)
{
	WARN_ON_ONCE(test_bit(bit, table->bitmap));
	__set_bit(bit, table->bitmap);
	// May now equal the table size or lie outside the allocation range; io_file_bitmap_get
	// corrects that before it searches.
	table->alloc_hint = bit + 1;
}

static inline void io_file_bitmap_clear(struct io_file_table *table, unsigned int bit)
{
	WARN_ON_ONCE(!test_bit(bit, table->bitmap));
	__clear_bit(bit, table->bitmap);
	// The slot just freed is where the next automatic search begins, if it lies in the allocation
	// range.
	table->alloc_hint = bit;
}

// Puts the files directly, without nodes, so no request may be using the table any more: callers
// quiesce first, or are undoing a registration that failed under the lock. Tags still in the table
// are freed without being posted.
extern "C" void __io_sqe_files_unregister(struct io_ring_ctx *ctx)
{
	for (unsigned int i = 0; i < ctx->nr_user_files; i++) {
		struct file *file = io_slot_file(&ctx->file_table.files[i]);

		if (!file)
			continue;
		io_file_bitmap_clear(&ctx->file_table, i);
		fput(file);
	}
	io_free_file_tables(&ctx->file_table);
	ctx->file_alloc_start = ctx->file_alloc_end = 0;
	ctx->file_table.alloc_hint = 0;
	io_rsrc_data_free(ctx->file_data);
	ctx->file_data = nullptr;
	ctx->nr_user_files = 0;
}

extern "C" int io_sqe_files_unregister(struct io_ring_ctx *ctx)
{
	unsigned int nr = ctx->nr_user_files;
	int ret;

	if (!ctx->file_data)
		return -ENXIO;
	/* Requests submitted while the lock is dropped must not see it. */
	ctx->nr_user_files = 0;
	ret = io_rsrc_ref_quiesce(ctx->file_data, ctx);
	// Restored on either outcome: the teardown walks this many slots, and after a failed wait the
	// table goes back into use.
	ctx->nr_user_files = nr;
	if (!ret)
		__io_sqe_files_unregister(ctx);
	return ret;
}

extern "C" int io_sqe_files_register(struct io_ring_ctx *ctx, void __user *arg, unsigned int nr_args,
				     u64 __user *tags)
{
	s32 __user *fds = (s32 __user *)arg;
	int ret;

	if (ctx->file_data)
		return -EBUSY;
	if (!nr_args)
		return -EINVAL;
	// The size of the table counts, not the files in it: 2000 slots under a descriptor limit of
	// 1024 give -EMFILE even if most are empty.
	if (nr_args > IORING_MAX_FIXED_FILES || nr_args > rlimit(RLIMIT_NOFILE))
		return -EMFILE;
	ret = io_rsrc_data_alloc(ctx, IORING_RSRC_FILE, tags, nr_args, &ctx->file_data);
	if (ret)
		return ret;
	if (!io_alloc_file_tables(&ctx->file_table, nr_args)) {
		io_rsrc_data_free(ctx->file_data);
		ctx->file_data = nullptr;
		return -ENOMEM;
	}
	// nr_user_files advances with i, over empty slots too, so that a failure at slot 3 leaves it
	// at 3 and the cleanup covers slots 0 to 2.
	for (unsigned int i = 0; i < nr_args; i++, ctx->nr_user_files++) {
		struct file *file;
		s32 fd = -1;

		ret = -EFAULT;
		if (fds && copy_from_user(&fd, &fds[i], sizeof(fd)))
			goto fail;
		// A missing array or an fd of -1 leaves the slot empty. A tag is refused there, as there
		// is no file whose release could post it.
		if (!fds || fd == -1) {
			ret = -EINVAL;
			if (ctx->file_data->tags[i])
				goto fail;
			continue;
		}
		file = fget((unsigned int)fd);
		ret = -EBADF;
		if (!file)
			goto fail;
		/* A ring in its own table would keep itself alive. */
		if (io_is_uring_fops(file)) {
			fput(file);
			goto fail;
		}
		io_fixed_file_set(&ctx->file_table.files[i], file);
		io_file_bitmap_set(&ctx->file_table, i);
	}
	// Automatic allocation spans the whole table until a range is registered. The hint returns to
	// 0 because filling the slots moved it.
	ctx->file_alloc_start = 0;
	ctx->file_alloc_end = ctx->nr_user_files;
	ctx->file_table.alloc_hint = 0;
	return 0;
fail:
	__io_sqe_files_unregister(ctx);
	return ret;
}

// Works entry by entry and stops at the first error, which is returned only if nothing was done
// before it. With five entries and a bad descriptor in the third, the result is 2 and the first
// two changes stand.
static int __io_sqe_files_update(struct io_ring_ctx *ctx, struct io_uring_rsrc_update2 *up, unsigned int nr_args)
{
	u64 __user *tags = (u64 __user *)(unsigned long)up->tags;
	s32 __user *fds = (s32 __user *)(unsigned long)up->data;
	struct io_rsrc_data *data = ctx->file_data;
	unsigned int done;
	int err = 0;

	if (!ctx->file_data)
		return -ENXIO;
	// This sum cannot wrap, since the callers have already checked it for overflow.
	if (up->offset + nr_args > ctx->nr_user_files)
		return -EINVAL;
	for (done = 0; done < nr_args; done++) {
		u64 tag = 0;
		s32 fd;

		if ((tags && copy_from_user(&tag, &tags[done], sizeof(tag))) ||
		    copy_from_user(&fd, &fds[done], sizeof(fd))) {
			err = -EFAULT;
			break;
		}
		if ((fd == -1 || fd == IORING_FILES_SKIP) && tag) {
			err = -EINVAL;
			break;
		}
		// A skipped slot keeps its file and its tag, and still counts as done.
		if (fd == IORING_FILES_SKIP)
			continue;
		unsigned int i = array_index_nospec(up->offset + done, ctx->nr_user_files);
		struct io_fixed_file *slot = &ctx->file_table.files[i];

		if (slot->file_ptr) {
			err = io_queue_rsrc_removal(data, i, io_slot_file(slot));
			if (err)
				break;
			// From here the slot is empty. If the new descriptor proves bad, it stays empty and
			// the old file does not come back.
			slot->file_ptr = 0;
			io_file_bitmap_clear(&ctx->file_table, i);
		}
		if (fd != -1) {
			struct file *file = fget((unsigned int)fd);

			if (!file) {
				err = -EBADF;
				break;
			}
			if (io_is_uring_fops(file)) {
				fput(file);
				err = -EBADF;
				break;
			}
			data->tags[i] = tag;
			io_fixed_file_set(slot, file);
			io_file_bitmap_set(&ctx->file_table, i);
		}
	}
	return done ? (int)done : err;
}

extern "C" int io_register_files_update(struct io_ring_ctx *ctx, void __user *arg, unsigned int nr_args)
{
	struct io_uring_rsrc_update2 up2 = {};
	struct io_uring_rsrc_update up;
	u32 end;

	if (!nr_args)
		return -EINVAL;
	if (copy_from_user(&up, arg, sizeof(up)))
		return -EFAULT;
	if (up.resv)
		return -EINVAL;
	// Only the overflow matters, not end: offset 0xfffffff0 with 32 entries would wrap to 16 and
	// could pass the range check in __io_sqe_files_update.
	if (__builtin_add_overflow(up.offset, nr_args, &end))
		return -EOVERFLOW;
	up2.offset = up.offset;
	up2.data = up.data;
	// up2.tags is left zero, so files installed this way carry no tag.
	return __io_sqe_files_update(ctx, &up2, nr_args);
}

/* The first free slot of the allocation range, searching from the hint
 * and then from the start; -ENFILE when there is none. */
static int io_file_bitmap_get(struct io_ring_ctx *ctx)
{
	struct io_file_table *table = &ctx->file_table;
	unsigned long nr = ctx->file_alloc_end;
	unsigned long ret;

	if (!table->bitmap)
		return -ENFILE;
	// The hint may point anywhere after an update by slot number, so it is brought back into the
	// range first.
	if (table->alloc_hint < ctx->file_alloc_start || table->alloc_hint >= nr)
		table->alloc_hint = ctx->file_alloc_start;
	ret = find_next_zero_bit(table->bitmap, nr, table->alloc_hint);
	// find_next_zero_bit returns the size it was given when it finds no clear bit.
	if (ret != nr)
		return (int)ret;
	// The first search began at the start of the range, so it has covered everything.
	if (table->alloc_hint == ctx->file_alloc_start)
		return -ENFILE;
	// The second pass needs only the part before the hint. With a range of 2 to 9 and the hint at
	// 6, the first pass looks at 6 to 9 and this one at 2 to 5.
	nr = table->alloc_hint;
	table->alloc_hint = ctx->file_alloc_start;
	ret = find_next_zero_bit(table->bitmap, nr, table->alloc_hint);
	if (ret != nr)
		return (int)ret;
	return -ENFILE;
}

/* Puts a file (its reference passed in) into slot file_slot - 1, or into
 * a free slot for IORING_FILE_INDEX_AUTO. Caller holds uring_lock. */
extern "C" int __io_fixed_fd_install(struct io_ring_ctx *ctx, struct file *file, unsigned int file_slot)
{
	// An error leaves the file's reference with the caller, which must put it; on success the slot
	// owns it.
	bool alloc_slot = file_slot == IORING_FILE_INDEX_AUTO;
	struct io_fixed_file *slot;
	int ret;

	if (alloc_slot) {
		ret = io_file_bitmap_get(ctx);
		if (unlikely(ret < 0))
			return ret;
		file_slot = (unsigned int)ret;
	} else {
		// Explicit slots count from 1, as 0 means no slot in io_install_file. A 0 passed here
		// wraps to the largest unsigned value and fails the range check.
		file_slot--;
	}
	if (io_is_uring_fops(file))
		return -EBADF;
	if (!ctx->file_data)
		return -ENXIO;
	if (file_slot >= ctx->nr_user_files)
		return -EINVAL;
	file_slot = array_index_nospec(file_slot, ctx->nr_user_files);
	slot = &ctx->file_table.files[file_slot];
	if (slot->file_ptr) {
		ret = io_queue_rsrc_removal(ctx->file_data, file_slot, io_slot_file(slot));
		if (ret)
			return ret;
		slot->file_ptr = 0;
	} else {
		// Only a slot that was empty needs its bit set. A replaced one is marked already, and
		// setting it again would trip the warning in io_file_bitmap_set.
		io_file_bitmap_set(&ctx->file_table, file_slot);
	}
	ctx->file_data->tags[file_slot] = 0;
	io_fixed_file_set(slot, file);
	return alloc_slot ? (int)file_slot : 0;
}

/* Puts an opened file into the fixed table for a request: the slot
 * number with automatic allocation, else 0; the file is dropped on
 * failure. */
extern "C" int io_fixed_fd_install(struct io_kiocb *req, unsigned int issue_flags, struct file *file,
				   unsigned int file_slot)
{
	struct io_ring_ctx *ctx = req->ctx;
	int ret;

	io_ring_submit_lock(ctx, issue_flags);
	ret = __io_fixed_fd_install(ctx, file, file_slot);
	io_ring_submit_unlock(ctx, issue_flags);
	if (unlikely(ret < 0))
		fput(file);
	return ret;
}

/* A file a request made: into descriptor fd (reserved before), or into
 * the fixed table when a slot was asked for. */
extern "C" int io_install_file(struct io_kiocb *req, unsigned int issue_flags, struct file *file, int fd,
			       unsigned int file_slot)
{
	if (file_slot)
		return io_fixed_fd_install(req, issue_flags, file, file_slot);
	// fd_install takes over the file reference and cannot fail, so there is no error path here.
	fd_install((unsigned int)fd, file);
	return fd;
}

// Empties one slot. The file goes through a node as in a replacement, so requests already using it
// can finish; an empty slot gives -EBADF.
extern "C" int io_fixed_fd_remove(struct io_ring_ctx *ctx, unsigned int offset)
{
	struct io_fixed_file *slot;
	int ret;

	if (unlikely(!ctx->file_data))
		return -ENXIO;
	if (offset >= ctx->nr_user_files)
		return -EINVAL;
	offset = array_index_nospec(offset, ctx->nr_user_files);
	slot = &ctx->file_table.files[offset];
	if (!slot->file_ptr)
		return -EBADF;
	ret = io_queue_rsrc_removal(ctx->file_data, offset, io_slot_file(slot));
	if (ret)
		return ret;
	// Cleared only after the file was handed to the node; had that failed, the slot would still
	// own it.
	slot->file_ptr = 0;
	io_file_bitmap_clear(&ctx->file_table, offset);
	return 0;
}

// Limits which slots automatic allocation may pick. Files already in the table stay, and slots
// outside the range can still be filled by number. A length of 0 is accepted and makes automatic
// allocation fail with -ENFILE.
extern "C" int io_register_file_alloc_range(struct io_ring_ctx *ctx, void __user *arg)
{
	struct io_uring_file_index_range range;
	u32 end;

	if (copy_from_user(&range, arg, sizeof(range)))
		return -EFAULT;
	if (__builtin_add_overflow(range.off, range.len, &end))
		return -EOVERFLOW;
	if (range.resv || end > ctx->nr_user_files)
		return -EINVAL;
	ctx->file_alloc_start = range.off;
	ctx->file_alloc_end = end;
	ctx->file_table.alloc_hint = range.off;
	return 0;
}

/* IORING_OP_FILES_UPDATE. */
struct io_rsrc_update {
	struct file *file;
	// User address of an array of s32 descriptors.
	u64 arg;
	u32 nr_args;
	// First slot to change, or IORING_FILE_INDEX_AUTO to have free slots picked.
	u32 offset;
};

int io_files_update_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_rsrc_update *up = io_kiocb_to_cmd<struct io_rsrc_update>(req);

	if (req->flags & (REQ_F_FIXED_FILE | REQ_F_BUFFER_SELECT))
		return -EINVAL;
	if (sqe->rw_flags || sqe->splice_fd_in)
		return -EINVAL;
	// Copied out here because the SQE lies in memory shared with user space and may be reused once
	// it has been consumed.
	up->offset = (u32)READ_ONCE(sqe->off);
	up->nr_args = READ_ONCE(sqe->len);
	if (!up->nr_args)
		return -EINVAL;
	up->arg = READ_ONCE(sqe->addr);
	return 0;
}

/* Installs each descriptor into a free slot and writes the slot back
 * over it. */
static int io_files_update_with_index_alloc(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_rsrc_update *up = io_kiocb_to_cmd<struct io_rsrc_update>(req);
	s32 __user *fds = (s32 __user *)(unsigned long)up->arg;
	struct io_ring_ctx *ctx = req->ctx;
	unsigned int done;
	int ret = 0;

	if (!ctx->file_data)
		return -ENXIO;
	for (done = 0; done < up->nr_args; done++) {
		struct file *file;
		s32 fd;

		if (copy_from_user(&fd, &fds[done], sizeof(fd))) {
			ret = -EFAULT;
			break;
		}
		file = fget((unsigned int)fd);
		if (!file) {
			ret = -EBADF;
			break;
		}
		// On success ret is the slot number, which then overwrites the descriptor in the user's
		// array: {7, 9} becomes {0, 1} if those slots were the first free ones.
		ret = __io_fixed_fd_install(ctx, file, IORING_FILE_INDEX_AUTO);
		if (ret < 0) {
			fput(file);
			break;
		}
		if (copy_to_user(&fds[done], &ret, sizeof(ret))) {
			// The caller could not be told the slot number, so the file is taken out again.
			io_fixed_fd_remove(ctx, (unsigned int)ret);
			ret = -EFAULT;
			break;
		}
	}
	return done ? (int)done : ret;
}

int io_files_update(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_rsrc_update *up = io_kiocb_to_cmd<struct io_rsrc_update>(req);
	struct io_ring_ctx *ctx = req->ctx;
	struct io_uring_rsrc_update2 up2 = {};
	int ret;

	// Taken once around the whole update, as neither path below takes the lock itself.
	if (issue_flags & IO_URING_F_UNLOCKED)
		mutex_lock(&ctx->uring_lock);
	if (up->offset == IORING_FILE_INDEX_AUTO) {
		ret = io_files_update_with_index_alloc(req, issue_flags);
	} else {
		u32 end;

		up2.offset = up->offset;
		up2.data = up->arg;
		if (__builtin_add_overflow(up->offset, up->nr_args, &end))
			ret = -EOVERFLOW;
		else
			ret = __io_sqe_files_update(ctx, &up2, up->nr_args);
	}
	if (issue_flags & IO_URING_F_UNLOCKED)
		mutex_unlock(&ctx->uring_lock);
	if (ret < 0)
		req_set_fail(req);
	// Errors travel in the CQE result. IOU_OK says only that the request is complete, not that it
	// succeeded.
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

/* Caller holds uring_lock, or issue_flags says to take it. */
extern "C" struct file *io_file_get_fixed(struct io_kiocb *req, int fd, unsigned int issue_flags)
{
	struct io_ring_ctx *ctx = req->ctx;
	struct file *file = nullptr;
	unsigned long file_ptr;

	if (issue_flags & IO_URING_F_UNLOCKED)
		mutex_lock(&ctx->uring_lock);
	// The cast turns a negative fd into a huge index. While the table is being unregistered the
	// count is zero, so a lookup fails even though the array still exists.
	if (unlikely((unsigned int)fd >= ctx->nr_user_files))
		goto out;
	fd = (int)array_index_nospec((unsigned int)fd, ctx->nr_user_files);
	file_ptr = ctx->file_table.files[fd].file_ptr;
	file = (struct file *)(file_ptr & ~3ul);
	// One pin per request is enough. An older pin is kept because nodes drain in order, so it also
	// holds back whatever is retired after it. An empty slot returns null but leaves the pin in
	// place.
	if (!req->rsrc_node) {
		req->rsrc_node = ctx->rsrc_node;
		ctx->rsrc_node->refs++;
	}
	req->flags |= (u64)(file_ptr & 3ul) << REQ_F_SUPPORT_NOWAIT_BIT;
out:
	if (issue_flags & IO_URING_F_UNLOCKED)
		mutex_unlock(&ctx->uring_lock);
	return file;
}

/* ---- registered buffers ---- */

/* Charges nr_pages to the user's locked memory, within RLIMIT_MEMLOCK. */
extern "C" int __io_account_mem(struct user_struct *user, unsigned long nr_pages)
{
	// The limit is in bytes: 8 MiB with 4 KiB pages allows 2048 pages.
	unsigned long page_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	long cur = atomic_long_read(&user->locked_vm);

	// A failed exchange loads the current value into cur, so the limit is checked again against
	// what other threads have charged meanwhile.
	do {
		if ((unsigned long)cur + nr_pages > page_limit)
			return -ENOMEM;
	} while (!atomic_long_try_cmpxchg(&user->locked_vm, &cur, cur + (long)nr_pages));
	return 0;
}

extern "C" void __io_unaccount_mem(struct user_struct *user, unsigned long nr_pages)
{
	atomic_long_sub((long)nr_pages, &user->locked_vm);
}

// The user's charge can be refused, while the address space's count is only a tally. The one that
// can fail goes first, so a refusal leaves nothing to undo. Without ctx->user no limit is applied.
static int io_account_mem(struct io_ring_ctx *ctx, unsigned long nr_pages)
{
	if (ctx->user) {
		int ret = __io_account_mem(ctx->user, nr_pages);

		if (ret)
			return ret;
	}
	if (ctx->mm_account)
		atomic64_add((s64)nr_pages, &ctx->mm_account->pinned_vm);
	return 0;
}

static void io_unaccount_mem(struct io_ring_ctx *ctx, unsigned long nr_pages)
{
	if (ctx->user)
		__io_unaccount_mem(ctx->user, nr_pages);
	if (ctx->mm_account)
		atomic64_sub((s64)nr_pages, &ctx->mm_account->pinned_vm);
}

// Empties a slot and drops its reference to the record. The shared dummy is neither counted nor
// freed.
static void io_buffer_unmap(struct io_ring_ctx *ctx, struct io_mapped_ubuf **slot)
{
	struct io_mapped_ubuf *imu = *slot;

	*slot = nullptr;
	if (imu == &dummy_ubuf)
		return;
	// A record shared by io_clone_buffers outlives this ring's slot; only the last holder unpins
	// the pages and returns the charge.
	if (!refcount_dec_and_test(&imu->refs))
		return;
	for (unsigned int i = 0; i < imu->nr_bvecs; i++)
		unpin_user_page(imu->bvec[i].bv_page);
	if (imu->acct_pages)
		io_unaccount_mem(ctx, imu->acct_pages);
	kvfree(imu);
}

static int io_buffer_validate(struct iovec *iov)
{
	unsigned long tmp, acct_len = (unsigned long)iov->iov_len + (PAGE_SIZE - 1);

	/* A null base with no length is an empty slot. */
	if (!iov->iov_base)
		return iov->iov_len ? -EFAULT : 0;
	if (!iov->iov_len || iov->iov_len > IO_MAX_BUF_LEN)
		return -EFAULT;
	// Adding a page less one byte also rejects a buffer whose end would wrap when rounded up to a
	// page boundary.
	if (__builtin_add_overflow((unsigned long)iov->iov_base, acct_len, &tmp))
		return -EOVERFLOW;
	return 0;
}

/* Pins one buffer into *pimu: one segment per 4 KiB page. */
static int io_sqe_buffer_register(struct io_ring_ctx *ctx, struct iovec *iov, struct io_mapped_ubuf **pimu)
{
	struct io_mapped_ubuf *imu;
	struct page **pages;
	unsigned long off;
	size_t size;
	int ret, nr_pages = 0;

	*pimu = &dummy_ubuf;
	// An empty slot points at the dummy, which is also what *pimu holds after an error below.
	if (!iov->iov_base)
		return 0;
	pages = io_pin_pages((unsigned long)iov->iov_base, iov->iov_len, &nr_pages);
	if (IS_ERR(pages))
		return (int)PTR_ERR(pages);
	imu = (struct io_mapped_ubuf *)kvmalloc(sizeof(*imu) + (size_t)nr_pages * sizeof(struct bio_vec), GFP_KERNEL);
	if (!imu) {
		unpin_user_pages(pages, nr_pages);
		kvfree(pages);
		return -ENOMEM;
	}
	// The charge is per page touched, not per byte: two bytes on either side of a page boundary
	// cost two pages.
	ret = io_account_mem(ctx, (unsigned long)nr_pages);
	if (ret) {
		unpin_user_pages(pages, nr_pages);
		kvfree(pages);
		kvfree(imu);
		return ret;
	}
	// Kept so that io_buffer_unmap gives back exactly what was charged here.
	imu->acct_pages = (unsigned long)nr_pages;
	off = (unsigned long)iov->iov_base & (PAGE_SIZE - 1);
	size = iov->iov_len;
	imu->ubuf = (u64)(unsigned long)iov->iov_base;
	imu->len = (unsigned int)iov->iov_len;
	imu->nr_bvecs = (unsigned int)nr_pages;
	imu->folio_shift = PAGE_SHIFT;
	refcount_set(&imu->refs, 1);
	for (int i = 0; i < nr_pages; i++) {
		// Only the first segment can start inside a page. A base ending in 0xf00 with length
		// 0x1200 gives 0x100 bytes at offset 0xf00, then a full 0x1000, then 0x100 at offset 0.
		size_t vec_len = PAGE_SIZE - off < size ? PAGE_SIZE - off : size;

		imu->bvec[i].bv_page = pages[i];
		imu->bvec[i].bv_len = (unsigned int)vec_len;
		imu->bvec[i].bv_offset = (unsigned int)off;
		off = 0;
		size -= vec_len;
	}
	kvfree(pages);
	*pimu = imu;
	return 0;
}

// Like its file counterpart, this needs a table that no request uses, or one whose registration
// just failed. nr_user_bufs then counts the slots that were completed.
extern "C" void __io_sqe_buffers_unregister(struct io_ring_ctx *ctx)
{
	for (unsigned int i = 0; i < ctx->nr_user_bufs; i++)
		io_buffer_unmap(ctx, &ctx->user_bufs[i]);
	kvfree(ctx->user_bufs);
	io_rsrc_data_free(ctx->buf_data);
	ctx->user_bufs = nullptr;
	ctx->buf_data = nullptr;
	ctx->nr_user_bufs = 0;
}

extern "C" int io_sqe_buffers_unregister(struct io_ring_ctx *ctx)
{
	unsigned int nr = ctx->nr_user_bufs;
	int ret;

	if (!ctx->buf_data)
		return -ENXIO;
	// Hides the buffers while the wait drops the lock. user_bufs and buf_data stay set, so a new
	// registration in that time gets -EBUSY.
	ctx->nr_user_bufs = 0;
	ret = io_rsrc_ref_quiesce(ctx->buf_data, ctx);
	ctx->nr_user_bufs = nr;
	if (!ret)
		__io_sqe_buffers_unregister(ctx);
	return ret;
}

extern "C" int io_sqe_buffers_register(struct io_ring_ctx *ctx, void __user *arg, unsigned int nr_args,
				       u64 __user *tags)
{
	const struct iovec __user *uvec = (const struct iovec __user *)arg;
	struct io_rsrc_data *data;
	int ret;

	if (ctx->user_bufs)
		return -EBUSY;
	if (!nr_args || nr_args > IORING_MAX_REG_BUFFERS)
		return -EINVAL;
	ret = io_rsrc_data_alloc(ctx, IORING_RSRC_BUFFER, tags, nr_args, &data);
	if (ret)
		return ret;
	ctx->user_bufs = (struct io_mapped_ubuf **)kvcalloc(nr_args, sizeof(*ctx->user_bufs), GFP_KERNEL);
	if (!ctx->user_bufs) {
		io_rsrc_data_free(data);
		return -ENOMEM;
	}
	// Set before the loop, so that a failure at any slot can go through the common teardown.
	ctx->buf_data = data;
	for (unsigned int i = 0; i < nr_args; i++, ctx->nr_user_bufs++) {
		struct iovec iov = {};

		// Without an array iov stays zero, and each slot is made empty.
		if (uvec) {
			ret = copy_iovec_from_user(&iov, &uvec[i], 1);
			if (ret)
				break;
			ret = io_buffer_validate(&iov);
			if (ret)
				break;
		}
		if (!iov.iov_base && data->tags[i]) {
			ret = -EINVAL;
			break;
		}
		ret = io_sqe_buffer_register(ctx, &iov, &ctx->user_bufs[i]);
		// The failing slot holds at most the dummy and is not counted, so the teardown may pass
		// over it.
		if (ret)
			break;
	}
	if (ret)
		__io_sqe_buffers_unregister(ctx);
	return ret;
}

/* Shares every buffer of src with ctx, which has none. Only one ring's
 * lock is held at a time: ctx's is given up while src's is held, so ctx
 * is checked again once it is retaken. */
static int io_clone_buffers(struct io_ring_ctx *ctx, struct io_ring_ctx *src)
{
	struct io_mapped_ubuf **user_bufs;
	struct io_rsrc_data *data;
	unsigned int nbufs;
	int ret;

	// Two rings cloning from each other would deadlock if each kept its own lock while waiting for
	// the other's.
	mutex_unlock(&ctx->uring_lock);
	mutex_lock(&src->uring_lock);
	nbufs = src->nr_user_bufs;
	ret = -ENXIO;
	if (!nbufs)
		goto out_unlock;
	// Tags are not cloned; the new table starts with zero tags.
	ret = io_rsrc_data_alloc(ctx, IORING_RSRC_BUFFER, nullptr, nbufs, &data);
	if (ret)
		goto out_unlock;
	user_bufs = (struct io_mapped_ubuf **)kvcalloc(nbufs, sizeof(*user_bufs), GFP_KERNEL);
	if (!user_bufs) {
		io_rsrc_data_free(data);
		ret = -ENOMEM;
		goto out_unlock;
	}
	// src's lock keeps the records alive until each has gained its own reference.
	for (unsigned int i = 0; i < nbufs; i++) {
		struct io_mapped_ubuf *imu = src->user_bufs[i];

		if (imu != &dummy_ubuf)
			refcount_inc(&imu->refs);
		user_bufs[i] = imu;
	}
	mutex_unlock(&src->uring_lock);
	mutex_lock(&ctx->uring_lock);
	if (ctx->user_bufs || ctx->nr_user_bufs) {
		// Gives back the references just taken. src may have dropped its buffers in the meantime,
		// in which case this is the last reference and frees the record.
		for (unsigned int i = 0; i < nbufs; i++)
			io_buffer_unmap(ctx, &user_bufs[i]);
		io_rsrc_data_free(data);
		kvfree(user_bufs);
		return -EBUSY;
	}
	ctx->user_bufs = user_bufs;
	ctx->buf_data = data;
	ctx->nr_user_bufs = nbufs;
	return 0;

out_unlock:
	// The error path also swaps the locks back, as the caller expects ctx's lock to be held.
	mutex_unlock(&src->uring_lock);
	mutex_lock(&ctx->uring_lock);
	return ret;
}

/* The pages stay pinned once and charged once: a shared record is
 * released by the last ring that lets it go, and the rings must charge
 * the same user and address space for that release to be right. */
extern "C" int io_register_clone_buffers(struct io_ring_ctx *ctx, void __user *arg)
{
	struct io_uring_clone_buffers buf;
	struct io_ring_ctx *src;
	struct file *file;
	bool registered;
	int ret;

	// An early refusal that saves the work; the check that decides comes after the locks are
	// swapped.
	if (ctx->user_bufs || ctx->nr_user_bufs)
		return -EBUSY;
	if (copy_from_user(&buf, arg, sizeof(buf)))
		return -EFAULT;
	if (buf.flags & ~IORING_REGISTER_SRC_REGISTERED)
		return -EINVAL;
	if (memchr_inv(buf.pad, 0, sizeof(buf.pad)))
		return -EINVAL;
	registered = (buf.flags & IORING_REGISTER_SRC_REGISTERED) != 0;
	file = io_uring_register_get_file(buf.src_fd, registered);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	src = (struct io_ring_ctx *)file->private_data;
	if (src->user != ctx->user || src->mm_account != ctx->mm_account)
		ret = -EINVAL;
	else
		ret = io_clone_buffers(ctx, src);
	if (!registered)
		fput(file);
	return ret;
}

// The new buffer is pinned before the old one is retired, so an entry that fails leaves its slot
// as it was. As with files, the count of finished entries takes precedence over the error.
static int __io_sqe_buffers_update(struct io_ring_ctx *ctx, struct io_uring_rsrc_update2 *up, unsigned int nr_args)
{
	u64 __user *tags = (u64 __user *)(unsigned long)up->tags;
	const struct iovec __user *uvec = (const struct iovec __user *)(unsigned long)up->data;
	unsigned int done;
	int err = 0;

	if (!ctx->buf_data)
		return -ENXIO;
	if (up->offset + nr_args > ctx->nr_user_bufs)
		return -EINVAL;
	for (done = 0; done < nr_args; done++) {
		struct io_mapped_ubuf *imu;
		struct iovec iov;
		u64 tag = 0;

		err = copy_iovec_from_user(&iov, &uvec[done], 1);
		if (err)
			break;
		if (tags && copy_from_user(&tag, &tags[done], sizeof(tag))) {
			err = -EFAULT;
			break;
		}
		err = io_buffer_validate(&iov);
		if (err)
			break;
		if (!iov.iov_base && tag) {
			err = -EINVAL;
			break;
		}
		err = io_sqe_buffer_register(ctx, &iov, &imu);
		if (err)
			break;
		unsigned int i = array_index_nospec(up->offset + done, ctx->nr_user_bufs);

		// The dummy needs no node, as there is nothing to release.
		if (ctx->user_bufs[i] != &dummy_ubuf) {
			err = io_queue_rsrc_removal(ctx->buf_data, i, ctx->user_bufs[i]);
			if (unlikely(err)) {
				// The new buffer never reached the table, so it is unpinned and its charge
				// returned.
				io_buffer_unmap(ctx, &imu);
				break;
			}
			ctx->user_bufs[i] = &dummy_ubuf;
		}
		ctx->user_bufs[i] = imu;
		ctx->buf_data->tags[i] = tag;
	}
	return done ? (int)done : err;
}

extern "C" int io_register_rsrc(struct io_ring_ctx *ctx, void __user *arg, unsigned int size, unsigned int type)
{
	struct io_uring_rsrc_register rr;

	if (size != sizeof(rr))
		return -EINVAL;
	memset(&rr, 0, sizeof(rr));
	if (copy_from_user(&rr, arg, size))
		return -EFAULT;
	if (!rr.nr || rr.resv2)
		return -EINVAL;
	if (rr.flags & ~IORING_RSRC_REGISTER_SPARSE)
		return -EINVAL;
	// A null array is what makes the handlers leave the slots empty; the flag adds the rule that
	// none may be given.
	if ((rr.flags & IORING_RSRC_REGISTER_SPARSE) && rr.data)
		return -EINVAL;
	void __user *data = (void __user *)(unsigned long)rr.data;
	u64 __user *tags = (u64 __user *)(unsigned long)rr.tags;

	switch (type) {
	case IORING_RSRC_FILE:
		return io_sqe_files_register(ctx, data, rr.nr, tags);
	case IORING_RSRC_BUFFER:
		return io_sqe_buffers_register(ctx, data, rr.nr, tags);
	}
	return -EINVAL;
}

// size only confirms the structure's layout; the number of entries is up.nr.
extern "C" int io_register_rsrc_update(struct io_ring_ctx *ctx, void __user *arg, unsigned int size,
				       unsigned int type)
{
	struct io_uring_rsrc_update2 up;
	u32 end;

	if (size != sizeof(up))
		return -EINVAL;
	if (copy_from_user(&up, arg, sizeof(up)))
		return -EFAULT;
	if (!up.nr || up.resv || up.resv2)
		return -EINVAL;
	// The update functions add offset and count without a check of their own and rely on this one.
	if (__builtin_add_overflow(up.offset, up.nr, &end))
		return -EOVERFLOW;
	switch (type) {
	case IORING_RSRC_FILE:
		return __io_sqe_files_update(ctx, &up, up.nr);
	case IORING_RSRC_BUFFER:
		return __io_sqe_buffers_update(ctx, &up, up.nr);
	}
	return -EINVAL;
}

/* Sets iter over len bytes at buf_addr inside a registered buffer. */
extern "C" int io_import_fixed(int ddir, struct iov_iter *iter, struct io_mapped_ubuf *imu, u64 buf_addr, size_t len)
{
	u64 buf_end;
	size_t offset;

	if (WARN_ON_ONCE(!imu))
		return -EFAULT;
	// Without this, a high address plus a large length could wrap to a small end and slip past the
	// upper bound.
	if (unlikely(__builtin_add_overflow(buf_addr, (u64)len, &buf_end)))
		return -EFAULT;
	// The range must lie wholly inside the buffer. The dummy has length zero, so a range with any
	// bytes in it is refused there.
	if (unlikely(buf_addr < imu->ubuf || buf_end > imu->ubuf + imu->len))
		return -EFAULT;
	offset = (size_t)(buf_addr - imu->ubuf);
	// The iterator starts at the first segment, so its count includes the offset, which the
	// advance then takes off. For a buffer at 0x10000 and 0x400 bytes at 0x11800, offset is 0x1800
	// and the count 0x1c00; afterwards 0x400 bytes remain, starting 0x800 into the second page.
	iov_iter_bvec(iter, (unsigned int)ddir, imu->bvec, imu->nr_bvecs, offset + len);
	if (offset)
		iov_iter_advance(iter, offset);
	return 0;
}
