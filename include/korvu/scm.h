/* Control data of one send or receive of a family that passes files and
 * credentials: the parsed cookie, the list of files in flight, and the
 * helpers that fill and deliver them. */
#pragma once

#include <korvu/cred.h>
#include <korvu/file.h>
#include <korvu/list.h>
#include <korvu/netlink.h>
#include <korvu/net.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/user.h>
#include <korvu/security.h>
#include <korvu/socket.h>
#include <korvu/uidgid.h>

/* Files one send may pass. */
#define SCM_MAX_FD 253


struct unix_edge;

struct scm_fp_list {
	short count;
	short count_unix;
	short max;
	/* The local-socket collector's state of this list. */
	bool inflight;
	bool dead;
	struct list_head vertices;
	struct unix_edge *edges;
	struct user_struct *user;
	struct file *fp[SCM_MAX_FD];
};

struct scm_cookie {
	struct pid *pid;
	struct scm_fp_list *fp;
	struct scm_creds creds;
	u32 secid;
};

extern "C" {
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
void __scm_destroy(struct scm_cookie *scm);
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl);
void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm);
void scm_detach_fds_compat(struct msghdr *msg, struct scm_cookie *scm);
/* The local socket behind a file, for counting them in a file list. */
struct sock *unix_get_socket(struct file *filp);
}

static inline void scm_set_cred(struct scm_cookie *scm, struct pid *pid, kuid_t uid, kgid_t gid)
{
	scm->pid = get_pid(pid);
	scm->creds.pid = pid_vnr(pid);
	scm->creds.uid = uid;
	scm->creds.gid = gid;
}

static inline void scm_destroy_cred(struct scm_cookie *scm)
{
	put_pid(scm->pid);
	scm->pid = nullptr;
}

static inline void scm_destroy(struct scm_cookie *scm)
{
	scm_destroy_cred(scm);
	if (scm->fp)
		__scm_destroy(scm);
}

/* Starts a send's cookie: nobody's credentials unless forced, then
 * whatever the control messages carry. */
static inline int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, bool forcecreds)
{
	memset(scm, 0, sizeof(*scm));
	scm->creds.uid = INVALID_UID;
	scm->creds.gid = INVALID_GID;
	if (forcecreds)
		scm_set_cred(scm, task_tgid(current), current_uid(), current_gid());
	security_socket_getpeersec_dgram(sock, nullptr, &scm->secid);
	if (msg->msg_controllen <= 0)
		return 0;
	return __scm_send(sock, msg, scm);
}
