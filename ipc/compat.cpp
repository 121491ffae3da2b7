// The permission blocks of 32-bit callers. IPC_SET takes only the owner
// and the mode from them; the STAT commands write every field, the old
// block with 16-bit identities, where one that does not fit reads as the
// overflow identity.
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>

#include "compat.h"

static u16 low_uid(unsigned int id) { return id > 0xffff ? (u16)overflowuid : (u16)id; }
static u16 low_gid(unsigned int id) { return id > 0xffff ? (u16)overflowgid : (u16)id; }

/* The owner and the mode of either block, widened with zeros. */
template <typename Block> static int get_perm_block(struct ipc64_perm *to, Block __user *from)
{
	Block v;

	if (copy_from_user(&v, from, sizeof(v)))
		return -EFAULT;
	to->uid = v.uid;
	to->gid = v.gid;
	to->mode = v.mode;
	return 0;
}

extern "C" {

int get_compat_ipc64_perm(struct ipc64_perm *to, struct compat_ipc64_perm __user *from)
{
	return get_perm_block(to, from);
}

int get_compat_ipc_perm(struct ipc64_perm *to, struct compat_ipc_perm __user *from)
{
	return get_perm_block(to, from);
}

void to_compat_ipc64_perm(struct compat_ipc64_perm *to, struct ipc64_perm *from)
{
	to->key = from->key;
	to->uid = from->uid;
	to->gid = from->gid;
	to->cuid = from->cuid;
	to->cgid = from->cgid;
	to->mode = (compat_mode_t)from->mode;
	to->seq = from->seq;
}

void to_compat_ipc_perm(struct compat_ipc_perm *to, struct ipc64_perm *from)
{
	to->key = from->key;
	to->uid = low_uid(from->uid);
	to->gid = low_gid(from->gid);
	to->cuid = low_uid(from->cuid);
	to->cgid = low_gid(from->cgid);
	to->mode = (compat_mode_t)from->mode;
	to->seq = from->seq;
}

} // extern "C"
