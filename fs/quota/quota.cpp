/* The quotactl system calls: decode the command, find and lock the file
 * system, check who may ask, and convert between the user records and the
 * quota core's. On/off commands hold s_umount exclusively, the others
 * shared. */
#include <korvu/blkdev.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/nospec.h>
#include <korvu/path.h>
#include <korvu/security.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/quota.h>

#include "dquot_internal.h"

namespace {

// Serves the quotactl calls, by device name or by file descriptor. Both split the command word
// into command and type, obtain the superblock with s_umount held, and hand over to do_quotactl,
// which checks permission and dispatches to the file system's s_qcop. The handlers copy user
// records in or out and convert them to qc_dqblk or qc_info, the one form s_qcop takes, whichever
// of the two user layouts the command uses. An operation the file system does not provide mostly
// ends in -ENOSYS.
bool is_onoff(int cmd) { return cmd == QCMD_ON || cmd == QCMD_OFF || cmd == QCMD_X_ON || cmd == QCMD_X_OFF; }

// Decides whether a command has to wait for a frozen file system or take write access to the
// mount. A command not listed counts as writing, and that includes QCMD_GETQUOTA and
// QCMD_GETNEXTQUOTA.
bool counts_as_writing(int cmd)
{
	switch (cmd) {
	case QCMD_SYNC:
	case QCMD_GETFMT:
	case QCMD_GETINFO:
	case QCMD_X_GETQUOTA:
	case QCMD_X_GETQSTAT:
	case QCMD_X_QUOTASYNC:
	case QCMD_X_GETQSTATV:
	case QCMD_X_GETNEXTQUOTA:
		return false;
	}
	return true;
}

int check_quotactl_permission(int type, int cmd, u32 id)
{
	switch (cmd) {
	case QCMD_SYNC:
	case QCMD_GETFMT:
	case QCMD_GETINFO:
	case QCMD_X_GETQSTAT:
	case QCMD_X_GETQSTATV:
	case QCMD_X_QUOTASYNC:
		return 0;
	case QCMD_GETQUOTA:
	case QCMD_X_GETQUOTA:
		// Users may read their own record and that of a group they are in. Another id, or a
		// project, falls through to the capability test.
		if ((type == USRQUOTA && uid_eq(current_euid(), make_kuid(current_user_ns(), id))) ||
		    (type == GRPQUOTA && in_egroup_p(make_kgid(current_user_ns(), id))))
			return 0;
		[[fallthrough]];
	default:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
	}
	return 0;
}

// Rounds up, so that a small nonzero limit does not turn into 0. With a 1024-byte unit, 1 byte
// gives 1 and 1025 bytes give 2.
s64 to_kb_up(s64 bytes) { return (bytes + QIF_DQBLKSIZE - 1) >> QIF_DQBLKSIZE_BITS; }

void copy_to_if_dqblk(struct if_dqblk *dst, const struct qc_dqblk *src)
{
	*dst = {};
	dst->dqb_bhardlimit = (u64)to_kb_up((s64)src->d_spc_hardlimit);
	dst->dqb_bsoftlimit = (u64)to_kb_up((s64)src->d_spc_softlimit);
	// Usage stays in bytes; only the two space limits are in QIF_DQBLKSIZE units.
	dst->dqb_curspace = src->d_space;
	dst->dqb_ihardlimit = src->d_ino_hardlimit;
	dst->dqb_isoftlimit = src->d_ino_softlimit;
	dst->dqb_curinodes = src->d_ino_count;
	dst->dqb_btime = (u64)src->d_spc_timer;
	dst->dqb_itime = (u64)src->d_ino_timer;
	dst->dqb_valid = QIF_ALL;
}

// The values are copied whether valid or not; d_fieldmask alone tells set_dqblk which of them to
// apply. One user bit can stand for two fields: QIF_BLIMITS selects both the soft and the hard
// space limit.
void copy_from_if_dqblk(struct qc_dqblk *dst, const struct if_dqblk *src)
{
	*dst = {};
	dst->d_spc_hardlimit = src->dqb_bhardlimit << QIF_DQBLKSIZE_BITS;
	dst->d_spc_softlimit = src->dqb_bsoftlimit << QIF_DQBLKSIZE_BITS;
	dst->d_space = src->dqb_curspace;
	dst->d_ino_hardlimit = src->dqb_ihardlimit;
	dst->d_ino_softlimit = src->dqb_isoftlimit;
	dst->d_ino_count = src->dqb_curinodes;
	dst->d_spc_timer = (s64)src->dqb_btime;
	dst->d_ino_timer = (s64)src->dqb_itime;
	if (src->dqb_valid & QIF_BLIMITS)
		dst->d_fieldmask |= QCM_SPC_SOFT | QCM_SPC_HARD;
	if (src->dqb_valid & QIF_SPACE)
		dst->d_fieldmask |= QCM_SPACE;
	if (src->dqb_valid & QIF_ILIMITS)
		dst->d_fieldmask |= QCM_INO_SOFT | QCM_INO_HARD;
	if (src->dqb_valid & QIF_INODES)
		dst->d_fieldmask |= QCM_INO_COUNT;
	if (src->dqb_valid & QIF_BTIME)
		dst->d_fieldmask |= QCM_SPC_TIMER;
	if (src->dqb_valid & QIF_ITIME)
		dst->d_fieldmask |= QCM_INO_TIMER;
}

// Bytes to 512-byte units, rounded up: 512 gives 1 and 513 gives 2. quota_setxquota shifts left by
// 9 to go back.
s64 to_bb_up(u64 bytes) { return (s64)((bytes + 511) >> 9); }

void copy_to_xfs_dqblk(struct fs_disk_quota *dst, const struct qc_dqblk *src, int type, u32 id)
{
	*dst = {};
	// The timers are 32 bits wide here. If one does not fit, bit 0x8000 is set and bits 32 to 39
	// of all three go to the hi fields: 4294967301 becomes hi 1 and low 5.
	auto fits = [](s64 t) { return t >= INT32_MIN && t <= INT32_MAX; };
	if (!fits(src->d_ino_timer) || !fits(src->d_spc_timer) || !fits(src->d_rt_spc_timer)) {
		dst->d_fieldmask = 0x8000;
		dst->d_itimer_hi = (s8)(src->d_ino_timer >> 32);
		dst->d_btimer_hi = (s8)(src->d_spc_timer >> 32);
		dst->d_rtbtimer_hi = (s8)(src->d_rt_spc_timer >> 32);
	}
	dst->d_version = 1;
	dst->d_flags = type == USRQUOTA ? 1 : type == PRJQUOTA ? 2 : 4;
	dst->d_id = id;
	dst->d_blk_hardlimit = (u64)to_bb_up(src->d_spc_hardlimit);
	dst->d_blk_softlimit = (u64)to_bb_up(src->d_spc_softlimit);
	dst->d_ino_hardlimit = src->d_ino_hardlimit;
	dst->d_ino_softlimit = src->d_ino_softlimit;
	dst->d_bcount = (u64)to_bb_up(src->d_space);
	dst->d_icount = src->d_ino_count;
	dst->d_itimer = (s32)src->d_ino_timer;
	dst->d_btimer = (s32)src->d_spc_timer;
	dst->d_iwarns = (u16)src->d_ino_warns;
	dst->d_bwarns = (u16)src->d_spc_warns;
	dst->d_rtb_hardlimit = (u64)to_bb_up(src->d_rt_spc_hardlimit);
	dst->d_rtb_softlimit = (u64)to_bb_up(src->d_rt_spc_softlimit);
	dst->d_rtbcount = (u64)to_bb_up(src->d_rt_space);
	dst->d_rtbtimer = (s32)src->d_rt_spc_timer;
	dst->d_rtbwarns = (u16)src->d_rt_spc_warns;
}

// Joins the halves split by copy_to_xfs_dqblk. The low half is taken unsigned, or its sign would
// overwrite the high bits: hi 0 with low -1 gives 4294967295. Without bit 0x8000, hi is ignored
// and low keeps its sign.
s64 xfs_timer(const struct fs_disk_quota *src, s32 lo, s8 hi)
{
	if (src->d_fieldmask & 0x8000)
		return (s64)hi << 32 | (u32)lo;
	return lo;
}

int quota_getinfo(struct super_block *sb, int type, void __user *addr)
{
	struct qc_state state;
	if (!sb->s_qcop->get_state)
		return -ENOSYS;
	int ret = sb->s_qcop->get_state(sb, &state);
	if (ret)
		return ret;
	struct qc_type_state *tstate = &state.s_state[type];
	// Without accounting there is no info to report for the type, hence -ESRCH rather than a
	// record of zeros.
	if (!(tstate->flags & QCS_ACCOUNTING))
		return -ESRCH;
	// Zeroed first, so that no stack contents reach the user in fields left unset.
	struct if_dqinfo uinfo = {};
	uinfo.dqi_bgrace = tstate->spc_timelimit;
	uinfo.dqi_igrace = tstate->ino_timelimit;
	if (tstate->flags & QCS_SYSFILE)
		uinfo.dqi_flags |= DQF_INFO_SYS_FILE;
	if (tstate->flags & QCS_ROOT_SQUASH)
		uinfo.dqi_flags |= DQF_INFO_ROOT_SQUASH;
	uinfo.dqi_valid = IIF_ALL;
	return copy_to_user(addr, &uinfo, sizeof(uinfo)) ? -EFAULT : 0;
}

int quota_setinfo(struct super_block *sb, int type, void __user *addr)
{
	struct if_dqinfo info;
	if (copy_from_user(&info, addr, sizeof(info)))
		return -EFAULT;
	if (!sb->s_qcop->set_info)
		return -ENOSYS;
	// Unknown bits are refused rather than ignored, so a caller learns that its request was not
	// understood.
	if (info.dqi_valid & ~IIF_ALL)
		return -EINVAL;
	struct qc_info qinfo = {};
	if (info.dqi_valid & IIF_FLAGS) {
		// Root squash is the one flag a user may change; DQF_INFO_SYS_FILE is reported by
		// quota_getinfo but not accepted here.
		if (info.dqi_flags & ~DQF_INFO_ROOT_SQUASH)
			return -EINVAL;
		qinfo.i_flags = info.dqi_flags & DQF_INFO_ROOT_SQUASH ? QCS_ROOT_SQUASH : 0;
		qinfo.i_fieldmask |= QCM_FLAGS;
	}
	if (info.dqi_valid & IIF_BGRACE) {
		qinfo.i_spc_timelimit = (unsigned int)info.dqi_bgrace;
		qinfo.i_fieldmask |= QCM_SPC_TIMER;
	}
	if (info.dqi_valid & IIF_IGRACE) {
		qinfo.i_ino_timelimit = (unsigned int)info.dqi_igrace;
		qinfo.i_fieldmask |= QCM_INO_TIMER;
	}
	return sb->s_qcop->set_info(sb, type, &qinfo);
}

/* The caller's id as the file system sees it, or -EINVAL. */
int map_qid(struct super_block *sb, int type, u32 id, struct kqid *qid)
{
	*qid = make_kqid(current_user_ns(), (enum quota_type)type, id);
	// The id must exist in the caller's namespace and also have a number in the file system's,
	// since either mapping can be missing.
	if (!qid_valid(*qid) || from_kqid(sb->s_user_ns, *qid) == INVALID_QID_VAL)
		return -EINVAL;
	return 0;
}

/* id's limits and usage, or with next those of the first id from id on
 * that has a record (its id in *qid). */
static int fetch_dqblk(struct super_block *sb, int type, u32 id, bool next, struct kqid *qid, struct qc_dqblk *qdq)
{
	// The operation is looked for before the id is mapped, so a file system without it gives
	// -ENOSYS even for a bad id.
	if (next ? !sb->s_qcop->get_nextdqblk : !sb->s_qcop->get_dqblk)
		return -ENOSYS;
	int ret = map_qid(sb, type, id, qid);
	if (ret)
		return ret;
	return next ? sb->s_qcop->get_nextdqblk(sb, qid, qdq) : sb->s_qcop->get_dqblk(sb, *qid, qdq);
}

int quota_getquota(struct super_block *sb, int type, u32 id, void __user *addr)
{
	struct kqid qid;
	struct qc_dqblk fdq;
	int ret = fetch_dqblk(sb, type, id, false, &qid, &fdq);
	if (ret)
		return ret;
	struct if_dqblk idq;
	copy_to_if_dqblk(&idq, &fdq);
	return copy_to_user(addr, &idq, sizeof(idq)) ? -EFAULT : 0;
}

int quota_getnextquota(struct super_block *sb, int type, u32 id, void __user *addr)
{
	struct kqid qid;
	struct qc_dqblk fdq;
	int ret = fetch_dqblk(sb, type, id, true, &qid, &fdq);
	if (ret)
		return ret;
	struct if_nextdqblk idq = {};
	// The leading fields of if_nextdqblk are filled as an if_dqblk. dqb_id is set afterwards
	// because the helper first clears everything an if_dqblk covers.
	copy_to_if_dqblk(reinterpret_cast<struct if_dqblk *>(&idq), &fdq);
	idq.dqb_id = from_kqid(current_user_ns(), qid);
	return copy_to_user(addr, &idq, sizeof(idq)) ? -EFAULT : 0;
}

/* The user's record of size bytes copied into rec and id mapped, for a
 * command that sets a record. */
int prepare_set(struct super_block *sb, int type, u32 id, void __user *addr, void *rec, size_t size, struct kqid *qid)
{
	// The order decides the error: a bad pointer gives -EFAULT even where setting records is not
	// supported, and the id is judged last.
	if (copy_from_user(rec, addr, size))
		return -EFAULT;
	if (!sb->s_qcop->set_dqblk)
		return -ENOSYS;
	return map_qid(sb, type, id, qid);
}

int quota_setquota(struct super_block *sb, int type, u32 id, void __user *addr)
{
	struct if_dqblk idq;
	struct kqid qid;
	int ret = prepare_set(sb, type, id, addr, &idq, sizeof(idq), &qid);
	if (ret)
		return ret;
	struct qc_dqblk fdq;
	copy_from_if_dqblk(&fdq, &idq);
	return sb->s_qcop->set_dqblk(sb, qid, &fdq);
}

int quota_getxquota(struct super_block *sb, int type, u32 id, void __user *addr, bool next)
{
	struct kqid qid;
	struct qc_dqblk qdq;
	int ret = fetch_dqblk(sb, type, id, next, &qid, &qdq);
	if (ret)
		return ret;
	struct fs_disk_quota fdq;
	// With next the record found may belong to a higher id than the one asked for, so the id is
	// taken from qid, translated to the caller's namespace.
	copy_to_xfs_dqblk(&fdq, &qdq, type, next ? from_kqid(current_user_ns(), qid) : id);
	return copy_to_user(addr, &fdq, sizeof(fdq)) ? -EFAULT : 0;
}

#define QC_TIMER_MASK (QCM_SPC_TIMER | QCM_INO_TIMER | QCM_RT_SPC_TIMER)
#define QC_WARNS_MASK (QCM_SPC_WARNS | QCM_INO_WARNS | QCM_RT_SPC_WARNS)

int quota_setxquota(struct super_block *sb, int type, u32 id, void __user *addr)
{
	struct fs_disk_quota fdq;
	struct kqid qid;
	int ret = prepare_set(sb, type, id, addr, &fdq, sizeof(fdq), &qid);
	if (ret)
		return ret;
	// Bit 0x8000 only says that the hi timer bytes are in use and selects no field, so it is
	// masked off; xfs_timer reads it from fdq itself.
	int mask = fdq.d_fieldmask & 0x7fff;
	// Timer and warning bits for id 0 go to set_info and are then removed from mask. A request
	// with a space limit and a timer for id 0 thus changes the type's default timer and id 0's own
	// limit.
	if (from_kqid(sb->s_user_ns, qid) == 0 && (mask & (QC_TIMER_MASK | QC_WARNS_MASK))) {
		/* The defaults of the type, not id 0's record. */
		struct qc_info qinfo = {};
		if (!sb->s_qcop->set_info)
			return -EINVAL;
		qinfo.i_fieldmask = mask & (QC_TIMER_MASK | QC_WARNS_MASK);
		qinfo.i_spc_timelimit = (unsigned int)fdq.d_btimer;
		qinfo.i_ino_timelimit = (unsigned int)fdq.d_itimer;
		qinfo.i_rt_spc_timelimit = (unsigned int)fdq.d_rtbtimer;
		qinfo.i_spc_warnlimit = fdq.d_bwarns;
		qinfo.i_ino_warnlimit = fdq.d_iwarns;
		qinfo.i_rt_spc_warnlimit = fdq.d_rtbwarns;
		ret = sb->s_qcop->set_info(sb, type, &qinfo);
		if (ret)
			return ret;
		mask &= ~(QC_TIMER_MASK | QC_WARNS_MASK);
	}
	struct qc_dqblk qdq = {};
	// The record counts space in 512-byte units, so a limit of 8 becomes 4096 bytes.
	qdq.d_spc_hardlimit = fdq.d_blk_hardlimit << 9;
	qdq.d_spc_softlimit = fdq.d_blk_softlimit << 9;
	qdq.d_ino_hardlimit = fdq.d_ino_hardlimit;
	qdq.d_ino_softlimit = fdq.d_ino_softlimit;
	qdq.d_space = fdq.d_bcount << 9;
	qdq.d_ino_count = fdq.d_icount;
	qdq.d_ino_timer = xfs_timer(&fdq, fdq.d_itimer, fdq.d_itimer_hi);
	qdq.d_spc_timer = xfs_timer(&fdq, fdq.d_btimer, fdq.d_btimer_hi);
	qdq.d_ino_warns = fdq.d_iwarns;
	qdq.d_spc_warns = fdq.d_bwarns;
	qdq.d_rt_spc_hardlimit = fdq.d_rtb_hardlimit << 9;
	qdq.d_rt_spc_softlimit = fdq.d_rtb_softlimit << 9;
	qdq.d_rt_space = fdq.d_rtbcount << 9;
	qdq.d_rt_spc_timer = xfs_timer(&fdq, fdq.d_rtbtimer, fdq.d_rtbtimer_hi);
	qdq.d_rt_spc_warns = fdq.d_rtbwarns;
	qdq.d_fieldmask = mask;
	return sb->s_qcop->set_dqblk(sb, qid, &qdq);
}

// Shared by the commands whose argument is one 32-bit flags word. op may be null, which is looked
// at only after the copy, so a bad pointer is reported first.
int quota_u32_op(struct super_block *sb, void __user *addr, int (*op)(struct super_block *, unsigned int))
{
	u32 flags;
	if (copy_from_user(&flags, addr, sizeof(flags)))
		return -EFAULT;
	if (!op)
		return -ENOSYS;
	return op(sb, flags);
}

void quota_sync_one(struct super_block *sb, void *arg)
{
	int type = *(int *)arg;
	// iterate_supers also visits file systems without quota or without this type; they are passed
	// over, and the result of a sync is not collected.
	if (sb->s_qcop && sb->s_qcop->quota_sync && (sb->s_quota_types & (1u << type)))
		sb->s_qcop->quota_sync(sb, type);
}

/* The superblock on the named block device, s_umount held. */
struct super_block *quotactl_block(const char __user *special, int cmd)
{
	struct filename *tmp = getname(special);
	if (IS_ERR(tmp))
		return reinterpret_cast<struct super_block *>(tmp);
	dev_t dev;
	int error = lookup_bdev(tmp->name, &dev);
	// The name is needed only for the lookup, so it is released before the error is examined.
	putname(tmp);
	if (error)
		return static_cast<struct super_block *>(ERR_PTR(error));
	// The same is_onoff test picks the matching drop in the quotactl call; the two have to agree
	// on how s_umount was taken.
	bool excl = is_onoff(cmd);
	for (;;) {
		struct super_block *sb = user_get_super(dev, excl);
		if (!sb)
			return static_cast<struct super_block *>(ERR_PTR(-ENODEV));
		if (counts_as_writing(cmd) && sb->s_writers.frozen != SB_UNFROZEN) {
			if (excl)
				drop_super_exclusive(sb);
			else
				drop_super(sb);
			/* Wait for the thaw, then start over. */
			sb_start_write(sb);
			sb_end_write(sb);
			continue;
		}
		return sb;
	}
}

} // namespace

extern "C" int do_quotactl(struct super_block *sb, int type, int cmd, u32 id, void __user *addr, const struct path *path)
{
	// Both callers have refused types of MAXQUOTAS and up. This keeps a mispredicted branch from
	// indexing past the per-type arrays as well.
	type = (int)array_index_nospec((unsigned int)type, (unsigned int)MAXQUOTAS);
	if (!sb->s_qcop)
		return -ENOSYS;
	if (!(sb->s_quota_types & (1u << type)))
		return -EINVAL;
	// The permission check and the security hook both come before the dispatch, so no handler has
	// to ask again.
	int ret = check_quotactl_permission(type, cmd, id);
	if (ret < 0)
		return ret;
	ret = security_quotactl(cmd, type, (int)id, sb);
	if (ret)
		return ret;
	switch (cmd) {
	case QCMD_ON:
		// A file system with quota_enable keeps its own quota files, so the path is not used and
		// an error in it does not matter.
		if (sb->s_qcop->quota_enable)
			return sb->s_qcop->quota_enable(sb, qtype_enforce_flag(type));
		// A path that failed to resolve is carried this far as an error pointer and reported only
		// now that it is needed.
		if (IS_ERR(path))
			return PTR_ERR(path);
		if (!sb->s_qcop->quota_on)
			return -ENOSYS;
		return sb->s_qcop->quota_on(sb, type, (int)id, path);
	case QCMD_OFF:
		if (sb->s_qcop->quota_disable)
			return sb->s_qcop->quota_disable(sb, qtype_enforce_flag(type));
		if (!sb->s_qcop->quota_off)
			return -ENOSYS;
		return sb->s_qcop->quota_off(sb, type);
	case QCMD_GETFMT: {
		if (!sb_has_quota_active(sb, type))
			return -ESRCH;
		// Copied to a local first, so the user gets exactly 32 bits.
		u32 fmt = (u32)sb_dqopt(sb)->info[type].dqi_fmt_id;
		return copy_to_user(addr, &fmt, sizeof(fmt)) ? -EFAULT : 0;
	}
	case QCMD_GETINFO:
		return quota_getinfo(sb, type, addr);
	case QCMD_SETINFO:
		return quota_setinfo(sb, type, addr);
	case QCMD_GETQUOTA:
		return quota_getquota(sb, type, id, addr);
	case QCMD_GETNEXTQUOTA:
		return quota_getnextquota(sb, type, id, addr);
	case QCMD_SETQUOTA:
		return quota_setquota(sb, type, id, addr);
	case QCMD_SYNC:
		if (!sb->s_qcop->quota_sync)
			return -ENOSYS;
		return sb->s_qcop->quota_sync(sb, type);
	case QCMD_X_ON:
		return quota_u32_op(sb, addr, sb->s_qcop->quota_enable);
	case QCMD_X_OFF:
		return quota_u32_op(sb, addr, sb->s_qcop->quota_disable);
	case QCMD_X_QUOTARM:
		return quota_u32_op(sb, addr, sb->s_qcop->rm_xquota);
	case QCMD_X_GETQUOTA:
		return quota_getxquota(sb, type, id, addr, false);
	case QCMD_X_GETNEXTQUOTA:
		return quota_getxquota(sb, type, id, addr, true);
	case QCMD_X_SETQLIM:
		return quota_setxquota(sb, type, id, addr);
	case QCMD_X_QUOTASYNC:
		return sb->s_flags & SB_RDONLY ? -EROFS : 0;
	default:
		return -EINVAL;
	}
}

SYSCALL_DEFINE4(quotactl, unsigned int, cmd, const char __user *, special, u32, id, void __user *, addr)
{
	unsigned int cmds = cmd >> SUBCMDSHIFT;
	unsigned int type = cmd & SUBCMDMASK;
	if (type >= MAXQUOTAS)
		return -EINVAL;
	// Only a sync makes sense without a device; it then goes over all superblocks.
	if (!special) {
		if ((int)cmds != QCMD_SYNC)
			return -ENODEV;
		int ret = security_quotactl((int)cmds, (int)type, 0, nullptr);
		if (ret)
			return ret;
		int t = (int)type;
		iterate_supers(quota_sync_one, &t);
		return 0;
	}
	struct path path, *pathp = nullptr;
	// Resolved before the superblock is locked: following a path may trigger an automount that
	// needs s_umount, and could deadlock with it held.
	if ((int)cmds == QCMD_ON) {
		int ret = user_path_at(AT_FDCWD, static_cast<const char __user *>(addr), LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &path);
		pathp = ret ? static_cast<struct path *>(ERR_PTR(ret)) : &path;
	}
	struct super_block *sb = quotactl_block(special, (int)cmds);
	long ret;
	if (IS_ERR(sb)) {
		ret = PTR_ERR(sb);
	} else {
		ret = do_quotactl(sb, (int)type, (int)cmds, id, addr, pathp);
		if (is_onoff((int)cmds))
			drop_super_exclusive(sb);
		else
			drop_super(sb);
	}
	// path holds a reference only if the lookup succeeded; pathp is null for other commands and an
	// error pointer after a failed lookup.
	if (pathp && !IS_ERR(pathp))
		path_put(pathp);
	return ret;
}

SYSCALL_DEFINE4(quotactl_fd, unsigned int, fd, unsigned int, cmd, u32, id, void __user *, addr)
{
	unsigned int cmds = cmd >> SUBCMDSHIFT;
	unsigned int type = cmd & SUBCMDMASK;
	struct fd f = fdget_raw(fd);
	if (!fd_file(f))
		return -EBADF;
	long ret = -EINVAL;
	if (type >= MAXQUOTAS)
		goto out;
	// Write access comes before s_umount, as it may wait for a thaw, and thawing needs s_umount.
	// If it is refused, out skips the matching mnt_drop_write.
	if (counts_as_writing((int)cmds)) {
		ret = mnt_want_write(fd_file(f)->f_path.mnt);
		if (ret)
			goto out;
	}
	{
		struct super_block *sb = fd_file(f)->f_path.mnt->mnt_sb;
		bool excl = is_onoff((int)cmds);
		if (excl)
			down_write(&sb->s_umount);
		else
			down_read(&sb->s_umount);
		// This call has no argument for a quota file path, so QCMD_ON gets -EINVAL from the error
		// pointer unless the file system has quota_enable.
		ret = do_quotactl(sb, (int)type, (int)cmds, id, addr, static_cast<struct path *>(ERR_PTR(-EINVAL)));
		if (excl)
			up_write(&sb->s_umount);
		else
			up_read(&sb->s_umount);
	}
	if (counts_as_writing((int)cmds))
		mnt_drop_write(fd_file(f)->f_path.mnt);
out:
	fdput(f);
	return ret;
}
