// Security identifiers: every label gets a 32-bit secid when it is made
// and gives it back when it is destroyed; audit filters, packet marks and
// process secids name labels by it and turn it into text and back.
//
// Locking: the id array's own lock, with interrupts disabled, guards
// allocation, update and release; lookups use its lock-free read path and
// the caller keeps the label alive.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/xarray.h>

#include "include/label.h"
#include "include/policy.h"
#include "include/secid.h"

/* 0 means no secid; 1 is never handed out either. */
#define AA_FIRST_SECID 2

static DEFINE_XARRAY_FLAGS(aa_secids, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC);

extern "C" int aa_alloc_secid(struct aa_label *label, gfp_t gfp)
{
	unsigned long flags;
	xa_lock_irqsave(&aa_secids, flags);
	int ret = __xa_alloc(&aa_secids, &label->secid, label, XA_LIMIT(AA_FIRST_SECID, INT_MAX), gfp);
	xa_unlock_irqrestore(&aa_secids, flags);
	if (ret < 0) {
		label->secid = AA_SECID_INVALID;
		return ret;
	}
	return 0;
}

extern "C" void aa_free_secid(u32 secid)
{
	unsigned long flags;
	xa_lock_irqsave(&aa_secids, flags);
	__xa_erase(&aa_secids, secid);
	xa_unlock_irqrestore(&aa_secids, flags);
}

extern "C" void aa_secid_update(u32 secid, struct aa_label *label)
{
	unsigned long flags;
	xa_lock_irqsave(&aa_secids, flags);
	__xa_store(&aa_secids, secid, label, 0);
	xa_unlock_irqrestore(&aa_secids, flags);
}

extern "C" struct aa_label *aa_secid_to_label(u32 secid)
{
	return static_cast<struct aa_label *>(xa_load(&aa_secids, secid));
}

extern "C" int avermor_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	struct aa_label *label = aa_secid_to_label(secid);
	if (!label)
		return -EINVAL;
	int flags = LABEL_PRINT_SUBNS | LABEL_PRINT_HIDE_UNCONFINED | LABEL_PRINT_FROM_ROOT;
	if (avermor_display_secid_mode)
		flags |= LABEL_PRINT_MODE;
	int len = secdata ? aa_label_asxprint(secdata, root_ns, label, flags, GFP_ATOMIC)
			  : aa_label_snxprint(nullptr, 0, root_ns, label, flags);
	if (len < 0)
		return -ENOMEM;
	*seclen = u32(len);
	return 0;
}

extern "C" int avermor_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	struct aa_label *label = aa_label_strn_parse(&root_ns->unconfined->label, secdata, seclen, GFP_KERNEL, false,
						     false);
	if (IS_ERR(label))
		return int(PTR_ERR(label));
	*secid = label->secid;
	aa_put_label(label);
	return 0;
}

extern "C" void avermor_release_secctx(char *secdata, u32 seclen)
{
	kfree(secdata);
}
