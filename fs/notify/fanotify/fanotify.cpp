/* fanotify's side of dispatch: which events a group gets, the event
 * records it queues (merged into a queued record of the same object and
 * reporter), and the wait of a permission event for its answer.
 *
 * Merge and insert run under the group's notification_lock; a permission
 * waiter has pinned its marks and left the mark read section, so that the
 * group's destruction can wait for it. */
#include <korvu/cred.h>
#include <korvu/exportfs.h>
#include <korvu/fs.h>
#include <korvu/mempool.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/stringhash.h>
#include <korvu/user_namespace.h>
#include <korvu/wait.h>

#include "fanotify.h"

namespace {

/* At most this many queued records are compared with a new one. */
constexpr int FANOTIFY_MAX_MERGE_EVENTS = 128;

u32 hash_ptr_29(const void *ptr) { return (u32)(((u64)(unsigned long)ptr * 0x61C8864680B583EBull) >> 35); }
u32 hash_32_29(u32 val) { return (u32)(val * 0x61C88647u) >> 3; }

u32 fanotify_hash_fsid(const kernel_fsid_t *fsid)
{
	return hash_32_29((u32)fsid->val[0]) ^ hash_32_29((u32)fsid->val[1]);
}

bool fanotify_fsid_equal(const kernel_fsid_t *a, const kernel_fsid_t *b)
{
	return a->val[0] == b->val[0] && a->val[1] == b->val[1];
}

u32 fanotify_hash_name(const char *name, unsigned int len)
{
	return full_name_hash((const void *)(unsigned long)len, name, len);
}

bool fanotify_info_equal(struct fanotify_info *a, struct fanotify_info *b)
{
	if (a->dir_fh_totlen != b->dir_fh_totlen || a->dir2_fh_totlen != b->dir2_fh_totlen ||
	    a->file_fh_totlen != b->file_fh_totlen || a->name_len != b->name_len || a->name2_len != b->name2_len)
		return false;
	if (a->dir_fh_totlen && !fanotify_fh_equal(fanotify_info_dir_fh(a), fanotify_info_dir_fh(b)))
		return false;
	if (a->dir2_fh_totlen && !fanotify_fh_equal(fanotify_info_dir2_fh(a), fanotify_info_dir2_fh(b)))
		return false;
	if (a->file_fh_totlen && !fanotify_fh_equal(fanotify_info_file_fh(a), fanotify_info_file_fh(b)))
		return false;
	if (a->name_len && memcmp(fanotify_info_name(a), fanotify_info_name(b), a->name_len))
		return false;
	return !a->name2_len || !memcmp(fanotify_info_name2(a), fanotify_info_name2(b), a->name2_len);
}

bool fanotify_should_merge(struct fanotify_event *old, struct fanotify_event *new_event)
{
	pr_debug("%s: old=%p new=%p\n", __func__, old, new_event);
	if (old->hash != new_event->hash || old->type != new_event->type || old->pid != new_event->pid)
		return false;
	/* A directory's event and a file's, or a rename and a move, stay
	 * apart. */
	if ((old->mask & FSN_ISDIR) != (new_event->mask & FSN_ISDIR))
		return false;
	if ((old->mask & FSN_RENAME) != (new_event->mask & FSN_RENAME))
		return false;
	switch (old->type) {
	case FANOTIFY_EVENT_TYPE_PATH: {
		const struct path *a = &FANOTIFY_PE(old)->path, *b = &FANOTIFY_PE(new_event)->path;
		return a->mnt == b->mnt && a->dentry == b->dentry;
	}
	case FANOTIFY_EVENT_TYPE_FID: {
		struct fanotify_fid_event *a = FANOTIFY_FE(old), *b = FANOTIFY_FE(new_event);
		return a->object_fh.type && fanotify_fsid_equal(&a->fsid, &b->fsid) &&
		       fanotify_fh_equal(&a->object_fh, &b->object_fh);
	}
	case FANOTIFY_EVENT_TYPE_FID_NAME: {
		struct fanotify_name_event *a = FANOTIFY_NE(old), *b = FANOTIFY_NE(new_event);
		return a->info.dir_fh_totlen && fanotify_fsid_equal(&a->fsid, &b->fsid) &&
		       fanotify_info_equal(&a->info, &b->info);
	}
	case FANOTIFY_EVENT_TYPE_FS_ERROR:
		return fanotify_fsid_equal(&FANOTIFY_EE(old)->fsid, &FANOTIFY_EE(new_event)->fsid);
	default:
		return false;
	}
}

/* The events of this group among mask, over the marks it has on the
 * objects; match_mask gets the slots that apply. */
u32 fanotify_group_event_mask(struct fsnotify_group *group, struct fsnotify_iter_info *iter_info, u32 *match_mask,
			      u32 event_mask, const void *data, int data_type, struct inode *dir)
{
	const struct path *path = fsnotify_data_path(data, data_type);
	unsigned int fid_mode = fanotify_fid_mode(group);
	bool ondir = event_mask & FAN_ONDIR;
	u32 marks_mask = 0, marks_ignore_mask = 0;

	if (!fid_mode) {
		/* A descriptor can be given only for a directory or a file. */
		if (!path || !(d_is_reg(path->dentry) || d_can_lookup(path->dentry)))
			return 0;
	} else if (!(fid_mode & FAN_REPORT_FID)) {
		/* Only directories can be named to such a group. */
		if (!dir && !ondir)
			return 0;
	}
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = fsnotify_iter_mark(iter_info, type);
		if (!mark)
			continue;
		marks_ignore_mask |= fsnotify_effective_ignore_mask(mark, ondir, type);
		if (ondir && !(mark->mask & FAN_ONDIR))
			continue;
		if (type == FSNOTIFY_ITER_TYPE_PARENT && !(mark->mask & FAN_EVENT_ON_CHILD))
			continue;
		marks_mask |= mark->mask;
		*match_mask |= 1u << type;
	}
	u32 test_mask = event_mask & marks_mask & ~marks_ignore_mask;
	if (!fid_mode)
		return test_mask & FANOTIFY_OUTGOING_EVENTS;
	/* The flags alone are no event. */
	if (!(test_mask & ~(u32)(FAN_ONDIR | FAN_EVENT_ON_CHILD)))
		return 0;
	return test_mask & FANOTIFY_FID_OUTGOING_EVENTS;
}

/* The handle length of inode in bytes, whole words of at most the
 * largest handle; 0 if the inode gives none. */
unsigned int fanotify_encode_fh_len(struct inode *inode)
{
	int dwords = 0;

	if (!inode)
		return 0;
	exportfs_encode_inode_fh(inode, nullptr, &dwords, nullptr, FH_FID);
	unsigned int len = (unsigned int)dwords << 2;
	/* A handle that does not fit is reported invalid. */
	return len > FANOTIFY_MAX_FH_LEN ? 0 : len;
}

u32 fanotify_fh_hash(struct fanotify_fh *fh)
{
	return full_name_hash((const void *)(unsigned long)(fh->type + (fh->len << 8)),
			      (const char *)fanotify_fh_buf(fh), fh->len);
}

/* One name of a name event, with its zero; returns its merge-key part. */
static u32 fanotify_info_copy_name(char *dst, u8 *len, const struct qstr *name)
{
	*len = (u8)name->len;
	memcpy(dst, name->name, name->len);
	dst[name->len] = 0;
	return fanotify_hash_name((const char *)name->name, name->len);
}

/* Fills a name event's variable part, as sized by the caller (handles
 * inline); returns the merge-key contribution. Each part's place follows
 * from the lengths of those before it, so they are filled in order. */
u32 fanotify_fill_info(struct fanotify_info *info, struct inode *dir, unsigned int dir_fh_len,
		       struct inode *dir2, unsigned int dir2_fh_len, struct inode *child, unsigned int child_fh_len,
		       const struct qstr *name, const struct qstr *name2)
{
	u32 hash = 0;

	memset(info, 0, sizeof(*info));
	if (dir)
		info->dir_fh_totlen = (u8)fanotify_encode_fh(fanotify_info_dir_fh(info), dir, dir_fh_len, &hash, 0);
	if (dir2)
		info->dir2_fh_totlen =
			(u8)fanotify_encode_fh(fanotify_info_dir2_fh(info), dir2, dir2_fh_len, &hash, 0);
	if (child)
		info->file_fh_totlen =
			(u8)fanotify_encode_fh(fanotify_info_file_fh(info), child, child_fh_len, &hash, 0);
	if (name && name->len)
		hash ^= fanotify_info_copy_name(fanotify_info_name(info), &info->name_len, name);
	if (name2 && name2->len)
		hash ^= fanotify_info_copy_name(fanotify_info_name2(info), &info->name2_len, name2);
	return hash;
}

/* What an identifier group records of one event. */
struct fanotify_objects {
	struct inode *id;    /* the object: its handle, or the directory's */
	struct inode *child; /* the object as well, beside its directory */
	struct inode *dir2;  /* the new directory of a rename */
	const struct qstr *name;
	const struct qstr *name2;
};

void fanotify_choose_objects(struct fsnotify_group *group, u32 mask, const void *data, int data_type,
			     struct inode *dir, const struct qstr *file_name, u32 match_mask,
			     struct fanotify_objects *obj)
{
	unsigned int fid_mode = fanotify_fid_mode(group);
	struct inode *inode = fsnotify_data_inode(data, data_type);
	bool dirent = mask & ALL_FSNOTIFY_DIRENT_EVENTS;
	struct inode *dirid;

	*obj = {};
	obj->id = dirent && !(fid_mode & FAN_REPORT_TARGET_FID) ? dir : inode;
	if (dirent)
		dirid = dir;
	else if (inode && S_ISDIR(inode->i_mode))
		dirid = inode;
	else
		dirid = dir;

	if (!(fid_mode & FAN_REPORT_DIR_FID) || !dirid)
		return;
	/* The object beside its directory: the target of an entry event
	 * when asked for, any other non-directory with object reporting. */
	bool report_child = dirent ? (fid_mode & FAN_REPORT_TARGET_FID) : (fid_mode & FAN_REPORT_FID) && !(mask & FAN_ONDIR);
	if (report_child && obj->id != dirid)
		obj->child = obj->id;
	obj->id = dirid;
	if ((fid_mode & FAN_REPORT_NAME) && (dirent || !(mask & FAN_ONDIR)))
		obj->name = file_name;
	if (!(mask & FSN_RENAME))
		return;
	struct dentry *moved = fsnotify_data_dentry(data, data_type);
	constexpr u32 old_slots = (1u << FSNOTIFY_ITER_TYPE_SB) | (1u << FSNOTIFY_ITER_TYPE_INODE);
	constexpr u32 new_slots = (1u << FSNOTIFY_ITER_TYPE_SB) | (1u << FSNOTIFY_ITER_TYPE_INODE2);
	if (!(match_mask & old_slots)) {
		obj->id = nullptr;
		obj->name = nullptr;
	}
	if (moved && (match_mask & new_slots)) {
		obj->dir2 = moved->d_parent->d_inode;
		if (fid_mode & FAN_REPORT_NAME)
			obj->name2 = &moved->d_name;
	}
}

struct fanotify_event *fanotify_alloc_fid_event(struct inode *id, unsigned int *hash, gfp_t gfp)
{
	auto *ffe = (struct fanotify_fid_event *)kmem_cache_alloc(fanotify_fid_event_cachep, gfp);

	if (!ffe)
		return nullptr;
	ffe->fae.type = FANOTIFY_EVENT_TYPE_FID;
	ffe->object_fh = {};
	fanotify_encode_fh(&ffe->object_fh, id, fanotify_encode_fh_len(id), hash, gfp);
	return &ffe->fae;
}

struct fanotify_event *fanotify_alloc_name_event(struct fanotify_objects *obj, unsigned int *hash, gfp_t gfp)
{
	unsigned int dir_fh_len = fanotify_encode_fh_len(obj->id);
	unsigned int dir2_fh_len = fanotify_encode_fh_len(obj->dir2);
	unsigned int child_fh_len = fanotify_encode_fh_len(obj->child);
	unsigned int name_len = obj->name ? obj->name->len : 0;
	unsigned int name2_len = obj->name2 ? obj->name2->len : 0;
	size_t size = sizeof(struct fanotify_name_event);

	if (obj->id)
		size += FANOTIFY_FH_HDR_LEN + dir_fh_len;
	if (obj->dir2)
		size += FANOTIFY_FH_HDR_LEN + dir2_fh_len;
	if (obj->child)
		size += FANOTIFY_FH_HDR_LEN + child_fh_len;
	if (name_len)
		size += name_len + 1;
	if (name2_len)
		size += name2_len + 1;
	auto *fne = (struct fanotify_name_event *)kmalloc(size, gfp);
	if (!fne)
		return nullptr;
	fne->fae.type = FANOTIFY_EVENT_TYPE_FID_NAME;
	*hash ^= fanotify_fill_info(&fne->info, obj->id, dir_fh_len, obj->dir2, dir2_fh_len, obj->child,
				    child_fh_len, obj->name, obj->name2);
	pr_debug("%s: size=%u dir_fh_len=%u child_fh_len=%u name_len=%u name='%.*s'\n", __func__, (unsigned int)size,
		 dir_fh_len, child_fh_len, fne->info.name_len, fne->info.name_len, fanotify_info_name(&fne->info));
	return &fne->fae;
}

struct fanotify_event *fanotify_alloc_error_event(struct fsnotify_group *group, const kernel_fsid_t *fsid,
						  const void *data, int data_type, unsigned int *hash)
{
	struct fs_error_report *report = fsnotify_data_error_report(data, data_type);

	if (!report || !group->fanotify_data.error_events_pool)
		return nullptr;
	/* From any context: an empty pool loses the event to overflow. */
	auto *fee = (struct fanotify_error_event *)mempool_alloc_noprof(group->fanotify_data.error_events_pool,
									 GFP_NOWAIT);
	if (!fee)
		return nullptr;
	fee->fae.type = FANOTIFY_EVENT_TYPE_FS_ERROR;
	fee->error = report->error;
	fee->err_count = 1;
	fee->fsid = *fsid;
	fee->object_fh = {};
	/* An error of the whole file system is told against its root. */
	struct inode *inode = report->inode ? report->inode : d_inode(report->sb->s_root);
	unsigned int ignored_hash = 0;
	fanotify_encode_fh(&fee->object_fh, inode, fanotify_encode_fh_len(inode), &ignored_hash, 0);
	*hash ^= fanotify_hash_fsid(fsid);
	return &fee->fae;
}

struct fanotify_event *fanotify_alloc_event(struct fsnotify_group *group, u32 mask, const void *data,
					    int data_type, struct inode *dir, const struct qstr *file_name,
					    const kernel_fsid_t *fsid, u32 match_mask)
{
	const struct path *path = fsnotify_data_path(data, data_type);
	unsigned int fid_mode = fanotify_fid_mode(group);
	gfp_t gfp = GFP_KERNEL_ACCOUNT;
	struct fanotify_event *event;
	struct fanotify_objects obj = {};
	unsigned int hash = 0;

	if (fid_mode)
		fanotify_choose_objects(group, mask, data, data_type, dir, file_name, match_mask, &obj);
	/* A bounded queue would rather lose an event than wake the
	 * out-of-memory killer. */
	if (!fan_group_flag(group, FAN_UNLIMITED_QUEUE))
		gfp |= __GFP_RETRY_MAYFAIL;
	if (fanotify_is_perm_event(mask)) {
		auto *pevent = (struct fanotify_perm_event *)kmem_cache_alloc(fanotify_perm_event_cachep, gfp);
		if (!pevent)
			return nullptr;
		event = &pevent->fae;
		event->type = FANOTIFY_EVENT_TYPE_PATH_PERM;
		pevent->response = 0;
		pevent->state = FAN_EVENT_INIT;
		pevent->fd = FAN_NOFD;
		pevent->path = *path;
		path_get(path);
	} else if (mask & FAN_FS_ERROR) {
		event = fanotify_alloc_error_event(group, fsid, data, data_type, &hash);
	} else if (obj.name || obj.dir2 || obj.child) {
		hash = fanotify_hash_fsid(fsid);
		event = fanotify_alloc_name_event(&obj, &hash, gfp);
		if (event)
			FANOTIFY_NE(event)->fsid = *fsid;
	} else if (fid_mode) {
		hash = fanotify_hash_fsid(fsid);
		event = fanotify_alloc_fid_event(obj.id, &hash, gfp);
		if (event)
			FANOTIFY_FE(event)->fsid = *fsid;
	} else {
		auto *pevent = (struct fanotify_path_event *)kmem_cache_alloc(fanotify_path_event_cachep, gfp);
		if (!pevent)
			return nullptr;
		event = &pevent->fae;
		event->type = FANOTIFY_EVENT_TYPE_PATH;
		pevent->path = *path;
		path_get(path);
		hash = hash_ptr_29(path->mnt) ^ hash_ptr_29(path->dentry);
	}
	if (!event)
		return nullptr;
	fsnotify_init_event(&event->fse);
	INIT_HLIST_NODE(&event->merge_list);
	event->mask = mask;

	struct pid *pid = fan_group_flag(group, FAN_REPORT_TID) ? task_pid(current) : task_tgid(current);
	event->pid = get_pid(pid);
	hash ^= hash_ptr_29((const void *)((unsigned long)pid | ((mask & FSN_ISDIR) ? 1 : 0)));
	event->hash = hash & ((1u << 29) - 1);
	return event;
}

/* The file-system identifier of the first reported mark that has one. */
kernel_fsid_t fanotify_get_fsid(struct fsnotify_iter_info *iter_info)
{
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = fsnotify_iter_mark(iter_info, type);
		if (mark && (READ_ONCE(mark->flags) & FSN_MARK_HAS_FSID))
			return FANOTIFY_MARK(mark)->fsid;
	}
	return {};
}

/* Waits for the reader's answer to a queued permission event and frees
 * the event (unless a kill left it for the answer to free). */
int fanotify_get_response(struct fsnotify_group *group, struct fanotify_perm_event *event)
{
	int ret;

	pr_debug("%s: group=%p event=%p\n", __func__, group, event);
	ret = wait_event_killable(group->fanotify_data.access_waitq, READ_ONCE(event->state) == FAN_EVENT_ANSWERED);
	if (ret < 0) {
		spin_lock(&group->notification_lock);
		if (event->state == FAN_EVENT_REPORTED) {
			/* The answer, when it comes, frees the event. */
			event->state = FAN_EVENT_CANCELED;
			spin_unlock(&group->notification_lock);
			return ret;
		}
		if (event->state == FAN_EVENT_INIT)
			fsnotify_remove_queued_event(group, &event->fae.fse);
		spin_unlock(&group->notification_lock);
	} else {
		ret = (event->response & FANOTIFY_RESPONSE_ACCESS) == FAN_ALLOW ? 0 : -EPERM;
	}
	pr_debug("%s: group=%p event=%p about to return ret=%d\n", __func__, group, event, ret);
	fsnotify_destroy_event(group, &event->fae.fse);
	return ret;
}

} // namespace

extern "C" {

unsigned int fanotify_encode_fh(struct fanotify_fh *fh, struct inode *inode, unsigned int fh_len, unsigned int *hash,
				gfp_t gfp)
{
	int dwords = (int)(fh_len >> 2);
	void *buf = fanotify_fh_inline(fh);
	int type = 0, err = 0;

	fh->type = FILEID_ROOT;
	fh->len = 0;
	fh->flags = 0;
	fh->pad = 0;
	if (!inode)
		return 0;
	if (!fh_len)
		goto out_err;
	/* A handle longer than the record's room goes to its own buffer
	 * (gfp given: the fixed-size identifier record only). */
	if (fh_len > FANOTIFY_INLINE_FH_LEN && gfp) {
		buf = kmalloc(fh_len, gfp);
		if (!buf)
			goto out_err;
		*fanotify_fh_ext_buf_ptr(fh) = (char *)buf;
		fh->flags |= FANOTIFY_FH_FLAG_EXT_BUF;
	}
	type = exportfs_encode_inode_fh(inode, (struct fid *)buf, &dwords, nullptr, FH_FID);
	err = -EINVAL;
	if (type <= 0 || type == FILEID_INVALID || fh_len != (unsigned int)dwords << 2)
		goto out_err;
	fh->type = (u8)type;
	fh->len = (u8)fh_len;
	if (hash)
		*hash ^= fanotify_fh_hash(fh);
	return FANOTIFY_FH_HDR_LEN + fh_len;

out_err:
	pr_warn_ratelimited("fanotify: failed to encode fid (type=%d, len=%d, err=%i)\n", type, fh_len, err);
	if (fanotify_fh_has_ext_buf(fh))
		kfree(*fanotify_fh_ext_buf_ptr(fh));
	fh->type = FANOTIFY_FH_INVALID;
	fh->len = 0;
	fh->flags = 0;
	return FANOTIFY_FH_HDR_LEN;
}

bool fanotify_fh_equal(struct fanotify_fh *fh1, struct fanotify_fh *fh2)
{
	if (fh1->type != fh2->type || fh1->len != fh2->len)
		return false;
	return !fh1->len || !memcmp(fanotify_fh_buf(fh1), fanotify_fh_buf(fh2), fh1->len);
}

int fanotify_merge(struct fsnotify_group *group, struct fsnotify_event *fsn_event)
{
	struct fanotify_event *event = FANOTIFY_E(fsn_event), *old;
	unsigned int bucket = fanotify_event_hash_bucket(event);
	int i = 0;

	pr_debug("%s: group=%p event=%p bucket=%u\n", __func__, group, event, bucket);
	/* A permission question must be asked and answered on its own. */
	if (fanotify_is_perm_event(event->mask))
		return 0;
	hlist_for_each_entry(old, &group->fanotify_data.merge_hash[bucket], merge_list)
	{
		if (++i > FANOTIFY_MAX_MERGE_EVENTS)
			break;
		if (fanotify_should_merge(old, event)) {
			old->mask |= event->mask;
			if (event->type == FANOTIFY_EVENT_TYPE_FS_ERROR)
				FANOTIFY_EE(old)->err_count++;
			return 1;
		}
	}
	return 0;
}

void fanotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *fsn_event)
{
	struct fanotify_event *event = FANOTIFY_E(fsn_event);

	lockdep_assert_held(&group->notification_lock);
	if (!fanotify_is_hashed_event(event))
		return;
	hlist_add_head(&event->merge_list, &group->fanotify_data.merge_hash[fanotify_event_hash_bucket(event)]);
}

int fanotify_handle_event(struct fsnotify_group *group, u32 mask, const void *data, int data_type,
			  struct inode *dir, const struct qstr *file_name, u32 cookie,
			  struct fsnotify_iter_info *iter_info)
{
	u32 match_mask = 0;
	int ret = 0;

	mask = fanotify_group_event_mask(group, iter_info, &match_mask, mask, data, data_type, dir);
	pr_debug("%s: group=%p mask=%x report_mask=%x\n", __func__, group, mask, match_mask);
	if (!mask)
		return 0;
	bool perm = fanotify_is_perm_event(mask);
	/* Marks going away meanwhile: the operation may proceed. */
	if (perm && !fsnotify_prepare_user_wait(iter_info))
		return 0;

	kernel_fsid_t fsid = {};
	if (fanotify_fid_mode(group))
		fsid = fanotify_get_fsid(iter_info);
	struct fanotify_event *event = fanotify_alloc_event(group, mask, data, data_type, dir, file_name, &fsid,
							    match_mask);
	if (!event) {
		ret = -ENOMEM;
		if (!perm)
			fsnotify_insert_event(group, group->overflow_event, nullptr, nullptr);
	} else {
		ret = fsnotify_insert_event(group, &event->fse, fanotify_merge, fanotify_insert_event);
		if (ret) {
			/* Merged, or the group shuts down or overflowed. */
			fsnotify_destroy_event(group, &event->fse);
			ret = 0;
		} else if (perm) {
			ret = fanotify_get_response(group, FANOTIFY_PERM(event));
		}
	}
	if (perm)
		fsnotify_finish_user_wait(iter_info);
	return ret;
}

void fanotify_free_event(struct fsnotify_group *group, struct fsnotify_event *fsn_event)
{
	struct fanotify_event *event = FANOTIFY_E(fsn_event);

	if (event->type != FANOTIFY_EVENT_TYPE_OVERFLOW)
		put_pid(event->pid);
	switch (event->type) {
	case FANOTIFY_EVENT_TYPE_PATH:
		path_put(&FANOTIFY_PE(event)->path);
		kmem_cache_free(fanotify_path_event_cachep, FANOTIFY_PE(event));
		break;
	case FANOTIFY_EVENT_TYPE_PATH_PERM:
		path_put(&FANOTIFY_PERM(event)->path);
		kmem_cache_free(fanotify_perm_event_cachep, FANOTIFY_PERM(event));
		break;
	case FANOTIFY_EVENT_TYPE_FID: {
		struct fanotify_fid_event *ffe = FANOTIFY_FE(event);
		if (fanotify_fh_has_ext_buf(&ffe->object_fh))
			kfree(*fanotify_fh_ext_buf_ptr(&ffe->object_fh));
		kmem_cache_free(fanotify_fid_event_cachep, ffe);
		break;
	}
	case FANOTIFY_EVENT_TYPE_FS_ERROR:
		mempool_free(FANOTIFY_EE(event), group->fanotify_data.error_events_pool);
		break;
	default:
		kfree(event);
		break;
	}
}

void fanotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	kmem_cache_free(fanotify_mark_cache, container_of(fsn_mark, struct fanotify_mark, fsn_mark));
}

void fanotify_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	if (!fan_group_flag(group, FAN_UNLIMITED_MARKS))
		dec_ucount(group->fanotify_data.ucounts, UCOUNT_FANOTIFY_MARKS);
}

void fanotify_free_group_priv(struct fsnotify_group *group)
{
	kfree(group->fanotify_data.merge_hash);
	if (group->fanotify_data.error_events_pool)
		mempool_destroy(group->fanotify_data.error_events_pool);
	if (group->fanotify_data.ucounts)
		dec_ucount(group->fanotify_data.ucounts, UCOUNT_FANOTIFY_GROUPS);
}

const struct fsnotify_ops fanotify_fsnotify_ops = {
	.handle_event = fanotify_handle_event,
	.handle_inode_event = nullptr,
	.free_group_priv = fanotify_free_group_priv,
	.freeing_mark = fanotify_freeing_mark,
	.free_event = fanotify_free_event,
	.free_mark = fanotify_free_mark,
};

} // extern "C"
