/* Helpers shared by the netlink test programs: appending an attribute to
 * a request being built and finding one in a received stream. */
#pragma once

#include <string.h>

#include <uapi/korvu/netlink.h>

/* Appends an attribute after the message's current end; the caller's
 * buffer holds the room. */
static inline void nl_put_attr(struct nlmsghdr *nlh, unsigned short type, const void *data, unsigned short len)
{
	struct nlattr *a = (struct nlattr *)((char *)nlh + NLMSG_ALIGN(nlh->nlmsg_len));
	a->nla_len = NLA_HDRLEN + len;
	a->nla_type = type;
	memcpy((char *)a + NLA_HDRLEN, data, len);
	nlh->nlmsg_len = NLMSG_ALIGN(nlh->nlmsg_len) + NLA_ALIGN(a->nla_len);
}

/* The attribute of a type in a stream, or NULL. */
static inline const struct nlattr *nl_find_attr(const void *head, int len, int type)
{
	const struct nlattr *a = head;
	while (len >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN && a->nla_len <= len) {
		if ((a->nla_type & NLA_TYPE_MASK) == type)
			return a;
		len -= NLA_ALIGN(a->nla_len);
		a = (const struct nlattr *)((const char *)a + NLA_ALIGN(a->nla_len));
	}
	return NULL;
}

#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* A routing socket joined to groups, with extended acknowledgements that
 * carry the request's header alone; -1 on failure. */
static inline int nl_route_socket(unsigned int groups)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	struct sockaddr_nl sa = { .nl_family = AF_NETLINK, .nl_groups = groups };
	int one = 1;

	if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)))
		return -1;
	setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
	setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one));
	return fd;
}

/* Sends a request and returns its acknowledgement's error (1 when none
 * came); the extended acknowledgement's message lands in msg. */
static inline int nl_request_msg(int fd, const struct nlmsghdr *r, char *msg, int msglen)
{
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	static char buf[8192];

	msg[0] = 0;
	if (sendto(fd, r, r->nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)) != (int)r->nlmsg_len)
		return 1;
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	if (n <= 0 || !NLMSG_OK(nlh, n) || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	struct nlmsgerr *e = NLMSG_DATA(nlh);
	if (nlh->nlmsg_flags & NLM_F_ACK_TLVS) {
		const char *tlv = (const char *)e + sizeof(*e);
		int len = (int)nlh->nlmsg_len - (int)(tlv - (const char *)nlh);
		const struct nlattr *m = nl_find_attr(tlv, len, NLMSGERR_ATTR_MSG);
		if (m)
			snprintf(msg, msglen, "%s", (const char *)m + NLA_HDRLEN);
	}
	return e->error;
}

/* Runs busybox with argv, its output in out; the exit status, or 128
 * when it did not exit. */
static inline int busybox_output(const char *const argv[], char *out, int size)
{
	int p[2];
	if (pipe(p))
		return 128;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		execv("/bin/busybox", (char *const *)argv);
		_exit(127);
	}
	close(p[1]);
	int len = 0, n;
	while (len < size - 1 && (n = read(p[0], out + len, size - 1 - len)) > 0)
		len += n;
	out[len] = 0;
	close(p[0]);
	int status;
	if (waitpid(pid, &status, 0) != pid)
		return 128;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
