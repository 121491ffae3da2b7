/* Control messages: parsing SOL_SOCKET messages on send (files passed
 * with SCM_RIGHTS and claimed credentials), encoding messages on receive
 * and installing received files as descriptors. */
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/cred.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/net.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/sched.h>
#include <korvu/scm.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>

#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SYS_ADMIN 21

/* A sender may claim its own process and any of its own ids; claiming
 * another's needs the matching capability. uid and gid are already in
 * the kernel's id space. */
static bool scm_may_claim(const struct ucred *creds, kuid_t uid, kgid_t gid)
{
	const struct cred *cred = current_cred();
	bool own_pid = creds->pid == (u32)task_tgid_vnr(current);
	bool own_uid = uid_eq(uid, cred->uid) || uid_eq(uid, cred->euid) || uid_eq(uid, cred->suid);
	bool own_gid = gid_eq(gid, cred->gid) || gid_eq(gid, cred->egid) || gid_eq(gid, cred->sgid);

	return (own_pid || ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN)) &&
	       (own_uid || ns_capable(cred->user_ns, CAP_SETUID)) && (own_gid || ns_capable(cred->user_ns, CAP_SETGID));
}

/* A credentials message replaces what the cookie claims. */
static int scm_claim_creds(struct cmsghdr *cmsg, struct scm_cookie *p)
{
	struct user_namespace *ns = current_user_ns();
	struct ucred creds;
	kuid_t uid;
	kgid_t gid;

	if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
		return -EINVAL;
	memcpy(&creds, CMSG_DATA(cmsg), sizeof(creds));

	uid = make_kuid(ns, creds.uid);
	gid = make_kgid(ns, creds.gid);
	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	if (!scm_may_claim(&creds, uid, gid))
		return -EPERM;

	p->creds.pid = creds.pid;
	if (!p->pid || pid_vnr(p->pid) != (pid_t)creds.pid) {
		struct pid *pid = find_get_pid(creds.pid);

		if (!pid)
			return -ESRCH;
		put_pid(p->pid);
		p->pid = pid;
	}
	p->creds.uid = uid;
	p->creds.gid = gid;
	return 0;
}

/* The list that holds one send's files, allocated with the first rights
 * message and charged to the sender. */
static struct scm_fp_list *scm_fp_alloc(void)
{
	struct scm_fp_list *fpl = (struct scm_fp_list *)kmalloc(sizeof(*fpl), GFP_KERNEL_ACCOUNT);

	if (!fpl)
		return nullptr;
	fpl->count = 0;
	fpl->count_unix = 0;
	fpl->max = SCM_MAX_FD;
	fpl->user = nullptr;
	fpl->inflight = false;
	fpl->dead = false;
	fpl->edges = nullptr;
	INIT_LIST_HEAD(&fpl->vertices);
	return fpl;
}

/* Adds the message's descriptors to the send's list; at most SCM_MAX_FD
 * over all rights messages of one send. */
static int scm_fp_copy(struct cmsghdr *cmsg, struct scm_fp_list **fplp)
{
	int n = (int)((cmsg->cmsg_len - sizeof(struct cmsghdr)) / sizeof(int));
	const int *fds = (const int *)CMSG_DATA(cmsg);
	struct scm_fp_list *fpl = *fplp;

	if (n <= 0)
		return 0;
	if (n > SCM_MAX_FD)
		return -EINVAL;
	if (!fpl) {
		fpl = scm_fp_alloc();
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
	}
	if (fpl->count + n > fpl->max)
		return -EINVAL;

	/* Path-only opens travel as well. No submission ring exists whose
	 * files would have to be refused. */
	for (int i = 0; i < n; i++) {
		struct file *file = fds[i] < 0 ? nullptr : fget_raw(fds[i]);

		if (!file)
			return -EBADF;
		if (unix_get_socket(file))
			fpl->count_unix++;
		fpl->fp[fpl->count++] = file;
	}
	if (!fpl->user)
		fpl->user = get_uid(current_user());
	return n;
}

/* Both records carry the software, the always-zero and the raw hardware
 * times in that order; they differ in their type. */
template <typename Record>
static void put_cmsg_timestamps(struct msghdr *msg, int type, const struct scm_timestamping_internal *times)
{
	Record tss;

	for (size_t i = 0; i < ARRAY_SIZE(tss.ts); i++) {
		tss.ts[i].tv_sec = times->ts[i].tv_sec;
		tss.ts[i].tv_nsec = times->ts[i].tv_nsec;
	}
	put_cmsg(msg, SOL_SOCKET, type, sizeof(tss), &tss);
}

extern "C" {

void __scm_destroy(struct scm_cookie *scm)
{
	struct scm_fp_list *fpl = scm->fp;

	if (!fpl)
		return;
	scm->fp = nullptr;
	for (int i = fpl->count - 1; i >= 0; i--)
		fput(fpl->fp[i]);
	free_uid(fpl->user);
	kfree(fpl);
}

int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	struct cmsghdr *cmsg;
	int err = 0;

	for_each_cmsghdr(cmsg, msg)
	{
		if (!CMSG_OK(msg, cmsg)) {
			err = -EINVAL;
			break;
		}
		if (cmsg->cmsg_level != SOL_SOCKET)
			continue;

		switch (cmsg->cmsg_type) {
		case SCM_RIGHTS:
			/* Only local sockets carry files. */
			err = ops && ops->family == PF_UNIX ? scm_fp_copy(cmsg, &p->fp) : -EINVAL;
			break;
		case SCM_CREDENTIALS:
			err = scm_claim_creds(cmsg, p);
			break;
		default:
			err = -EINVAL;
			break;
		}
		if (err < 0)
			break;
	}

	if (err < 0) {
		scm_destroy(p);
		return err;
	}
	if (p->fp && !p->fp->count) {
		kfree(p->fp);
		p->fp = nullptr;
	}
	return 0;
}

struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
	struct scm_fp_list *copy;

	if (!fpl)
		return nullptr;

	copy = (struct scm_fp_list *)kmemdup(fpl, offsetof(struct scm_fp_list, fp) + fpl->count * sizeof(struct file *),
					     GFP_KERNEL_ACCOUNT);
	if (!copy)
		return nullptr;
	for (int i = 0; i < fpl->count; i++)
		get_file(fpl->fp[i]);
	copy->max = copy->count;
	copy->user = get_uid(fpl->user);
	copy->inflight = false;
	copy->edges = nullptr;
	INIT_LIST_HEAD(&copy->vertices);
	return copy;
}

/* ---- receive-side encoding ---- */

/* Moves the control pointer past a message of space bytes, at most to
 * the end of the buffer. */
static void scm_advance(struct msghdr *msg, size_t space)
{
	space = min(space, msg->msg_controllen);
	if (msg->msg_control_is_user)
		msg->msg_control_user = (char __user *)msg->msg_control_user + space;
	else
		msg->msg_control = (char *)msg->msg_control + space;
	msg->msg_controllen -= space;
}

/* Lack of room never fails: what fits is written and the cut flagged. */
int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data)
{
	struct cmsghdr head;
	size_t cmlen;

	if (msg->msg_flags & MSG_CMSG_COMPAT)
		return put_cmsg_compat(msg, level, type, len, data);

	if (!msg->msg_control || msg->msg_controllen < sizeof(struct cmsghdr)) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	cmlen = CMSG_LEN(len);
	if (msg->msg_controllen < cmlen) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = msg->msg_controllen;
	}

	head.cmsg_len = cmlen;
	head.cmsg_level = level;
	head.cmsg_type = type;
	if (msg->msg_control_is_user) {
		struct cmsghdr __user *cm = (struct cmsghdr __user *)msg->msg_control_user;

		if (copy_to_user(cm, &head, sizeof(head)) ||
		    copy_to_user(CMSG_USER_DATA(cm), data, cmlen - sizeof(head)))
			return -EFAULT;
	} else {
		struct cmsghdr *cm = (struct cmsghdr *)msg->msg_control;

		*cm = head;
		memcpy(CMSG_DATA(cm), data, cmlen - sizeof(head));
	}
	scm_advance(msg, CMSG_SPACE(len));
	return 0;
}

/* Only whole messages: -ETOOSMALL when one does not fit. */
int put_cmsg_notrunc(struct msghdr *msg, int level, int type, int len, void *data)
{
	if (!msg->msg_control || msg->msg_controllen < CMSG_LEN(len))
		return -ETOOSMALL;
	return put_cmsg(msg, level, type, len, data);
}

void put_cmsg_scm_timestamping64(struct msghdr *msg, struct scm_timestamping_internal *tss_internal)
{
	put_cmsg_timestamps<struct scm_timestamping64>(msg, SO_TIMESTAMPING_NEW, tss_internal);
}

void put_cmsg_scm_timestamping(struct msghdr *msg, struct scm_timestamping_internal *tss_internal)
{
	put_cmsg_timestamps<struct scm_timestamping>(msg, SO_TIMESTAMPING_OLD, tss_internal);
}

/* The descriptor slots the control buffer has room for. */
static int scm_max_fds(const struct msghdr *msg)
{
	if (msg->msg_controllen <= sizeof(struct cmsghdr))
		return 0;
	return (int)((msg->msg_controllen - sizeof(struct cmsghdr)) / sizeof(int));
}

void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
	struct cmsghdr __user *cm = (struct cmsghdr __user *)msg->msg_control_user;
	int __user *slots = (int __user *)CMSG_USER_DATA(cm);
	unsigned int o_flags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
	int room, installed = 0;

	/* A kernel caller has no descriptor table to receive into: the
	 * cookie keeps its files. */
	if (WARN_ON_ONCE(!msg->msg_control_is_user))
		return;
	if (msg->msg_flags & MSG_CMSG_COMPAT) {
		scm_detach_fds_compat(msg, scm);
		return;
	}

	room = min_t(int, scm_max_fds(msg), scm->fp->count);
	while (installed < room && receive_fd(scm->fp->fp[installed], slots + installed, o_flags) >= 0)
		installed++;

	if (installed) {
		size_t cmlen = CMSG_LEN(installed * sizeof(int));

		if (!put_user(SOL_SOCKET, &cm->cmsg_level) && !put_user(SCM_RIGHTS, &cm->cmsg_type) &&
		    !put_user(cmlen, &cm->cmsg_len))
			scm_advance(msg, CMSG_SPACE(installed * sizeof(int)));
	}
	if (installed < scm->fp->count || (scm->fp->count && room <= 0))
		msg->msg_flags |= MSG_CTRUNC;

	/* The new descriptors hold their own references; the list's go. */
	__scm_destroy(scm);
}

} // extern "C"
