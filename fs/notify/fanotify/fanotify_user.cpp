/* fanotify's calls: fanotify_init makes a group, fanotify_mark puts its
 * marks on inodes, mounts and whole file systems, and the group's
 * descriptor reads event records (each with an open descriptor of the
 * object) and takes the answers to permission events.
 *
 * A permission event a reader took waits on the group's access_list for
 * its answer; answers and state changes happen under notification_lock.
 * Closing the group allows every question still open. */
#include <korvu/anon_inodes.h>
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/exportfs.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mempool.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/panic.h>
#include <korvu/pid.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/wait.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/fhandle.h>
#include <uapi/korvu/ioctls.h>

#include "../../mount.h"
#include "../fsnotify.h"
#include "fanotify.h"

// These records are read and written by user programs as raw bytes, so their sizes are fixed. A
// changed field must fail the build here, not shift the bytes a reader parses.
static_assert(sizeof(struct fanotify_event_metadata) == 24);
static_assert(sizeof(struct fanotify_response) == 8);
static_assert(sizeof(struct fanotify_response_info_audit_rule) == 16);

struct kmem_cache *fanotify_mark_cache;
struct kmem_cache *fanotify_path_event_cachep;
struct kmem_cache *fanotify_perm_event_cachep;
struct kmem_cache *fanotify_fid_event_cachep;

namespace {

// do_fanotify_init refuses with -EINVAL a flag outside this set, FANOTIFY_UNPRIV apart.
constexpr unsigned int FANOTIFY_INIT_FLAGS = 0x3fff;
constexpr unsigned int FANOTIFY_CLASS_BITS = FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT;
// One of these flags is enough to refuse a caller without CAP_SYS_ADMIN.
constexpr unsigned int FANOTIFY_ADMIN_INIT_FLAGS = FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT | FAN_UNLIMITED_QUEUE |
						   FAN_UNLIMITED_MARKS | FAN_REPORT_PIDFD | FAN_REPORT_TID |
						   FAN_REPORT_FD_ERROR;
// The open flags a caller may ask for on event descriptors. Both access mode bits are in the mask,
// so the value 3 passes it and needs its own check in do_fanotify_init.
constexpr unsigned int FANOTIFY_EVENT_F_FLAGS = 0x1c9c03;
constexpr unsigned int FANOTIFY_MARK_TYPE_BITS = FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM;
constexpr unsigned int FANOTIFY_MARK_IGNORE_BITS = FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORE;
// 64 bits wide so that its complement also covers the upper half of the caller's mask.
constexpr u64 FANOTIFY_MARK_MASK = 0x58079fffu;
// Events that a group of descriptors may ask for. An event outside this set needs a group that
// reports identifiers, and cannot be asked of a mount.
constexpr u32 FANOTIFY_FD_EVENTS = 0x0007103bu;
constexpr u32 FANOTIFY_EVENT_FLAGS = FAN_EVENT_ON_CHILD | FAN_ONDIR;
/* Events that only a directory has. */
constexpr u32 FANOTIFY_DIRONLY_EVENT_BITS = 0x580003c0u;
constexpr u32 FANOTIFY_RESPONSE_VALID_MASK = FAN_ALLOW | FAN_DENY | FAN_AUDIT | FAN_INFO;
/* What a mark costs in memory, for the default mark limit. */
constexpr unsigned long FANOTIFY_MARK_COST = 1248;

int fanotify_max_queued_events = 16384;
// proc_doulongvec_minmax reads its bounds through pointers to unsigned long, so these must have
// that type.
unsigned long long_zero = 0;
unsigned long long_max = 2147483647;

// The first two entries change the live limits of the initial user namespace. The third is copied
// when a group is made, so a change reaches only groups made afterwards.
struct ctl_table fanotify_table[] = {
	{
		.procname = "max_user_groups",
		.data = &init_user_ns.ucount_max[UCOUNT_FANOTIFY_GROUPS],
		.maxlen = sizeof(long),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &long_zero,
		.extra2 = &long_max,
	},
	{
		.procname = "max_user_marks",
		.data = &init_user_ns.ucount_max[UCOUNT_FANOTIFY_MARKS],
		.maxlen = sizeof(long),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &long_zero,
		.extra2 = &long_max,
	},
	{
		.procname = "max_queued_events",
		.data = &fanotify_max_queued_events,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
	},
};

// 20 bytes come before the handle's own bytes: 4 of record header, 8 of file-system identifier and
// 8 of handle type and length.
constexpr size_t FANOTIFY_INFO_HDR_LEN = sizeof(struct fanotify_event_info_fid) + sizeof(struct file_handle);
constexpr size_t FANOTIFY_PIDFD_INFO_HDR_LEN = sizeof(struct fanotify_event_info_pidfd);
constexpr size_t FANOTIFY_ERROR_INFO_LEN = sizeof(struct fanotify_event_info_error);
static_assert(FANOTIFY_INFO_HDR_LEN == 20 && FANOTIFY_PIDFD_INFO_HDR_LEN == 8 && FANOTIFY_ERROR_INFO_LEN == 12);
static_assert(sizeof(struct fanotify_event_info_header) == 4);

// The length of one identifier record. It serves both the measuring in fanotify_event_len and the
// writing in copy_fid_info_to_user, which keeps the two in step. An 8-byte handle with a 1-byte
// name takes 20 + 8 + 2 = 30, rounded up to 32.
size_t fanotify_fid_info_len(unsigned int fh_len, unsigned int name_len)
{
	size_t info_len = FANOTIFY_INFO_HDR_LEN + fh_len;

	// A missing name takes no room at all, not even for a zero byte.
	if (name_len)
		info_len += name_len + 1;
	// The rounding keeps the header of the next record on a 4-byte boundary.
	return ALIGN(info_len, 4);
}

/* The directory's record for an event on the directory itself, in a
 * group that names entries, carries the name ".". */
bool fanotify_event_dir_named_dot(struct fsnotify_group *group, struct fanotify_event *event)
{
	// An event with its own names has type FID_NAME and is left out here. Both the length and the
	// copy ask this function, so the two bytes of "." are counted exactly when they are written.
	return (fanotify_fid_mode(group) & FAN_REPORT_NAME) && event->type == FANOTIFY_EVENT_TYPE_FID &&
	       (event->mask & FAN_ONDIR);
}

// Must count exactly what copy_event_to_user writes: a new record has to be added in both places.
// For example, an event with an 8-byte object handle and no name takes 24 + 28 = 52 bytes, or 60
// with a pid descriptor record.
size_t fanotify_event_len(struct fsnotify_group *group, struct fanotify_event *event)
{
	size_t event_len = FAN_EVENT_METADATA_LEN;

	// Counted whatever identifiers the group reports, as copy_info_records_to_user writes it on
	// the same condition.
	if (event->type == FANOTIFY_EVENT_TYPE_FS_ERROR)
		event_len += FANOTIFY_ERROR_INFO_LEN;
	if (fanotify_fid_mode(group)) {
		struct fanotify_info *info = fanotify_event_info(event);
		// Only a name event has directory handles; for the other types info is null and just the
		// object can add a record.
		if (info) {
			if (info->dir_fh_totlen)
				event_len += fanotify_fid_info_len(fanotify_info_dir_fh_len(info), info->name_len);
			if (info->dir2_fh_totlen)
				event_len += fanotify_fid_info_len(fanotify_info_dir2_fh_len(info), info->name2_len);
		}
		if (fanotify_event_has_object_fh(event)) {
			unsigned int name_len = fanotify_event_dir_named_dot(group, event) ? 1 : 0;
			event_len += fanotify_fid_info_len(fanotify_event_object_fh_len(event), name_len);
		}
	}
	// Counted even when no descriptor can be made, since the record then carries a code in its
	// place.
	if (fan_group_flag(group, FAN_REPORT_PIDFD))
		event_len += FANOTIFY_PIDFD_INFO_HDR_LEN;
	return event_len;
}

/* Takes the first event if it fits in count bytes; an error pointer if
 * it does not. Caller holds notification_lock. */
struct fanotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
	struct fsnotify_event *fsn_event = fsnotify_peek_first_event(group);

	if (!fsn_event)
		return nullptr;
	struct fanotify_event *event = FANOTIFY_E(fsn_event);
	// The event stays queued, so a later read with a larger buffer can still take it. If this read
	// has already copied events, fanotify_read returns their bytes and the next read meets the
	// error.
	if (fanotify_event_len(group, event) > count)
		return (struct fanotify_event *)ERR_PTR(-EINVAL);
	fsnotify_remove_first_event(group);
	// From here a permission event is on neither list until fanotify_read puts it on access_list
	// or answers it. Other events leave the merge hash in the same locked section as the queue, so
	// the hash keeps no pointer to an event about to be freed.
	if (fanotify_is_perm_event(event->mask))
		FANOTIFY_PERM(event)->state = FAN_EVENT_REPORTED;
	else if (fanotify_is_hashed_event(event))
		hlist_del_init(&event->merge_list);
	return event;
}

/* Opens the object for the reader; the new file raises no events, so
 * that a listener does not hear itself. */
int create_fd(struct fsnotify_group *group, const struct path *path, struct file **file)
{
	// Only the number is reserved here. The file comes back through the pointer, and
	// copy_event_to_user installs it once the records have reached the reader.
	int client_fd = get_unused_fd_flags((unsigned int)group->fanotify_data.f_flags);

	if (client_fd < 0)
		return client_fd;
	// Opened with the credentials of the task that reads, using the flags given when the group was
	// made.
	struct file *new_file = dentry_open(path, group->fanotify_data.f_flags | OF_NONOTIFY, current_cred());
	if (IS_ERR(new_file)) {
		// The reserved number has to go back by hand, as no file was tied to it. The caller's file
		// pointer stays untouched, which is how the caller knows that it has nothing to release.
		put_unused_fd((unsigned int)client_fd);
		pr_debug("fanotify: create_fd(%pd2) failed err=%d\n", path->dentry, (int)PTR_ERR(new_file));
		return (int)PTR_ERR(new_file);
	}
	*file = new_file;
	return client_fd;
}

/* Answers a permission event and wakes its task, or frees it if the task
 * gave up. Called with notification_lock held; releases it. */
void finish_permission_event(struct fsnotify_group *group, struct fanotify_perm_event *event, u32 response,
			     const struct fanotify_response_info_audit_rule *friar)
{
	// The decision is kept in a local, because after the unlock an answered event may be freed by
	// the task that waited for it and must not be read again.
	bool destroy = false;

	lockdep_assert_held(&group->notification_lock);
	// FAN_INFO only says that an audit record came with the answer, so it is not part of the
	// stored response. FAN_AUDIT stays in it.
	event->response = response & ~FAN_INFO;
	// The record is filled in before the state changes to answered, so whoever sees that state
	// finds the whole answer. Callers with no record pass null.
	if ((response & FAN_INFO) && friar)
		event->audit_rule = *friar;
	if (event->state == FAN_EVENT_CANCELED)
		destroy = true;
	else
		WRITE_ONCE(event->state, FAN_EVENT_ANSWERED);
	// The wake-up is left to the callers, which call wake_up on access_waitq afterwards;
	// fanotify_release does so once for all its answers.
	spin_unlock(&group->notification_lock);
	// A cancelled event has no task left to free it, so it is freed here, outside the spinlock.
	if (destroy)
		fsnotify_destroy_event(group, &event->fae.fse);
}

/* One identifier record: header, file-system identifier, file handle
 * header and bytes, then the name with its zero, zero-filled to a
 * multiple of 4. Returns its length or -EFAULT. */
ssize_t copy_fid_info_to_user(const kernel_fsid_t *fsid, struct fanotify_fh *fh, int info_type, const char *name,
			      size_t name_len, char __user *buf, size_t count)
{
	// Both structures start zeroed so that padding and unset fields reach user space as zeros and
	// not as old stack bytes.
	struct fanotify_event_info_fid info = {};
	struct file_handle handle = {};
	// A null handle gives a record with length 0 and type FILEID_INVALID.
	size_t fh_len = fh ? fh->len : 0;
	size_t info_len = fanotify_fid_info_len((unsigned int)fh_len, (unsigned int)name_len);
	size_t len = info_len;

	pr_debug("%s: fh_len=%zu name_len=%zu, info_len=%zu, count=%zu\n", __func__, fh_len, name_len, info_len,
		 count);
	// get_one_event has already compared the whole event with the buffer, so this fires only if
	// the measuring and the copying disagree.
	if (WARN_ON_ONCE(len < sizeof(info) || len > count))
		return -EFAULT;
	info.hdr.info_type = (uint8_t)info_type;
	info.hdr.len = (uint16_t)len;
	info.fsid.val[0] = fsid->val[0];
	info.fsid.val[1] = fsid->val[1];
	if (copy_to_user(buf, &info, sizeof(info)))
		return -EFAULT;
	buf += sizeof(info);
	// len is what remains of the record. With an 8-byte handle and the name "a" it goes 32, 20,
	// 12, 4, 2, and the last 2 bytes are cleared below.
	len -= sizeof(info);

	handle.handle_type = fh ? (int)fh->type : (int)FILEID_INVALID;
	handle.handle_bytes = (unsigned int)fh_len;
	if (copy_to_user(buf, &handle, sizeof(handle)))
		return -EFAULT;
	buf += sizeof(handle);
	len -= sizeof(handle);
	// fanotify_fh_buf chooses between the bytes kept in the record and the separate buffer of a
	// long handle.
	if (fh_len && copy_to_user(buf, fanotify_fh_buf(fh), fh_len))
		return -EFAULT;
	buf += fh_len;
	len -= fh_len;
	if (name_len) {
		/* The name and its zero. */
		if (copy_to_user(buf, name, name_len) || put_user('\0', buf + name_len))
			return -EFAULT;
		buf += name_len + 1;
		len -= name_len + 1;
	}
	// Without this the alignment bytes would keep whatever the reader's buffer held.
	if (len && clear_user(buf, len))
		return -EFAULT;
	return (ssize_t)info_len;
}

// Writes the value as it stands: a descriptor, FAN_NOPIDFD, FAN_EPIDFD or a negative error, as
// fanotify_make_pidfd chose.
ssize_t copy_pidfd_info_to_user(int pidfd, char __user *buf, size_t count)
{
	struct fanotify_event_info_pidfd info = {};

	// As with identifier records, the room was checked before the event left the queue, so a
	// shortage means a wrong length calculation.
	if (WARN_ON_ONCE(sizeof(info) > count))
		return -EFAULT;
	info.hdr.info_type = FAN_EVENT_INFO_TYPE_PIDFD;
	info.hdr.len = sizeof(info);
	info.pidfd = pidfd;
	if (copy_to_user(buf, &info, sizeof(info)))
		return -EFAULT;
	return sizeof(info);
}

// Precondition: the event has type FS_ERROR, because FANOTIFY_EE converts the pointer without
// checking.
ssize_t copy_error_info_to_user(struct fanotify_event *event, char __user *buf, size_t count)
{
	struct fanotify_error_event *fee = FANOTIFY_EE(event);
	struct fanotify_event_info_error info = {};

	if (WARN_ON_ONCE(sizeof(info) > count))
		return -EFAULT;
	info.hdr.info_type = FAN_EVENT_INFO_TYPE_ERROR;
	info.hdr.len = sizeof(info);
	info.error = fee->error;
	info.error_count = fee->err_count;
	if (copy_to_user(buf, &info, sizeof(info)))
		return -EFAULT;
	return sizeof(info);
}

/* The information records after the event record, in their order:
 * directory (old directory of a rename), new directory, object, pid
 * descriptor, error. */
ssize_t copy_info_records_to_user(struct fsnotify_group *group, struct fanotify_event *event, int pidfd,
				  char __user *buf, size_t count)
{
	// After each record buf moves on, count shrinks and total grows by the same amount. A failure
	// returns at once and leaves the cleanup of descriptors to copy_event_to_user.
	unsigned int fid_mode = fanotify_fid_mode(group);
	struct fanotify_info *info = fanotify_event_info(event);
	ssize_t total = 0, ret;

	if (fid_mode && info && info->dir_fh_totlen) {
		// The type tells the reader whether a name follows the handle. In a rename this directory
		// is the old one and gets a type of its own, so that it cannot be taken for the new one.
		int info_type = info->name_len ? FAN_EVENT_INFO_TYPE_DFID_NAME : FAN_EVENT_INFO_TYPE_DFID;
		if (event->mask & FAN_RENAME)
			info_type = FAN_EVENT_INFO_TYPE_OLD_DFID_NAME;
		ret = copy_fid_info_to_user(fanotify_event_fsid(event), fanotify_info_dir_fh(info), info_type,
					    fanotify_info_name(info), info->name_len, buf, count);
		if (ret < 0)
			return ret;
		buf += ret;
		count -= (size_t)ret;
		total += ret;
	}
	// Uses the second name, which lies behind the first one and its zero in the event's buffer.
	if (fid_mode && info && info->dir2_fh_totlen) {
		ret = copy_fid_info_to_user(fanotify_event_fsid(event), fanotify_info_dir2_fh(info),
					    FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, fanotify_info_name2(info),
					    info->name2_len, buf, count);
		if (ret < 0)
			return ret;
		buf += ret;
		count -= (size_t)ret;
		total += ret;
	}
	if (fid_mode && fanotify_event_has_object_fh(event)) {
		// An object is a plain FID unless one of the two cases below applies. For example, a group
		// with FAN_REPORT_DIR_FID but not FAN_REPORT_FID gets an event without names as DFID.
		int info_type = FAN_EVENT_INFO_TYPE_FID;
		const char *dot = nullptr;
		size_t dot_len = 0;

		if (fanotify_event_dir_named_dot(group, event)) {
			/* The directory itself, in a group that names entries. */
			info_type = FAN_EVENT_INFO_TYPE_DFID_NAME;
			dot = ".";
			dot_len = 1;
		} else if (!(fid_mode & FAN_REPORT_FID) && event->type == FANOTIFY_EVENT_TYPE_FID) {
			/* Only directories are named to such a group. */
			info_type = FAN_EVENT_INFO_TYPE_DFID;
		}
		ret = copy_fid_info_to_user(fanotify_event_fsid(event), fanotify_event_object_fh(event), info_type,
					    dot, dot_len, buf, count);
		if (ret < 0)
			return ret;
		buf += ret;
		count -= (size_t)ret;
		total += ret;
	}
	// Written for each event of such a group, even when pidfd holds only a code, because
	// fanotify_event_len has counted it.
	if (fan_group_flag(group, FAN_REPORT_PIDFD)) {
		ret = copy_pidfd_info_to_user(pidfd, buf, count);
		if (ret < 0)
			return ret;
		buf += ret;
		count -= (size_t)ret;
		total += ret;
	}
	// The last record, so buf and count need no further update.
	if (event->type == FANOTIFY_EVENT_TYPE_FS_ERROR) {
		ret = copy_error_info_to_user(event, buf, count);
		if (ret < 0)
			return ret;
		total += ret;
	}
	return total;
}

/* A pid descriptor of the reporting process, or what says why there is
 * none. */
int fanotify_make_pidfd(struct fsnotify_group *group, struct fanotify_event *event, struct file **pidfd_file)
{
	// With FAN_REPORT_FD_ERROR the reader gets the error number itself. Without it there are two
	// codes: FAN_NOPIDFD when the process is gone and FAN_EPIDFD for other failures.
	bool report_errors = fan_group_flag(group, FAN_REPORT_FD_ERROR);

	// The process may have exited and been reaped while the event sat in the queue.
	// do_fanotify_init refuses FAN_REPORT_PIDFD together with FAN_REPORT_TID, so a process and not
	// a thread is looked for.
	if (!event->pid || !pid_has_task(event->pid, PIDTYPE_TGID))
		return report_errors ? -ESRCH : FAN_NOPIDFD;
	// Reserves a number and makes the file but installs nothing, so the caller can still take both
	// back.
	int pidfd = pidfd_prepare(event->pid, 0, pidfd_file);
	// The file pointer is cleared since the caller's cleanup and install steps go by it and not by
	// the number.
	if (pidfd < 0) {
		*pidfd_file = nullptr;
		if (report_errors)
			return pidfd;
		return pidfd == -ESRCH ? FAN_NOPIDFD : FAN_EPIDFD;
	}
	return pidfd;
}

// Builds the header, opens the descriptors, copies everything out and only then installs the
// descriptors. Returns the bytes written, which are at least the header's, or a negative error
// with nothing left open.
ssize_t copy_event_to_user(struct fsnotify_group *group, struct fanotify_event *event, char __user *buf,
			   size_t count)
{
	const struct path *path = fanotify_event_path(event);
	struct fanotify_event_metadata metadata = {};
	struct file *f = nullptr, *pidfd_file = nullptr;
	int fd = FAN_NOFD, pidfd = FAN_NOPIDFD;
	ssize_t ret;

	metadata.event_len = (uint32_t)fanotify_event_len(group, event);
	metadata.metadata_len = FAN_EVENT_METADATA_LEN;
	metadata.vers = FANOTIFY_METADATA_VERSION;
	metadata.mask = event->mask & FANOTIFY_REPORTED_EVENTS;
	// The directory and child flags are told only to groups that report identifiers.
	if (!fanotify_fid_mode(group))
		metadata.mask &= FANOTIFY_OUTGOING_EVENTS;
	// The number as seen from the reader's pid namespace; 0 also stands for an event without a
	// recorded process.
	metadata.pid = event->pid ? pid_vnr(event->pid) : 0;
	/* An unprivileged listener learns only its own process's ids. */
	if (fan_group_flag(group, FANOTIFY_UNPRIV) && event->pid != task_tgid(current))
		metadata.pid = 0;

	// Events without a path, such as identifier and overflow events, keep FAN_NOFD.
	if (path && path->mnt && path->dentry && !fan_group_flag(group, FANOTIFY_UNPRIV)) {
		fd = create_fd(group, path, &f);
		// With FAN_REPORT_FD_ERROR the negative error goes into the header's fd field and the
		// event is still delivered; otherwise it ends the call. Returning directly is fine because
		// nothing else is held yet.
		if (fd < 0) {
			/* A file that went stale is no event at all. */
			if (fd == -EOPENSTALE || !fan_group_flag(group, FAN_REPORT_FD_ERROR))
				return fd;
		}
	}
	metadata.fd = fd;
	if (fan_group_flag(group, FAN_REPORT_PIDFD))
		pidfd = fanotify_make_pidfd(group, event, &pidfd_file);

	// Preset for the header copy; the info records then put their own result here.
	ret = -EFAULT;
	if (WARN_ON_ONCE(metadata.event_len > count) || copy_to_user(buf, &metadata, FAN_EVENT_METADATA_LEN))
		goto out_close_fd;
	ret = copy_info_records_to_user(group, event, pidfd, buf + FAN_EVENT_METADATA_LEN,
					count - FAN_EVENT_METADATA_LEN);
	if (ret < 0)
		goto out_close_fd;
	// This number is the key by which process_access_response finds the event, so it has to be
	// stored before fanotify_read puts the event on access_list.
	if (fanotify_is_perm_event(event->mask))
		FANOTIFY_PERM(event)->fd = fd;
	// An installed descriptor is visible to the whole process and cannot be taken back here, so
	// installing comes after the last copy that can fail.
	if (f)
		fd_install((unsigned int)fd, f);
	if (pidfd_file)
		fd_install((unsigned int)pidfd, pidfd_file);
	return (ssize_t)metadata.event_len;

out_close_fd:
	// The test is on the file, not on the number: fd can hold an error code, for which there is
	// nothing to give back.
	if (f) {
		put_unused_fd((unsigned int)fd);
		fput(f);
	}
	if (pidfd_file) {
		put_unused_fd((unsigned int)pidfd);
		fput(pidfd_file);
	}
	return ret;
}

// Copies as many whole events as fit and sleeps only while it has copied none. Each pass takes one
// event under the lock and copies it without the lock, since copying to user space may sleep.
ssize_t fanotify_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	char __user *start = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	ssize_t ret = 0;

	// Queued once for the whole loop, before the first look at the events, so an event that
	// arrives between the look and the sleep still wakes this task.
	add_wait_queue(&group->notification_waitq, &wait);
	for (;;) {
		spin_lock(&group->notification_lock);
		struct fanotify_event *event = get_one_event(group, count);
		spin_unlock(&group->notification_lock);

		if (IS_ERR(event)) {
			// The next event does not fit: -EINVAL if nothing was copied, otherwise the byte count
			// set at the end.
			ret = PTR_ERR(event);
			break;
		}
		if (!event) {
			// ret is set before each test so that the break carries the right result. With events
			// already copied each of these codes gives way to the byte count.
			ret = -EAGAIN;
			if (file->f_flags & O_NONBLOCK)
				break;
			ret = -ERESTARTSYS;
			if (signal_pending(current))
				break;
			if (start != buf)
				break;
			// wait_woken works with woken_wake_function: a wake-up that came after the queue was
			// found empty is remembered, and the task does not sleep through it.
			wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
			continue;
		}

		ret = copy_event_to_user(group, event, buf, count);
		// An ordinary event is finished whether or not the copy worked; a failed copy does not put
		// it back in the queue.
		if (!fanotify_is_perm_event(event->mask)) {
			fsnotify_destroy_event(group, &event->fse);
		} else if (ret <= 0) {
			/* The question the reader could not be shown is
			 * answered no. */
			spin_lock(&group->notification_lock);
			finish_permission_event(group, FANOTIFY_PERM(event), FAN_DENY, nullptr);
			wake_up(&group->fanotify_data.access_waitq);
		} else {
			spin_lock(&group->notification_lock);
			// Now the reader has the descriptor, and the event waits here for fanotify_write or
			// fanotify_release to answer it.
			list_add_tail(&event->fse.list, &group->fanotify_data.access_list);
			spin_unlock(&group->notification_lock);
		}
		/* A file gone stale is no event: the read goes on. */
		if (ret == -EOPENSTALE)
			continue;
		// Leaves the loop with the error; events copied in earlier passes are still counted below.
		if (ret < 0)
			break;
		buf += ret;
		count -= (size_t)ret;
	}
	remove_wait_queue(&group->notification_waitq, &wait);

	// Bytes already delivered outweigh an error, so the reader does not lose events it was given.
	// -EFAULT is the exception and is reported even after a partial read.
	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

int process_access_response_info(const char __user *info, size_t info_len,
				 struct fanotify_response_info_audit_rule *friar)
{
	// Exactly one record is taken: fewer or more than 16 bytes is an error.
	if (info_len != sizeof(*friar))
		return -EINVAL;
	if (copy_from_user(friar, info, sizeof(*friar)))
		return -EFAULT;
	// The header has to repeat the length and leave its padding zero, so that other values are
	// refused and not silently ignored.
	if (friar->hdr.type != FAN_RESPONSE_INFO_AUDIT_RULE || friar->hdr.pad != 0 || friar->hdr.len != sizeof(*friar))
		return -EINVAL;
	// The length goes back up so that fanotify_write can count these bytes as consumed.
	return (int)info_len;
}

int process_access_response(struct fsnotify_group *group, struct fanotify_response *response_struct,
			    const char __user *info, size_t info_len)
{
	struct fanotify_response_info_audit_rule friar = {};
	int fd = response_struct->fd;
	u32 response = response_struct->response;
	int ret = 0;

	pr_debug("%s: group=%p fd=%d response=%u buf=%p size=%zu\n", __func__, group, fd, response, info,
		 info_len);
	if (response & ~FANOTIFY_RESPONSE_VALID_MASK)
		return -EINVAL;
	// Exactly one of the two must be set; neither and both end in the default case.
	switch (response & FANOTIFY_RESPONSE_ACCESS) {
	case FAN_ALLOW:
	case FAN_DENY:
		break;
	default:
		return -EINVAL;
	}
	// Asking for an audit record needs a group made with FAN_ENABLE_AUDIT, which do_fanotify_init
	// ties to CAP_AUDIT_WRITE.
	if ((response & FAN_AUDIT) && !fan_group_flag(group, FAN_ENABLE_AUDIT))
		return -EINVAL;
	if (response & FAN_INFO) {
		ret = process_access_response_info(info, info_len, &friar);
		if (ret < 0)
			return ret;
		// With no descriptor named, the record is only checked and the call succeeds without
		// answering an event. A listener can use this to learn whether such records are accepted.
		if (fd == FAN_NOFD)
			return ret;
	}
	if (fd < 0)
		return -EINVAL;

	spin_lock(&group->notification_lock);
	struct fanotify_perm_event *event;
	// Only events whose copy succeeded are on this list, matched by the descriptor number the
	// reader got.
	list_for_each_entry(event, &group->fanotify_data.access_list, fae.fse.list)
	{
		if (event->fd != fd)
			continue;
		// Taken off under the lock, so a second answer for the same descriptor does not find it
		// and gets -ENOENT.
		list_del_init(&event->fae.fse.list);
		finish_permission_event(group, event, response, &friar);
		wake_up(&group->fanotify_data.access_waitq);
		// The loop must not go on: finish_permission_event released the lock and the event may be
		// gone. ret is 0, or 16 when an audit record was taken.
		return ret;
	}
	spin_unlock(&group->notification_lock);
	return -ENOENT;
}

// Takes one answer per call. With FAN_INFO a 24-byte write returns 24; without it any bytes after
// the first 8 are ignored and 8 is returned.
ssize_t fanotify_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	struct fanotify_response response;

	pr_debug("%s: group=%p count=%zu\n", __func__, group, count);
	if (count < sizeof(response))
		return -EINVAL;
	if (copy_from_user(&response, buf, sizeof(response)))
		return -EFAULT;
	const char __user *info = buf + sizeof(response);
	size_t info_len = count - sizeof(response);
	int ret = process_access_response(group, &response, info, info_len);
	if (ret < 0)
		return ret;
	return (ssize_t)(sizeof(response) + (size_t)ret);
}

unsigned int fanotify_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	unsigned int ret = 0;

	// Registered before the queue is looked at, so an event arriving in between still wakes the
	// poller.
	poll_wait(file, &group->notification_waitq, wait);
	spin_lock(&group->notification_lock);
	if (!fsnotify_notify_queue_is_empty(group))
		ret = POLLIN | POLLRDNORM;
	spin_unlock(&group->notification_lock);
	return ret;
}

long fanotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	struct fsnotify_event *fsn_event;
	int send_len = 0;

	if (cmd != FIONREAD)
		return -ENOTTY;
	spin_lock(&group->notification_lock);
	// The bytes needed to read the whole queue now. Events already taken and waiting for an answer
	// are not in this list and so are not counted.
	list_for_each_entry(fsn_event, &group->notification_list, list)
		send_len += (int)fanotify_event_len(group, FANOTIFY_E(fsn_event));
	spin_unlock(&group->notification_lock);
	// Done after the unlock because writing to user memory can fault and sleep.
	return put_user(send_len, (int __user *)arg);
}

int fanotify_release(struct inode *ignored, struct file *file)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	struct fsnotify_event *fsn_event;

	/* Nothing new comes; every question still open is allowed. */
	fsnotify_group_stop_queueing(group);
	spin_lock(&group->notification_lock);
	// finish_permission_event gives up the lock each time, so the loop takes it again and starts
	// from the head of the list, never from a saved position.
	while (!list_empty(&group->fanotify_data.access_list)) {
		struct fanotify_perm_event *event = list_first_entry(&group->fanotify_data.access_list,
								     struct fanotify_perm_event, fae.fse.list);
		list_del_init(&event->fae.fse.list);
		finish_permission_event(group, event, FAN_ALLOW, nullptr);
		spin_lock(&group->notification_lock);
	}
	// Questions that no reader had taken yet are still in the queue, mixed with ordinary events.
	while ((fsn_event = fsnotify_remove_first_event(group))) {
		struct fanotify_event *event = FANOTIFY_E(fsn_event);
		// Both branches end with the lock released, one directly and one inside
		// finish_permission_event; it is taken again for the next round.
		if (!fanotify_is_perm_event(event->mask)) {
			spin_unlock(&group->notification_lock);
			fsnotify_destroy_event(group, fsn_event);
		} else {
			finish_permission_event(group, FANOTIFY_PERM(event), FAN_ALLOW, nullptr);
		}
		spin_lock(&group->notification_lock);
	}
	spin_unlock(&group->notification_lock);
	// One wake-up serves the answers from both loops. It comes before the group is destroyed, so
	// no task is left waiting on a group that is being torn down.
	wake_up(&group->fanotify_data.access_waitq);
	fsnotify_destroy_group(group);
	return 0;
}

int fanotify_find_path(int dfd, const char __user *filename, struct path *path, unsigned int flags, u64 mask,
		       unsigned int obj_type)
{
	int ret;

	pr_debug("%s: dfd=%d filename=%p flags=%x\n", __func__, dfd, filename, flags);
	// Without a name, dfd itself is the object to mark.
	if (!filename) {
		struct fd f = fdget((unsigned int)dfd);
		if (!fd_file(f))
			return -EBADF;
		ret = -ENOTDIR;
		if (!(flags & FAN_MARK_ONLYDIR) || S_ISDIR(file_inode(fd_file(f))->i_mode)) {
			*path = fd_file(f)->f_path;
			// The path needs a reference of its own before fdput gives up the file it came from.
			path_get(path);
			ret = 0;
		}
		fdput(f);
		if (ret)
			return ret;
	} else {
		unsigned int lookup_flags = 0;
		if (!(flags & FAN_MARK_DONT_FOLLOW))
			lookup_flags |= LOOKUP_FOLLOW;
		if (flags & FAN_MARK_ONLYDIR)
			lookup_flags |= LOOKUP_DIRECTORY;
		ret = user_path_at(dfd, filename, lookup_flags, path);
		if (ret)
			return ret;
	}
	/* Watching asks for the right to read. */
	ret = inode_permission(mnt_idmap(path->mnt), d_inode(path->dentry), MAY_READ);
	// The security module is asked only when the ordinary permission check has passed.
	if (!ret)
		ret = security_path_notify(path, mask, obj_type);
	// On failure the reference is dropped here, so the caller holds a path only when the result is
	// 0.
	if (ret)
		path_put(path);
	return ret;
}

/* Caller holds the mark lock. */
bool fanotify_mark_update_flags(struct fsnotify_mark *fsn_mark, unsigned int fan_flags)
{
	// Returns whether the connector's mask must be worked out again. The two ignore flags are only
	// ever set here, not cleared.
	bool want_iref = !(fan_flags & FAN_MARK_EVICTABLE);
	unsigned int ignore = fan_flags & FANOTIFY_MARK_IGNORE_BITS;
	bool recalc = false;

	if (ignore == FAN_MARK_IGNORE && !(fsn_mark->flags & FSN_MARK_IGNORE_HAS_FLAGS)) {
		fsn_mark->flags |= FSN_MARK_IGNORE_HAS_FLAGS;
		recalc = true;
	}
	if (ignore && (fan_flags & FAN_MARK_IGNORED_SURV_MODIFY) && !(fsn_mark->flags & FSN_MARK_IGNORE_SURV_MODIFY)) {
		fsn_mark->flags |= FSN_MARK_IGNORE_SURV_MODIFY;
		// If the mark already asks for FSN_MODIFY, surviving a modification changes nothing in the
		// set of events wanted.
		if (!(fsn_mark->mask & FSN_MODIFY))
			recalc = true;
	}
	// The second test means that the mark is already as wanted. For example, an evictable mark
	// added again without FAN_MARK_EVICTABLE has want_iref true and the flag set, so it goes on
	// and clears the flag.
	if (fsn_mark->connector->type != FSNOTIFY_OBJ_TYPE_INODE || want_iref == !(fsn_mark->flags & FSN_MARK_NO_IREF))
		return recalc;
	/* A mark may start pinning its inode, never stop. */
	fsn_mark->flags &= ~FSN_MARK_NO_IREF;
	// True even though no event bit changed, so that fanotify_add_mark calls fsnotify_recalc_mask
	// with the flag cleared.
	return true;
}

bool fanotify_mark_add_to_mask(struct fsnotify_mark *fsn_mark, u32 mask, unsigned int fan_flags)
{
	spin_lock(&fsn_mark->lock);
	if (!(fan_flags & FANOTIFY_MARK_IGNORE_BITS))
		fsn_mark->mask |= mask;
	else
		fsn_mark->ignore_mask |= mask;
	// Nonzero if the mark wants a bit that the connector lacks. With a connector mask of 0x3, a
	// mark mask of 0x12 leaves 0x10 and asks for a recalculation, while 0x2 leaves none.
	bool recalc = fsnotify_calc_mask(fsn_mark) & ~fsnotify_conn_mask(fsn_mark->connector);
	// The operator evaluates its right side in any case; a short-circuit "or" would leave the
	// flags unset whenever the mask alone asked for a recalculation.
	recalc |= fanotify_mark_update_flags(fsn_mark, fan_flags);
	spin_unlock(&fsn_mark->lock);
	return recalc;
}

// Refuses changes that would take back a promise of the existing mark: unpinning its inode,
// returning to the old ignore form, or losing the ignore mask on modification. A mark just made
// from the same flags passes.
int fanotify_may_update_existing_mark(struct fsnotify_mark *fsn_mark, unsigned int fan_flags)
{
	if ((fan_flags & FAN_MARK_EVICTABLE) && !(fsn_mark->flags & FSN_MARK_NO_IREF))
		return -EEXIST;
	if ((fan_flags & FAN_MARK_IGNORED_MASK) && (fsn_mark->flags & FSN_MARK_IGNORE_HAS_FLAGS))
		return -EEXIST;
	if ((fan_flags & FAN_MARK_IGNORE) && !(fan_flags & FAN_MARK_IGNORED_SURV_MODIFY) &&
	    (fsn_mark->flags & FSN_MARK_IGNORE_SURV_MODIFY))
		return -EEXIST;
	return 0;
}

/* The file-system identifier a mark records for an identifier group. */
struct fan_fsid {
	kernel_fsid_t id;
	struct super_block *sb;
	bool weak; /* unique only within its super block */
	// Stays false for a group of descriptors, whose marks record no identifier and skip the check
	// below.
	bool valid;
};

/* A group's marks all have strong identifiers, or all weak ones of one
 * super block. Caller holds the group lock. */
int fanotify_check_mark_fsid(struct fsnotify_group *group, const struct fan_fsid *fsid)
{
	struct fsnotify_mark *old;

	// The first mark with an identifier decides for all, because each of them passed this same
	// check when it was added.
	list_for_each_entry(old, &group->marks_list, g_list)
	{
		if (!(old->flags & FSN_MARK_HAS_FSID))
			continue;
		bool old_weak = old->flags & FSN_MARK_WEAK_FSID;
		if (old_weak != fsid->weak)
			return -EXDEV;
		// Strong identifiers tell file systems apart by themselves, so marks on different ones may
		// share a group.
		if (!old_weak)
			return 0;
		// The connector is null once a mark has been detached; then only the identifiers can be
		// compared.
		struct fsnotify_mark_connector *conn = READ_ONCE(old->connector);
		if (conn && fsnotify_conn_sb(conn) != fsid->sb)
			return -EXDEV;
		const kernel_fsid_t *old_id = &FANOTIFY_MARK(old)->fsid;
		if (old_id->val[0] != fsid->id.val[0] || old_id->val[1] != fsid->id.val[1])
			return -EXDEV;
		return 0;
	}
	return 0;
}

// The pool calls this pair to fill its reserve and to give elements back.
void *fanotify_error_event_alloc(gfp_t gfp, void *pool_data)
{
	return kmalloc(sizeof(struct fanotify_error_event), gfp);
}

void fanotify_error_event_free(void *element, void *pool_data) { kfree(element); }

/* Caller holds the group lock. */
int fanotify_group_init_error_pool(struct fsnotify_group *group)
{
	// Made with the first mark that asks for FAN_FS_ERROR, then kept, so groups that never ask do
	// not pay for it.
	if (group->fanotify_data.error_events_pool)
		return 0;
	group->fanotify_data.error_events_pool =
		mempool_create_node_noprof(FANOTIFY_DEFAULT_FEE_POOL_SIZE, fanotify_error_event_alloc,
					   fanotify_error_event_free, nullptr, GFP_KERNEL, -1);
	return group->fanotify_data.error_events_pool ? 0 : -ENOMEM;
}

// Makes a mark that asks for no events yet; fanotify_add_mark sets its mask afterwards. Caller
// holds the group lock and gets a reference that it must drop.
struct fsnotify_mark *fanotify_add_new_mark(struct fsnotify_group *group, void *obj, unsigned int obj_type,
					    unsigned int fan_flags, const struct fan_fsid *fsid)
{
	struct ucounts *ucounts = group->fanotify_data.ucounts;
	bool limited = !fan_group_flag(group, FAN_UNLIMITED_MARKS);

	if (fsid->valid) {
		int err = fanotify_check_mark_fsid(group, fsid);
		if (err)
			return (struct fsnotify_mark *)ERR_PTR(err);
	}
	// The mark is charged to the user who made the group before it is allocated, and each failure
	// below takes the charge back.
	if (limited && !inc_ucount(ucounts->ns, ucounts->uid, UCOUNT_FANOTIFY_MARKS))
		return (struct fsnotify_mark *)ERR_PTR(-ENOSPC);
	auto *fan_mark = (struct fanotify_mark *)kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL);
	if (!fan_mark) {
		if (limited)
			dec_ucount(ucounts, UCOUNT_FANOTIFY_MARKS);
		return (struct fsnotify_mark *)ERR_PTR(-ENOMEM);
	}
	struct fsnotify_mark *mark = &fan_mark->fsn_mark;
	fsnotify_init_mark(mark, group);
	// The cache does not clear its memory and fsnotify_init_mark is given only the embedded part,
	// so this field is set by hand.
	fan_mark->fsid = {};
	// The flags must be in place before the mark is attached, as from then on others can find it.
	if (fan_flags & FAN_MARK_EVICTABLE)
		mark->flags |= FSN_MARK_NO_IREF;
	if (fsid->valid) {
		fan_mark->fsid = fsid->id;
		mark->flags |= FSN_MARK_HAS_FSID;
		if (fsid->weak)
			mark->flags |= FSN_MARK_WEAK_FSID;
	}
	int ret = fsnotify_add_mark_locked(mark, obj, obj_type, 0);
	if (ret) {
		// Drops the reference from fsnotify_init_mark, after which the mark must not be touched.
		fsnotify_put_mark(mark);
		if (limited)
			dec_ucount(ucounts, UCOUNT_FANOTIFY_MARKS);
		return (struct fsnotify_mark *)ERR_PTR(ret);
	}
	return mark;
}

int fanotify_add_mark(struct fsnotify_group *group, void *obj, unsigned int obj_type, u32 mask,
		      unsigned int fan_flags, const struct fan_fsid *fsid)
{
	int ret = 0;

	// Held over both the search and the adding, so two calls for the same object cannot each make
	// a mark.
	fsnotify_group_lock(group);
	struct fsnotify_mark *fsn_mark = fsnotify_find_mark(obj, obj_type, group);
	if (!fsn_mark) {
		fsn_mark = fanotify_add_new_mark(group, obj, obj_type, fan_flags, fsid);
		if (IS_ERR(fsn_mark)) {
			fsnotify_group_unlock(group);
			return (int)PTR_ERR(fsn_mark);
		}
	}
	ret = fanotify_may_update_existing_mark(fsn_mark, fan_flags);
	// The pool must exist before the event bit is set, or an error could arrive with no reserve to
	// take its event from. An ignore mask asks for no events and needs none.
	if (!ret && (mask & FAN_FS_ERROR) && !(fan_flags & FANOTIFY_MARK_IGNORE_BITS))
		ret = fanotify_group_init_error_pool(group);
	if (!ret && fanotify_mark_add_to_mask(fsn_mark, mask, fan_flags))
		fsnotify_recalc_mask(fsn_mark->connector);
	fsnotify_group_unlock(group);
	// Drops the reference that came with either the search or the new mark.
	fsnotify_put_mark(fsn_mark);
	return ret;
}

/* The identifier of path's file system, which must name it uniquely
 * (non-zero and the same as at its root); an inode mark takes a weak
 * one otherwise. */
int fanotify_test_fsid(struct dentry *dentry, unsigned int mark_type, struct fan_fsid *fsid)
{
	kernel_fsid_t root_fsid;
	int err = vfs_get_fsid(dentry, &fsid->id);

	if (err)
		return err;
	fsid->sb = dentry->d_sb;
	fsid->valid = true;
	// An identifier of zero names nothing. The error is kept for the mark types that cannot do
	// with a weak one.
	if (!fsid->id.val[0] && !fsid->id.val[1]) {
		err = -ENODEV;
		goto weak;
	}
	err = vfs_get_fsid(dentry->d_sb->s_root, &root_fsid);
	if (err)
		return err;
	// Parts of one file system can have identifiers of their own. A mount or file-system mark
	// could then meet objects whose identifier differs from the one recorded.
	if (root_fsid.val[0] != fsid->id.val[0] || root_fsid.val[1] != fsid->id.val[1]) {
		err = -EXDEV;
		goto weak;
	}
	return 0;
weak:
	if (mark_type != FAN_MARK_INODE)
		return err;
	// One inode has one identifier, so the mark is still taken; fanotify_check_mark_fsid then
	// holds the group to this super block.
	fsid->weak = true;
	return 0;
}

/* The file system must give file identifiers; a mount or whole-file-
 * system mark must also be able to find files again by them. */
int fanotify_test_fid(struct dentry *dentry, unsigned int mark_type)
{
	const struct export_operations *nop = dentry->d_sb->s_export_op;

	// A file system without export operations is still accepted for an inode mark, but not for the
	// wider types, which need fh_to_dentry.
	if (!nop)
		return mark_type == FAN_MARK_INODE ? 0 : -EOPNOTSUPP;
	if (!nop->encode_fh)
		return -EOPNOTSUPP;
	if (mark_type != FAN_MARK_INODE && !nop->fh_to_dentry)
		return -EOPNOTSUPP;
	return 0;
}

int fanotify_remove_mark(struct fsnotify_group *group, void *obj, unsigned int obj_type, u32 mask,
			 unsigned int flags, u32 umask)
{
	fsnotify_group_lock(group);
	struct fsnotify_mark *fsn_mark = fsnotify_find_mark(obj, obj_type, group);
	if (!fsn_mark) {
		fsnotify_group_unlock(group);
		return -ENOENT;
	}
	// umask holds bits that this caller cannot remove. Suppose a file's mark has FAN_MODIFY and
	// FAN_EVENT_ON_CHILD, the latter in umask: removing FAN_MODIFY leaves only the protected bit,
	// so the mark is destroyed.
	mask &= ~umask;
	spin_lock(&fsn_mark->lock);
	u32 oldmask = fsnotify_calc_mask(fsn_mark);
	if (!(flags & FANOTIFY_MARK_IGNORE_BITS))
		fsn_mark->mask &= ~mask;
	else
		fsn_mark->ignore_mask &= ~mask;
	u32 newmask = fsnotify_calc_mask(fsn_mark);
	/* Nothing left but the protected bits: the mark goes. */
	bool destroy_mark = !((fsn_mark->mask | fsn_mark->ignore_mask) & ~umask);
	spin_unlock(&fsn_mark->lock);
	// The connector is worked out again only if a bit that it carries was lost by this mark.
	if ((oldmask & ~newmask) & fsnotify_conn_mask(fsn_mark->connector))
		fsnotify_recalc_mask(fsn_mark->connector);
	// Detached under the group lock, so no other call can find it in the group, but freed only
	// after the unlock.
	if (destroy_mark)
		fsnotify_detach_mark(fsn_mark);
	fsnotify_group_unlock(group);
	if (destroy_mark)
		fsnotify_free_mark(fsn_mark);
	// The reference from the search kept the mark valid up to here.
	fsnotify_put_mark(fsn_mark);
	return 0;
}

int do_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd, const char __user *pathname)
{
	unsigned int mark_type = flags & FANOTIFY_MARK_TYPE_BITS;
	// Only one of the three commands may be given; a combination or none ends in the default case
	// below.
	unsigned int mark_cmd = flags & (FAN_MARK_ADD | FAN_MARK_REMOVE | FAN_MARK_FLUSH);
	unsigned int ignore = flags & FANOTIFY_MARK_IGNORE_BITS;
	unsigned int obj_type;
	u32 umask = 0;
	struct path path;
	void *obj;
	int ret;

	pr_debug("%s: fanotify_fd=%d flags=%x dfd=%d pathname=%p mask=%llx\n", __func__, fanotify_fd, flags, dfd,
		 pathname, (unsigned long long)mask);
	if (mask >> 32 || flags >= 0x800)
		return -EINVAL;
	switch (mark_type) {
	case FAN_MARK_INODE:
		obj_type = FSNOTIFY_OBJ_TYPE_INODE;
		break;
	case FAN_MARK_MOUNT:
		obj_type = FSNOTIFY_OBJ_TYPE_VFSMOUNT;
		break;
	case FAN_MARK_FILESYSTEM:
		obj_type = FSNOTIFY_OBJ_TYPE_SB;
		break;
	default:
		return -EINVAL;
	}
	switch (mark_cmd) {
	case FAN_MARK_ADD:
	case FAN_MARK_REMOVE:
		if (!mask)
			return -EINVAL;
		break;
	case FAN_MARK_FLUSH:
		// A flush takes nothing but the mark type: it works on no path and reads no other flag.
		if (flags & ~(FANOTIFY_MARK_TYPE_BITS | FAN_MARK_FLUSH))
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (mask & ~FANOTIFY_MARK_MASK)
		return -EINVAL;
	if (ignore == FANOTIFY_MARK_IGNORE_BITS)
		return -EINVAL;
	/* The old ignore form never ignores by directory or child. */
	if (ignore == FAN_MARK_IGNORED_MASK) {
		mask &= ~FANOTIFY_EVENT_FLAGS;
		// Kept for removal: these bits cannot be named in the old form, so they must not keep an
		// otherwise empty mark alive.
		umask = FANOTIFY_EVENT_FLAGS;
	}
	struct fd f = fdget((unsigned int)fanotify_fd);
	struct file *file = fd_file(f);
	if (!file)
		return -EBADF;
	ret = -EINVAL;
	// Only this check makes the cast of private_data below valid, since any open descriptor can be
	// passed in.
	if (file->f_op != &fanotify_fops)
		goto fput_and_out;
	{
		// The inner block matters: C++ forbids a jump past an initialised variable into its scope,
		// and the jumps to fput_and_out leave this one instead.
		auto *group = (struct fsnotify_group *)file->private_data;
		unsigned int fid_mode = fanotify_fid_mode(group);
		struct fan_fsid fsid = {};

		ret = -EPERM;
		// Marks wider than an inode need the privilege twice over: in the calling task and in the
		// task that made the group.
		if (mark_type != FAN_MARK_INODE && (!capable(CAP_SYS_ADMIN) || fan_group_flag(group, FANOTIFY_UNPRIV)))
			goto fput_and_out;
		ret = -EINVAL;
		// Permission events need a group made in one of the two content classes.
		if ((mask & FANOTIFY_PERM_EVENTS) && group->priority == FSNOTIFY_PRIO_NORMAL)
			goto fput_and_out;
		if ((mask & FAN_FS_ERROR) && mark_type != FAN_MARK_FILESYSTEM)
			goto fput_and_out;
		if ((flags & FAN_MARK_EVICTABLE) && mark_type != FAN_MARK_INODE)
			goto fput_and_out;
		/* Events without a descriptor are told by identifier, and a
		 * mount cannot filter them: they carry no path. */
		if ((mask & ~(u64)(FANOTIFY_FD_EVENTS | FANOTIFY_EVENT_FLAGS)) &&
		    (!fid_mode || mark_type == FAN_MARK_MOUNT))
			goto fput_and_out;
		/* A rename is told with both names. */
		if ((mask & FAN_RENAME) && !(fid_mode & FAN_REPORT_NAME))
			goto fput_and_out;

		if (mark_cmd == FAN_MARK_FLUSH) {
			// Removes only the group's marks of the given type. dfd and pathname are not looked
			// at.
			fsnotify_clear_marks_by_group(group, obj_type);
			ret = 0;
			goto fput_and_out;
		}

		// From here a path reference is held, so the exits go through path_put_and_out.
		ret = fanotify_find_path(dfd, pathname, &path, flags, mask, obj_type);
		if (ret)
			goto fput_and_out;
		struct inode *inode = d_inode(path.dentry);

		// Such a file system is internal to the kernel and not mountable by users, so it may not
		// be watched as a whole.
		if (mark_cmd == FAN_MARK_ADD && mark_type != FAN_MARK_INODE &&
		    (path.mnt->mnt_sb->s_flags & SB_NOUSER)) {
			ret = -EINVAL;
			goto path_put_and_out;
		}
		/* Entry events of a file make sense only where they can be
		 * told apart from the file's own. */
		if (mark_cmd == FAN_MARK_ADD && mark_type == FAN_MARK_INODE && !d_is_dir(path.dentry) &&
		    ((fid_mode & FAN_REPORT_TARGET_FID) || (mask & FAN_RENAME) || ignore == FAN_MARK_IGNORE) &&
		    (mask & FANOTIFY_DIRONLY_EVENT_BITS)) {
			ret = -ENOTDIR;
			goto path_put_and_out;
		}
		if (fid_mode) {
			// Checked before any mark is touched. Only adding uses the identifier it yields, but a
			// removal has to pass the test too.
			ret = fanotify_test_fsid(path.dentry, mark_type, &fsid);
			if (!ret)
				ret = fanotify_test_fid(path.dentry, mark_type);
			if (ret)
				goto path_put_and_out;
		}
		if (mark_type == FAN_MARK_INODE)
			obj = inode;
		else if (mark_type == FAN_MARK_MOUNT)
			obj = path.mnt;
		else
			obj = path.mnt->mnt_sb;

		/* An ignore mask on a file open for writing would be cleared
		 * by the next write anyway. */
		if (mark_cmd == FAN_MARK_ADD && ignore && !(flags & FAN_MARK_IGNORED_SURV_MODIFY)) {
			// The newer ignore form is strict: apart from an inode that is not a directory, it
			// demands FAN_MARK_IGNORED_SURV_MODIFY. The error tells a wrong mark type from a
			// directory.
			if (ignore == FAN_MARK_IGNORE && (mark_type != FAN_MARK_INODE || S_ISDIR(inode->i_mode))) {
				ret = mark_type != FAN_MARK_INODE ? -EINVAL : -EISDIR;
				goto path_put_and_out;
			}
			// Reports success although no mark is placed.
			if (mark_type == FAN_MARK_INODE && atomic_read(&inode->i_writecount) > 0) {
				ret = 0;
				goto path_put_and_out;
			}
		}
		/* Only directories have children. A group that reports the
		 * directory hears a file's events through its parent, with
		 * the name. */
		if (mark_type != FAN_MARK_INODE || !S_ISDIR(inode->i_mode)) {
			mask &= ~FAN_EVENT_ON_CHILD;
			// Lets a removal treat a mark as empty when only the child bit, added just below,
			// remains.
			umask |= FAN_EVENT_ON_CHILD;
			if ((fid_mode & FAN_REPORT_DIR_FID) && mark_cmd == FAN_MARK_ADD && !ignore)
				mask |= FAN_EVENT_ON_CHILD;
		}

		/* Only a permission mark that is really being placed taints:
		 * a refused call from anybody must not. */
		if (mark_cmd == FAN_MARK_ADD && (mask & FANOTIFY_PERM_EVENTS)) {
			// The warning and the taint come once, with the first such mark since boot.
			static bool warned;
			if (!warned) {
				warned = true;
				pr_warn("%s (%d): Using fanotify permission checks may lead to deadlock; tainting "
					"kernel\n",
					current->comm, task_pid_vnr(current));
				add_taint(TAINT_AUX, 1);
			}
		}
		if (mark_cmd == FAN_MARK_ADD)
			ret = fanotify_add_mark(group, obj, obj_type, (u32)mask, flags, &fsid);
		else
			ret = fanotify_remove_mark(group, obj, obj_type, (u32)mask, flags, umask);
	path_put_and_out:
		// The reference kept the inode, mount or super block in obj alive through the call above.
		path_put(&path);
	}
fput_and_out:
	fdput(f);
	return ret;
}

long do_fanotify_init(unsigned int flags, unsigned int event_f_flags)
{
	unsigned int class_flags = flags & FANOTIFY_CLASS_BITS;
	// These flags are for the group's own descriptor; event_f_flags apply to the descriptors
	// opened for events.
	int f_flags = O_RDWR | OF_NONOTIFY;

	pr_debug("%s: flags=%x event_f_flags=%x\n", __func__, flags, event_f_flags);
	if (!capable(CAP_SYS_ADMIN)) {
		/* Unprivileged listeners get identifiers, never descriptors. */
		if ((flags & FANOTIFY_ADMIN_INIT_FLAGS) || !(flags & FANOTIFY_FID_BITS))
			return -EPERM;
		// Kept with the group, so the limits follow the descriptor even when a privileged task
		// later reads from it or adds marks.
		flags |= FANOTIFY_UNPRIV;
	}
	if (flags & ~(FANOTIFY_INIT_FLAGS | FANOTIFY_UNPRIV))
		return -EINVAL;
	if ((flags & FAN_REPORT_PIDFD) && (flags & FAN_REPORT_TID))
		return -EINVAL;
	if ((event_f_flags & ~FANOTIFY_EVENT_F_FLAGS) || (event_f_flags & O_ACCMODE) == 3)
		return -EINVAL;
	if (class_flags == FANOTIFY_CLASS_BITS)
		return -EINVAL;
	// A name means nothing without the directory that holds it.
	if ((flags & FAN_REPORT_NAME) && !(flags & FAN_REPORT_DIR_FID))
		return -EINVAL;
	// Together with the check above, FAN_REPORT_TARGET_FID needs all three of FAN_REPORT_FID,
	// FAN_REPORT_DIR_FID and FAN_REPORT_NAME.
	if ((flags & FAN_REPORT_TARGET_FID) && (flags & (FAN_REPORT_NAME | FAN_REPORT_FID)) !=
						       (FAN_REPORT_NAME | FAN_REPORT_FID))
		return -EINVAL;
	// An answer names its event by descriptor, so the permission classes are closed to groups that
	// report identifiers.
	if ((flags & FANOTIFY_FID_BITS) && class_flags != FAN_CLASS_NOTIF)
		return -EINVAL;
	if (flags & FAN_CLOEXEC)
		f_flags |= O_CLOEXEC;
	if (flags & FAN_NONBLOCK)
		f_flags |= O_NONBLOCK;

	struct fsnotify_group *group = fsnotify_alloc_group(&fanotify_fsnotify_ops, FSNOTIFY_GROUP_USER);
	if (IS_ERR(group))
		return PTR_ERR(group);
	struct fanotify_group_private_data *data = &group->fanotify_data;
	INIT_LIST_HEAD(&data->access_list);
	init_waitqueue_head(&data->access_waitq);
	data->flags = (int)flags;
	data->f_flags = (int)(event_f_flags | O_LARGEFILE);

	long fd;
	// Counts the group against the caller's limit and keeps the counter, which
	// fanotify_add_new_mark later uses to charge marks.
	data->ucounts = inc_ucount(current_user_ns(), current_euid(), UCOUNT_FANOTIFY_GROUPS);
	if (!data->ucounts) {
		fd = -EMFILE;
		goto out_destroy_group;
	}
	// Zeroed memory is already a set of empty list heads.
	data->merge_hash = (struct hlist_head *)kcalloc(FANOTIFY_HTABLE_SIZE, sizeof(struct hlist_head),
							GFP_KERNEL_ACCOUNT);
	{
		// Made in advance, so that lost events can be reported even when memory has run out.
		auto *oevent = (struct fanotify_event *)kzalloc(sizeof(struct fanotify_event), GFP_KERNEL_ACCOUNT);
		if (!data->merge_hash || !oevent) {
			// Not attached to the group yet, so destroying the group would not free it. kfree
			// accepts null if this was the allocation that failed.
			kfree(oevent);
			fd = -ENOMEM;
			goto out_destroy_group;
		}
		fsnotify_init_event(&oevent->fse);
		INIT_HLIST_NODE(&oevent->merge_list);
		oevent->mask = FSN_Q_OVERFLOW;
		oevent->type = FANOTIFY_EVENT_TYPE_OVERFLOW;
		group->overflow_event = &oevent->fse;
	}
	group->priority = class_flags == FAN_CLASS_CONTENT	   ? FSNOTIFY_PRIO_CONTENT
			  : class_flags == FAN_CLASS_PRE_CONTENT ? FSNOTIFY_PRIO_PRE_CONTENT
								 : FSNOTIFY_PRIO_NORMAL;
	if (flags & FAN_UNLIMITED_QUEUE) {
		fd = -EPERM;
		if (!capable(CAP_SYS_ADMIN))
			goto out_destroy_group;
		group->max_events = UINT_MAX;
	} else {
		// Read once, because the sysctl can change at any moment; the group keeps the value it
		// got.
		group->max_events = (unsigned int)READ_ONCE(fanotify_max_queued_events);
	}
	fd = -EPERM;
	if ((flags & FAN_UNLIMITED_MARKS) && !capable(CAP_SYS_ADMIN))
		goto out_destroy_group;
	// Not among the flags that need CAP_SYS_ADMIN; it has a capability of its own.
	if ((flags & FAN_ENABLE_AUDIT) && !capable(CAP_AUDIT_WRITE))
		goto out_destroy_group;

	// The last step, because from here other threads can use or close the descriptor, so the group
	// must be complete and nothing after this may fail.
	fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, f_flags);
	if (fd < 0)
		goto out_destroy_group;
	return fd;

out_destroy_group:
	// One cleanup for each failure after the group exists; what was made so far hangs on the
	// group.
	fsnotify_destroy_group(group);
	return fd;
}

} // namespace

extern "C" {

// The address of this table also identifies a fanotify descriptor in do_fanotify_mark.
const struct file_operations fanotify_fops = {
	.llseek = noop_llseek,
	.read = fanotify_read,
	.write = fanotify_write,
	.poll = fanotify_poll,
	.unlocked_ioctl = fanotify_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.release = fanotify_release,
	.show_fdinfo = fanotify_show_fdinfo,
};

void fanotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *group = (struct fsnotify_group *)f->private_data;
	struct fsnotify_mark *mark;

	// The mask keeps the internal FANOTIFY_UNPRIV bit out of the output.
	seq_printf(m, "fanotify flags:%x event-flags:%x\n", (unsigned int)group->fanotify_data.flags & 0x3fbf,
		   (unsigned int)group->fanotify_data.f_flags);
	// Keeps the list of marks unchanged while it is walked.
	fsnotify_group_lock(group);
	list_for_each_entry(mark, &group->marks_list, g_list)
	{
		struct fsnotify_mark_connector *conn = READ_ONCE(mark->connector);
		unsigned int mflags = 0;

		if (!conn)
			continue;
		if (mark->flags & FSN_MARK_NO_IREF)
			mflags |= FAN_MARK_EVICTABLE;
		if (mark->flags & FSN_MARK_IGNORE_SURV_MODIFY)
			mflags |= FAN_MARK_IGNORED_SURV_MODIFY;
		if (mark->flags & FSN_MARK_IGNORE_HAS_FLAGS)
			mflags |= FAN_MARK_IGNORE;
		if (conn->type == FSNOTIFY_OBJ_TYPE_INODE) {
			// Fails if the inode is already being freed, and that mark is passed over. Otherwise
			// the reference holds the inode while its handle is printed.
			struct inode *inode = igrab(fsnotify_conn_inode(conn));
			if (!inode)
				continue;
			seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ", inode->i_ino,
				   (unsigned int)inode->i_sb->s_dev, mflags, mark->mask, mark->ignore_mask);
			show_mark_fhandle(m, inode);
			seq_putc(m, '\n');
			iput(inode);
		} else if (conn->type == FSNOTIFY_OBJ_TYPE_VFSMOUNT) {
			struct mount *mnt = real_mount((struct vfsmount *)conn->obj);
			seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n", mnt->mnt_id, mflags,
				   mark->mask, mark->ignore_mask);
		} else if (conn->type == FSNOTIFY_OBJ_TYPE_SB) {
			auto *sb = (struct super_block *)conn->obj;
			seq_printf(m, "fanotify sdev:%x mflags:%x mask:%x ignored_mask:%x\n", (unsigned int)sb->s_dev,
				   mflags, mark->mask, mark->ignore_mask);
		}
		// The buffer is full, so further output would be lost; seq_file calls again with a larger
		// one.
		if (m->count == m->size)
			break;
	}
	fsnotify_group_unlock(group);
}

} // extern "C"

SYSCALL_DEFINE2(fanotify_init, unsigned int, flags, unsigned int, event_f_flags)
{
	return do_fanotify_init(flags, event_f_flags);
}

SYSCALL_DEFINE5(fanotify_mark, int, fanotify_fd, unsigned int, flags, u64, mask, int, dfd, const char __user *,
		pathname)
{
	return do_fanotify_mark(fanotify_fd, flags, mask, dfd, pathname);
}

/* 32-bit callers pass the 64-bit mask as two 32-bit halves, low first. */
long __ia32_compat_sys_fanotify_mark(const struct pt_regs *regs)
{
	// The casts cut each register to 32 bits before widening. A low half of 0x8 and a high half of
	// 1 give 0x100000008, which do_fanotify_mark refuses because its upper half is not zero.
	u64 mask = (u64)(u32)regs->dx | (u64)(u32)regs->si << 32;

	return do_fanotify_mark((int)regs->bx, (u32)regs->cx, mask, (int)regs->di,
				(const char __user *)compat_ptr((compat_uptr_t)regs->bp));
}

static int __init fanotify_user_setup(void)
{
	// One hundredth of memory, divided by the cost of a mark. With 4 GiB in 4 KiB pages this is
	// 10485 pages, or 42946560 bytes, which gives 34412 marks.
	unsigned long max_marks = (totalram_pages() / 100 << PAGE_SHIFT) / FANOTIFY_MARK_COST;

	// Small machines still get 8192 marks, and large ones stop at 1048576.
	max_marks = clamp(max_marks, 8192UL, 1048576UL);
	// SLAB_PANIC stops the boot if a cache cannot be made, so the users of these caches need not
	// test for a missing one.
	fanotify_mark_cache = KMEM_CACHE(fanotify_mark, SLAB_PANIC | SLAB_ACCOUNT);
	fanotify_path_event_cachep = KMEM_CACHE(fanotify_path_event, SLAB_PANIC);
	fanotify_perm_event_cachep = KMEM_CACHE(fanotify_perm_event, SLAB_PANIC);
	fanotify_fid_event_cachep = KMEM_CACHE(fanotify_fid_event, SLAB_PANIC);
	// Defaults only: the table registered below lets the administrator change both limits while
	// the system runs.
	init_user_ns.ucount_max[UCOUNT_FANOTIFY_GROUPS] = 128;
	init_user_ns.ucount_max[UCOUNT_FANOTIFY_MARKS] = (long)max_marks;
	register_sysctl_init("fs/fanotify", fanotify_table);
	return 0;
}
device_initcall(fanotify_user_setup);
