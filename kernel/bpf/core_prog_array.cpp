/* Program arrays: the immutable, RCU-published lists of programs that an
 * attachment point runs in order. Writers build a new array and publish
 * it; a program removed in place is replaced by a placeholder, so readers
 * walking the array keep a complete list. Readers hold RCU (or its
 * tasks-trace flavour for sleepable programs); writers are serialised by
 * their callers. */
#include <korvu/bpf.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>

extern "C" {

/* The placeholder: it returns 1 to a reader that runs it. */
struct bpf_prog dummy_bpf_prog = {.bpf_func = __bpf_prog_ret1};

}

/* The shared array with no program: a header and the terminator item,
 * zero and never freed. */
alignas(struct bpf_prog_array) static u8
	bpf_empty_prog_array_storage[sizeof(struct bpf_prog_array) + sizeof(struct bpf_prog_array_item)];
#define bpf_empty_prog_array (*(struct bpf_prog_array *)bpf_empty_prog_array_storage)

static void bpf_prog_array_free_rcu(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct bpf_prog_array, rcu));
}

/* Copies the ids of the programs (placeholders skipped) into prog_ids,
 * cnt of them at most; true when a program did not fit. */
static bool bpf_prog_array_copy_core(struct bpf_prog_array *array, u32 *prog_ids, u32 request_cnt)
{
	struct bpf_prog_array_item *item;
	u32 i = 0;

	for (item = array->items; item->prog; item++) {
		if (item->prog == &dummy_bpf_prog)
			continue;
		prog_ids[i] = item->prog->aux->id;
		if (++i == request_cnt) {
			item++;
			break;
		}
	}
	return !!item->prog;
}

extern "C" {

struct bpf_prog_array *bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags)
{
	if (!prog_cnt)
		return &bpf_empty_prog_array;
	return (struct bpf_prog_array *)kzalloc(
		sizeof(struct bpf_prog_array) + sizeof(struct bpf_prog_array_item) * (prog_cnt + 1), flags);
}

void bpf_prog_array_free(struct bpf_prog_array *progs)
{
	if (!progs || progs == &bpf_empty_prog_array)
		return;
	call_rcu(&progs->rcu, bpf_prog_array_free_rcu);
}

void bpf_prog_array_free_sleepable(struct bpf_prog_array *progs)
{
	if (!progs || progs == &bpf_empty_prog_array)
		return;
	/* A tasks-trace grace period also covers a normal one. */
	call_rcu_tasks_trace(&progs->rcu, bpf_prog_array_free_rcu);
}

int bpf_prog_array_length(struct bpf_prog_array *array)
{
	int cnt = 0;

	for (struct bpf_prog_array_item *item = array->items; item->prog; item++)
		if (item->prog != &dummy_bpf_prog)
			cnt++;
	return cnt;
}

bool bpf_prog_array_is_empty(struct bpf_prog_array *array)
{
	for (struct bpf_prog_array_item *item = array->items; item->prog; item++)
		if (item->prog != &dummy_bpf_prog)
			return false;
	return true;
}

int bpf_prog_array_copy_to_user(struct bpf_prog_array *array, u32 __user *prog_ids, u32 cnt)
{
	unsigned long err;
	bool nospc;
	u32 *ids;

	/* A request the user copy could not express is a caller fault. */
	if (WARN_ON_ONCE((u64)cnt * sizeof(u32) > INT_MAX))
		return -EFAULT;
	ids = (u32 *)kcalloc(cnt, sizeof(u32), GFP_USER | __GFP_NOWARN);
	if (!ids)
		return -ENOMEM;
	nospc = bpf_prog_array_copy_core(array, ids, cnt);
	err = copy_to_user(prog_ids, ids, cnt * sizeof(u32));
	kfree(ids);
	if (err)
		return -EFAULT;
	if (nospc)
		return -ENOSPC;
	return 0;
}

void bpf_prog_array_delete_safe(struct bpf_prog_array *array, struct bpf_prog *old_prog)
{
	for (struct bpf_prog_array_item *item = array->items; item->prog; item++)
		if (item->prog == old_prog) {
			WRITE_ONCE(item->prog, &dummy_bpf_prog);
			break;
		}
}

int bpf_prog_array_delete_safe_at(struct bpf_prog_array *array, int index)
{
	return bpf_prog_array_update_at(array, index, &dummy_bpf_prog);
}

int bpf_prog_array_update_at(struct bpf_prog_array *array, int index, struct bpf_prog *prog)
{
	if (index < 0)
		return -EINVAL;
	for (struct bpf_prog_array_item *item = array->items; item->prog; item++) {
		if (item->prog == &dummy_bpf_prog)
			continue;
		if (!index) {
			WRITE_ONCE(item->prog, prog);
			return 0;
		}
		index--;
	}
	return -ENOENT;
}

int bpf_prog_array_copy(struct bpf_prog_array *old_array, struct bpf_prog *exclude_prog,
			struct bpf_prog *include_prog, u64 bpf_cookie, struct bpf_prog_array **new_array)
{
	struct bpf_prog_array_item *existing, *new_item;
	struct bpf_prog_array *array;
	bool found_exclude = false;
	int new_prog_cnt = 0;

	if (old_array) {
		for (existing = old_array->items; existing->prog; existing++) {
			if (existing->prog == exclude_prog) {
				found_exclude = true;
				continue;
			}
			if (existing->prog != &dummy_bpf_prog)
				new_prog_cnt++;
			if (existing->prog == include_prog)
				return -EEXIST;
		}
	}
	if (exclude_prog && !found_exclude)
		return -ENOENT;
	if (include_prog)
		new_prog_cnt++;
	if (!new_prog_cnt) {
		*new_array = nullptr;
		return 0;
	}
	array = bpf_prog_array_alloc(new_prog_cnt, GFP_KERNEL);
	if (!array)
		return -ENOMEM;
	new_item = array->items;
	if (old_array) {
		for (existing = old_array->items; existing->prog; existing++) {
			if (existing->prog == exclude_prog || existing->prog == &dummy_bpf_prog)
				continue;
			new_item->prog = existing->prog;
			new_item->bpf_cookie = existing->bpf_cookie;
			new_item++;
		}
	}
	if (include_prog) {
		new_item->prog = include_prog;
		new_item->bpf_cookie = bpf_cookie;
		new_item++;
	}
	new_item->prog = nullptr;
	*new_array = array;
	return 0;
}

int bpf_prog_array_copy_info(struct bpf_prog_array *array, u32 *prog_ids, u32 request_cnt, u32 *prog_cnt)
{
	u32 cnt = array ? (u32)bpf_prog_array_length(array) : 0;

	*prog_cnt = cnt;
	if (!request_cnt || !cnt)
		return 0;
	return bpf_prog_array_copy_core(array, prog_ids, request_cnt) ? -ENOSPC : 0;
}

} // extern "C"
