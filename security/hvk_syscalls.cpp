// The module-attribute system calls: which modules are active, and the
// caller's own attributes as self-describing records, one per module.
//
// The id list never changes after start-up, so listing takes no lock;
// setting an attribute holds the process's credential-change mutex, which
// serialises it with program execution.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/hvk_hooks.h>
#include <korvu/kernel.h>
#include <korvu/mutex.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>

#include "security_internal.h"

// Moves module attributes between user space and the module hooks as records, each a fixed header
// followed by the value. Reading walks the getselfattr hooks, which place one record after another
// in the caller's buffer while the room left shrinks and the total grows. Writing takes a single
// record, checks its lengths on a kernel copy and passes it to the module whose id it carries. The
// system calls at the end enter these two paths or list the active ids.
static constexpr u32 HVK_CTX_HEADER = sizeof(struct hvk_ctx);
static_assert(sizeof(struct hvk_ctx) == 32);

extern "C" {

u64 hvk_name_to_attr(const char *name)
{
	static const struct {
		const char *name;
		u64 attr;
	} names[] = {
		{"current", HVK_ATTR_CURRENT},	 {"exec", HVK_ATTR_EXEC}, {"fscreate", HVK_ATTR_FSCREATE},
		{"keycreate", HVK_ATTR_KEYCREATE}, {"prev", HVK_ATTR_PREV}, {"sockcreate", HVK_ATTR_SOCKCREATE},
	};
	for (const auto &n : names)
		if (!strcmp(name, n.name))
			return n.attr;
	return HVK_ATTR_UNDEF;
}

int hvk_fill_user_ctx(struct hvk_ctx __user *uctx, u32 *uctx_len, void *val, size_t val_len, u64 id, u64 flags)
{
	// The padding keeps the next record 8-byte aligned: a 5-byte value gives 32 + 5 = 37, rounded
	// up to 40.
	size_t nctx_len = ALIGN(HVK_CTX_HEADER + val_len, 8);
	int rc = 0;

	if (nctx_len > *uctx_len) {
		rc = -E2BIG;
		goto out;
	}
	// A null buffer only measures: the length is reported and nothing is copied.
	if (uctx) {
		struct hvk_ctx *nctx = (struct hvk_ctx *)kzalloc(nctx_len, GFP_KERNEL);
		if (!nctx) {
			rc = -ENOMEM;
			goto out;
		}
		nctx->id = id;
		nctx->flags = flags;
		nctx->len = nctx_len;
		nctx->ctx_len = val_len;
		memcpy(nctx->ctx, val, val_len);
		if (copy_to_user(uctx, nctx, nctx_len))
			rc = -EFAULT;
		kfree(nctx);
	}
// Every path stores the length, failures included, because security_getselfattr adds it to its
// total even after -E2BIG.
out:
	*uctx_len = (u32)nctx_len;
	return rc;
}

int security_getselfattr(unsigned int attr, struct hvk_ctx __user *uctx, u32 __user *size, u32 flags)
{
	struct hvk_ctx lctx = {.id = HVK_ID_UNDEF, .flags = 0, .len = 0, .ctx_len = 0};
	u8 __user *base = (u8 __user *)uctx;
	u32 entrysize, total = 0, left;
	bool toobig = false, single = false;
	int count = 0, rc;

	if (attr == 0 || !size)
		return -EINVAL;
	if (get_user(left, size))
		return -EFAULT;
	// HVK_FLAG_SINGLE without a buffer falls through to -EINVAL, since the wanted id is read from
	// the buffer's header.
	if (flags == HVK_FLAG_SINGLE && uctx) {
		if (copy_from_user(&lctx, uctx, sizeof(lctx)))
			return -EFAULT;
		if (lctx.id == HVK_ID_UNDEF)
			return -EINVAL;
		single = true;
	} else if (flags) {
		return -EINVAL;
	}

	hvk_for_each_slot(s, getselfattr)
	{
		if (single && lctx.id != s->hl->hvkid->id)
			continue;
		entrysize = left;
		rc = s->fn.getselfattr(attr, base ? (struct hvk_ctx __user *)(base + total) : nullptr, &entrysize,
				       flags);
		if (rc == -EOPNOTSUPP)
			continue;
		if (rc == -E2BIG) {
			/* The caller learns how much room every record needs. */
			toobig = true;
			// With no room left, later records are measured but not written. Given 50 bytes and
			// two 40-byte records, the first leaves 10, the second fails, and the caller gets
			// -E2BIG with a size of 80.
			left = 0;
		} else if (rc < 0) {
			// Any other error ends the walk before size is updated, though records already copied
			// stay in the buffer.
			return rc;
		} else {
			left -= entrysize;
			count += rc;
		}
		total += entrysize;
		if (single)
			break;
	}
	if (put_user(total, size))
		return -EFAULT;
	if (toobig)
		return -E2BIG;
	if (count == 0)
		return -EOPNOTSUPP;
	return count;
}

int security_setselfattr(unsigned int attr, struct hvk_ctx __user *uctx, u32 size, u32 flags)
{
	struct hvk_ctx *lctx;
	int rc = -EOPNOTSUPP;
	u64 required_len;

	if (flags)
		return -EINVAL;
	if (size < HVK_CTX_HEADER)
		return -EINVAL;
	if (size > PAGE_SIZE)
		return -E2BIG;
	lctx = (struct hvk_ctx *)memdup_user(uctx, size);
	if (IS_ERR(lctx))
		return (int)PTR_ERR(lctx);

	// The lengths must nest: header plus ctx_len within len, and len within size. A ctx_len of 8
	// needs len of at least 40; one near the u64 limit would wrap to a small sum, hence the
	// overflow check.
	if (size < lctx->len || __builtin_add_overflow(lctx->ctx_len, (u64)HVK_CTX_HEADER, &required_len) ||
	    lctx->len < required_len) {
		rc = -EINVAL;
		goto free_out;
	}
	hvk_for_each_slot(s, setselfattr)
	{
		if (s->hl->hvkid->id == lctx->id) {
			rc = s->fn.setselfattr(attr, lctx, size, flags);
			break;
		}
	}
free_out:
	kfree(lctx);
	return rc;
}

} // extern "C"

SYSCALL_DEFINE4(hvk_get_self_attr, unsigned int, attr, struct hvk_ctx __user *, ctx, u32 __user *, size, u32, flags)
{
	return security_getselfattr(attr, ctx, size, flags);
}

SYSCALL_DEFINE4(hvk_set_self_attr, unsigned int, attr, struct hvk_ctx __user *, ctx, u32, size, u32, flags)
{
	struct mutex *guard = &current->signal->cred_guard_mutex;
	int rc = mutex_lock_interruptible(guard);

	if (rc)
		return rc;
	rc = security_setselfattr(attr, ctx, size, flags);
	mutex_unlock(guard);
	return rc;
}

SYSCALL_DEFINE3(hvk_list_modules, u64 __user *, ids, u32 __user *, size, u32, flags)
{
	u32 total_size = hvk_active_cnt * sizeof(*ids);
	u32 usize;

	if (flags)
		return -EINVAL;
	if (get_user(usize, size))
		return -EFAULT;
	// Stored before the room check, so a caller refused with -E2BIG still learns the size: three
	// modules need 24 bytes.
	if (put_user(total_size, size))
		return -EFAULT;
	if (usize < total_size)
		return -E2BIG;
	for (u32 i = 0; i < hvk_active_cnt; i++)
		if (put_user(hvk_idlist[i]->id, ids++))
			return -EFAULT;
	return hvk_active_cnt;
}
