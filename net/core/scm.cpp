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

/* Only a task that may act for others can claim their credentials. */
static bool scm_check_creds(struct ucred *creds)
{
	const struct cred *cred = current_cred();
	kuid_t uid = make_kuid(cred->user_ns, creds->uid);
	kgid_t gid = make_kgid(cred->user_ns, creds->gid);

	if (!uid_valid(uid) || !gid_valid(gid))
		return false;

	if ((creds->pid == (u32)task_tgid_vnr(current) ||
	     ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN)) &&
	    ((uid_eq(uid, cred->uid) || uid_eq(uid, cred->euid) || uid_eq(uid, cred->suid)) ||
	     ns_capable(cred->user_ns, CAP_SETUID)) &&
	    ((gid_eq(gid, cred->gid) || gid_eq(gid, cred->egid) || gid_eq(gid, cred->sgid)) ||
	     ns_capable(cred->user_ns, CAP_SETGID)))
		return true;
	return false;
}

static int scm_fp_copy(struct cmsghdr *cmsg, struct scm_fp_list **fplp)
{
	int *fdp = (int *)CMSG_DATA(cmsg);
	struct scm_fp_list *fpl = *fplp;
	struct file **fpp;
	int i, num;

	num = (int)((cmsg->cmsg_len - sizeof(struct cmsghdr)) / sizeof(int));
	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;

	if (!fpl) {
		fpl = (struct scm_fp_list *)kmalloc(sizeof(struct scm_fp_list), GFP_KERNEL_ACCOUNT);
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		fpl->count = 0;
		fpl->count_unix = 0;
		fpl->max = SCM_MAX_FD;
		fpl->user = nullptr;
		fpl->inflight = false;
		fpl->dead = false;
		fpl->edges = nullptr;
		INIT_LIST_HEAD(&fpl->vertices);
	}
	fpp = &fpl->fp[fpl->count];

	if (fpl->count + num > fpl->max)
		return -EINVAL;

	/* Each descriptor becomes a file reference the list holds. There is
	 * no submission ring here whose files would have to be refused. */
	for (i = 0; i < num; i++) {
		int fd = fdp[i];
		struct file *file;

		if (fd < 0 || !(file = fget_raw(fd)))
			return -EBADF;
		if (unix_get_socket(file))
			fpl->count_unix++;

		*fpp++ = file;
		fpl->count++;
	}

	if (!fpl->user)
		fpl->user = get_uid(current_user());

	return num;
}

extern "C" {

void __scm_destroy(struct scm_cookie *scm)
{
	struct scm_fp_list *fpl = scm->fp;
	int i;

	if (fpl) {
		scm->fp = nullptr;
		for (i = fpl->count - 1; i >= 0; i--)
			fput(fpl->fp[i]);
		free_uid(fpl->user);
		kfree(fpl);
	}
}

int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	struct cmsghdr *cmsg;
	int err;

	for_each_cmsghdr(cmsg, msg)
	{
		err = -EINVAL;

		if (!CMSG_OK(msg, cmsg))
			goto error;

		if (cmsg->cmsg_level != SOL_SOCKET)
			continue;

		switch (cmsg->cmsg_type) {
		case SCM_RIGHTS:
			if (!ops || ops->family != PF_UNIX)
				goto error;
			err = scm_fp_copy(cmsg, &p->fp);
			if (err < 0)
				goto error;
			break;
		case SCM_CREDENTIALS: {
			struct ucred creds;
			kuid_t uid;
			kgid_t gid;

			if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
				goto error;
			memcpy(&creds, CMSG_DATA(cmsg), sizeof(struct ucred));
			err = -EPERM;
			if (!scm_check_creds(&creds))
				goto error;

			p->creds.pid = creds.pid;
			if (!p->pid || pid_vnr(p->pid) != (pid_t)creds.pid) {
				struct pid *pid;

				err = -ESRCH;
				pid = find_get_pid(creds.pid);
				if (!pid)
					goto error;
				put_pid(p->pid);
				p->pid = pid;
			}

			err = -EINVAL;
			uid = make_kuid(current_user_ns(), creds.uid);
			gid = make_kgid(current_user_ns(), creds.gid);
			if (!uid_valid(uid) || !gid_valid(gid))
				goto error;

			p->creds.uid = uid;
			p->creds.gid = gid;
			break;
		}
		default:
			goto error;
		}
	}

	if (p->fp && !p->fp->count) {
		kfree(p->fp);
		p->fp = nullptr;
	}
	return 0;

error:
	scm_destroy(p);
	return err;
}

struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
	struct scm_fp_list *new_fpl;
	int i;

	if (!fpl)
		return nullptr;

	new_fpl = (struct scm_fp_list *)kmemdup(fpl, offsetof(struct scm_fp_list, fp) + fpl->count * sizeof(struct file *),
						GFP_KERNEL_ACCOUNT);
	if (new_fpl) {
		for (i = 0; i < fpl->count; i++)
			get_file(fpl->fp[i]);

		new_fpl->max = new_fpl->count;
		new_fpl->user = get_uid(fpl->user);
		new_fpl->inflight = false;
		new_fpl->edges = nullptr;
		INIT_LIST_HEAD(&new_fpl->vertices);
	}
	return new_fpl;
}

/* ---- receive-side encoding ---- */

int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data)
{
	int cmlen = CMSG_LEN(len);

	if (msg->msg_flags & MSG_CMSG_COMPAT)
		return put_cmsg_compat(msg, level, type, len, data);

	if (!msg->msg_control || msg->msg_controllen < sizeof(struct cmsghdr))
		goto efault;

	if (msg->msg_controllen < (size_t)cmlen) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = (int)msg->msg_controllen;
	}

	if (msg->msg_control_is_user) {
		struct cmsghdr __user *cm = (struct cmsghdr __user *)msg->msg_control_user;
		struct cmsghdr cmhdr;

		cmhdr.cmsg_level = level;
		cmhdr.cmsg_type = type;
		cmhdr.cmsg_len = cmlen;
		if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)) ||
		    copy_to_user(CMSG_USER_DATA(cm), data, cmlen - sizeof(struct cmsghdr)))
			return -EFAULT;
	} else {
		struct cmsghdr *cm = (struct cmsghdr *)msg->msg_control;

		cm->cmsg_level = level;
		cm->cmsg_type = type;
		cm->cmsg_len = cmlen;
		memcpy(CMSG_DATA(cm), data, cmlen - sizeof(*cm));
	}

	cmlen = min_t(int, CMSG_SPACE(len), (int)msg->msg_controllen);
	if (msg->msg_control_is_user)
		msg->msg_control_user = (char __user *)msg->msg_control_user + cmlen;
	else
		msg->msg_control = (char *)msg->msg_control + cmlen;
	msg->msg_controllen -= cmlen;
	return 0;

efault:
	msg->msg_flags |= MSG_CTRUNC;
	return 0;
}

int put_cmsg_notrunc(struct msghdr *msg, int level, int type, int len, void *data)
{
	/* Don't produce truncated control messages. */
	if (!msg->msg_control || msg->msg_controllen < CMSG_LEN(len))
		return -ETOOSMALL;
	return put_cmsg(msg, level, type, len, data);
}

void put_cmsg_scm_timestamping64(struct msghdr *msg, struct scm_timestamping_internal *tss_internal)
{
	struct scm_timestamping64 tss;
	int i;

	for (i = 0; i < (int)ARRAY_SIZE(tss.ts); i++) {
		tss.ts[i].tv_sec = tss_internal->ts[i].tv_sec;
		tss.ts[i].tv_nsec = tss_internal->ts[i].tv_nsec;
	}
	put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_NEW, sizeof(tss), &tss);
}

void put_cmsg_scm_timestamping(struct msghdr *msg, struct scm_timestamping_internal *tss_internal)
{
	struct scm_timestamping tss;
	int i;

	for (i = 0; i < (int)ARRAY_SIZE(tss.ts); i++) {
		tss.ts[i].tv_sec = tss_internal->ts[i].tv_sec;
		tss.ts[i].tv_nsec = tss_internal->ts[i].tv_nsec;
	}
	put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_OLD, sizeof(tss), &tss);
}

/* Advances the control pointer past one message of cmlen bytes of space. */
static void scm_advance(struct msghdr *msg, int cmlen)
{
	if ((size_t)cmlen > msg->msg_controllen)
		cmlen = (int)msg->msg_controllen;
	msg->msg_control_user = (char __user *)msg->msg_control_user + cmlen;
	msg->msg_controllen -= cmlen;
}

static int scm_max_fds(struct msghdr *msg)
{
	if (msg->msg_controllen <= sizeof(struct cmsghdr))
		return 0;
	return (int)((msg->msg_controllen - sizeof(struct cmsghdr)) / sizeof(int));
}

void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
	struct cmsghdr __user *cm = (struct cmsghdr __user *)msg->msg_control_user;
	unsigned int o_flags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
	int fdmax = min_t(int, scm_max_fds(msg), scm->fp->count);
	int __user *cmsg_data = (int __user *)CMSG_USER_DATA(cm);
	int err = 0, i;

	/* A kernel caller has no descriptor table to receive into. */
	if (WARN_ON_ONCE(!msg->msg_control_is_user))
		return;

	if (msg->msg_flags & MSG_CMSG_COMPAT) {
		scm_detach_fds_compat(msg, scm);
		return;
	}

	for (i = 0; i < fdmax; i++) {
		err = receive_fd(scm->fp->fp[i], cmsg_data + i, o_flags);
		if (err < 0)
			break;
	}

	if (i > 0) {
		int cmlen = CMSG_LEN(i * sizeof(int));

		err = put_user(SOL_SOCKET, &cm->cmsg_level);
		if (!err)
			err = put_user(SCM_RIGHTS, &cm->cmsg_type);
		if (!err)
			err = put_user((size_t)cmlen, &cm->cmsg_len);
		if (!err)
			scm_advance(msg, CMSG_SPACE(i * sizeof(int)));
	}

	if (i < scm->fp->count || (scm->fp->count && fdmax <= 0))
		msg->msg_flags |= MSG_CTRUNC;

	/* The installed files hold their own references now; the list's
	 * go with it. */
	__scm_destroy(scm);
}

} // extern "C"
