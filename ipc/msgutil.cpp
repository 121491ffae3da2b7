// Message records. A message of len bytes is one allocation of the
// 48-byte header with up to 4,048 bytes of text, then as many segments as
// needed, each an 8-byte link with up to 4,088 bytes: no allocation is
// larger than a page, and the loops over long messages yield between
// pieces.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/msg.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

struct msg_msgseg {
	struct msg_msgseg *next;
	/* The next part of the text follows. */
};

#define DATALEN_MSG ((size_t)PAGE_SIZE - sizeof(struct msg_msg))
#define DATALEN_SEG ((size_t)PAGE_SIZE - sizeof(struct msg_msgseg))

static kmem_buckets *msg_buckets;

static int init_msg_buckets(void)
{
	/* User copies stay within the text area of a header. */
	msg_buckets = kmem_buckets_create("msg_msg", SLAB_ACCOUNT, sizeof(struct msg_msg), (unsigned int)DATALEN_MSG,
					  nullptr);
	return 0;
}
subsys_initcall(init_msg_buckets);

static struct msg_msg *alloc_msg(size_t len)
{
	struct msg_msgseg **pseg;
	struct msg_msg *msg;
	size_t alen;

	alen = min(len, DATALEN_MSG);
	msg = (struct msg_msg *)kmem_buckets_alloc(msg_buckets, sizeof(*msg) + alen, GFP_KERNEL);
	if (!msg)
		return nullptr;
	msg->next = nullptr;
	msg->security = nullptr;

	len -= alen;
	pseg = &msg->next;
	while (len > 0) {
		struct msg_msgseg *seg;

		cond_resched();
		alen = min(len, DATALEN_SEG);
		seg = (struct msg_msgseg *)kmalloc(sizeof(*seg) + alen, GFP_KERNEL_ACCOUNT);
		if (!seg)
			goto out_err;
		*pseg = seg;
		seg->next = nullptr;
		pseg = &seg->next;
		len -= alen;
	}
	return msg;

out_err:
	free_msg(msg);
	return nullptr;
}

extern "C" {

struct msg_msg *load_msg(const void __user *src, size_t len)
{
	struct msg_msg *msg;
	struct msg_msgseg *seg;
	int err = -EFAULT;
	size_t alen;

	msg = alloc_msg(len);
	if (!msg)
		return (struct msg_msg *)ERR_PTR(-ENOMEM);

	alen = min(len, DATALEN_MSG);
	if (copy_from_user(msg + 1, src, alen))
		goto out_err;

	for (seg = msg->next; seg; seg = seg->next) {
		len -= alen;
		src = (const char __user *)src + alen;
		alen = min(len, DATALEN_SEG);
		if (copy_from_user(seg + 1, src, alen))
			goto out_err;
	}

	err = security_msg_msg_alloc(msg);
	if (err)
		goto out_err;
	return msg;

out_err:
	free_msg(msg);
	return (struct msg_msg *)ERR_PTR(err);
}

struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst)
{
	struct msg_msgseg *dst_pseg, *src_pseg;
	size_t len = src->m_ts;
	size_t alen;

	if (src->m_ts > dst->m_ts)
		return (struct msg_msg *)ERR_PTR(-EINVAL);

	alen = min(len, DATALEN_MSG);
	memcpy(dst + 1, src + 1, alen);

	for (dst_pseg = dst->next, src_pseg = src->next; src_pseg; dst_pseg = dst_pseg->next, src_pseg = src_pseg->next) {
		len -= alen;
		alen = min(len, DATALEN_SEG);
		memcpy(dst_pseg + 1, src_pseg + 1, alen);
	}

	dst->m_type = src->m_type;
	dst->m_ts = src->m_ts;
	return dst;
}

int store_msg(void __user *dest, struct msg_msg *msg, size_t len)
{
	struct msg_msgseg *seg;
	size_t alen;

	alen = min(len, DATALEN_MSG);
	if (copy_to_user(dest, msg + 1, alen))
		return -1;

	for (seg = msg->next; seg; seg = seg->next) {
		len -= alen;
		dest = (char __user *)dest + alen;
		alen = min(len, DATALEN_SEG);
		if (copy_to_user(dest, seg + 1, alen))
			return -1;
	}
	return 0;
}

void free_msg(struct msg_msg *msg)
{
	struct msg_msgseg *seg;

	security_msg_msg_free(msg);
	seg = msg->next;
	kfree(msg);
	while (seg) {
		struct msg_msgseg *tmp = seg->next;

		cond_resched();
		kfree(seg);
		seg = tmp;
	}
}

} // extern "C"
