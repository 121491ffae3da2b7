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
