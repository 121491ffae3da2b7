/* Netlink inside the kernel: the extended acknowledgement record, message
 * and attribute writers and readers over packet buffers, attribute
 * policies, and the netlink sockets other subsystems reach. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/types.h>
#include <korvu/list.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/netlink.h>

struct file;
struct sock;
struct nla_policy;
struct net_device;
struct notifier_block;
struct user_namespace;

/* The credentials a message was sent with. */
struct scm_creds {
	u32 pid;
	kuid_t uid;
	kgid_t gid;
};

#define NETLINK_MAX_COOKIE_LEN 20
#define NETLINK_MAX_FMTMSG_LEN 80

/* Filled by whoever processes a request and turned into the attributes
 * of its acknowledgement; zeroed for each request. */
struct netlink_ext_ack {
	/* This is a pointer, so the text it names must stay valid until the acknowledgement is built.
	   _msg_buf gives room inside the record for text put together at run time. */
	const char *_msg;
	const struct nlattr *bad_attr;
	const struct nla_policy *policy;
	const struct nlattr *miss_nest;
	u16 miss_type;
	u8 cookie[NETLINK_MAX_COOKIE_LEN];
	/* Number of bytes of cookie in use, from 0 (none) to NETLINK_MAX_COOKIE_LEN. */
	u8 cookie_len;
	char _msg_buf[NETLINK_MAX_FMTMSG_LEN];
};

/* Attribute data types of a policy entry. */
enum {
	/* The values index nla_attr_len and nla_attr_minlen, so their order must match those tables. A
	   new type goes in ahead of __NLA_TYPE_MAX and needs an entry in both. */
	NLA_UNSPEC,
	NLA_U8,
	NLA_U16,
	NLA_U32,
	NLA_U64,
	NLA_STRING,
	NLA_FLAG,
	NLA_MSECS,
	NLA_NESTED,
	NLA_NESTED_ARRAY,
	NLA_NUL_STRING,
	NLA_BINARY,
	NLA_S8,
	NLA_S16,
	NLA_S32,
	NLA_S64,
	NLA_BITFIELD32,
	NLA_REJECT,
	NLA_BE16,
	NLA_BE32,
	NLA_SINT,
	NLA_UINT,
	__NLA_TYPE_MAX,
};
/* The last real type: with the list above it is 21, which gives the length tables 22 entries, 0 to
   21. */
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

/* Selects the extra check on a value and with it the member of the nla_policy union that holds the
   limits: min and max for the inline bounds, mask for a bit mask, range or range_signed for the
   pointer form, validate for a function. */
enum nla_policy_validation {
	NLA_VALIDATE_NONE,
	NLA_VALIDATE_RANGE,
	NLA_VALIDATE_RANGE_WARN_TOO_LONG,
	NLA_VALIDATE_MIN,
	NLA_VALIDATE_MAX,
	NLA_VALIDATE_MASK,
	NLA_VALIDATE_RANGE_PTR,
	NLA_VALIDATE_FUNCTION,
};

/* Strictness bits of a walk. */
enum netlink_validation {
	/* No bit is set, so testing any of the strictness bits below against it gives false. */
	NL_VALIDATE_LIBERAL = 0,
	NL_VALIDATE_TRAILING = 1 << 0,
	NL_VALIDATE_MAXTYPE = 1 << 1,
	NL_VALIDATE_UNSPEC = 1 << 2,
	NL_VALIDATE_STRICT_ATTRS = 1 << 3,
	NL_VALIDATE_NESTED = 1 << 4,
};
/* Sets 1 | 2 = 3: strict about trailing bytes and types above the maximum, while the checks on
   unspecified entries, attribute lengths and the nested flag stay off. */
#define NL_VALIDATE_DEPRECATED_STRICT (NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE)
/* All five bits, 1 | 2 | 4 | 8 | 16 = 31. A bit added to the enum does not take part in strict
   parsing until it is added here too. */
#define NL_VALIDATE_STRICT                                                                  \
	(NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE | NL_VALIDATE_UNSPEC | NL_VALIDATE_STRICT_ATTRS | \
	 NL_VALIDATE_NESTED)

/* Bounds too wide for the 16-bit min and max inside nla_policy. The policy holds a pointer to such
   a record, which therefore has to live as long as the policy does. */
struct netlink_range_validation {
	u64 min, max;
};

struct netlink_range_validation_signed {
	s64 min, max;
};

/* One entry of a table indexed by attribute type. The union has no tag of its own: type and
   validation_type together decide which member is meant, so changing either without the matching
   member makes the same bytes be read as something else. */
struct nla_policy {
	u8 type;
	u8 validation_type;
	/* The meaning depends on type: a length limit for strings and binary data, the highest
	   attribute type of nested_policy for a nest. */
	u16 len;
	union {
		u16 strict_start_type;
		u32 bitfield32_valid;
		u32 mask;
		const char *reject_message;
		const struct nla_policy *nested_policy;
		const struct netlink_range_validation *range;
		const struct netlink_range_validation_signed *range_signed;
		/* Inline bounds cover -32768 to 32767. A limit such as 65535 does not fit and needs range
		   or range_signed with NLA_VALIDATE_RANGE_PTR. */
		struct {
			s16 min, max;
		};
		int (*validate)(const struct nlattr *attr, struct netlink_ext_ack *extack);
	};
};

extern "C" {
extern const u8 nla_attr_len[NLA_TYPE_MAX + 1];
extern const u8 nla_attr_minlen[NLA_TYPE_MAX + 1];

/* Fires the error-message trace event with msg. */
void do_trace_netlink_extack(const char *msg);
/* Records the message of an error report (and fires its trace event);
 * the record may be NULL. */
void netlink_set_err_msg(struct netlink_ext_ack *extack, const char *msg, const struct nlattr *attr,
			 const struct nla_policy *policy);

/* nlmsg_put below tests the tailroom before it calls this; a direct caller has to make sure of the
   room itself. */
struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags);
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
/* The payload of a 64-bit attribute should start on an 8-byte boundary, but attributes are aligned
   to 4. Where needed, an empty attribute of type padattr goes in front to shift it, so size
   estimates must leave room for that filler. */
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
/* Returns nothing and so cannot report a full buffer; the caller must have checked the tailroom.
   nla_put is the form that returns an error instead. */
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_append(struct sk_buff *skb, int attrlen, const void *data);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize);
char *nla_strdup(const struct nlattr *nla, gfp_t flags);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

int __nla_validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
			 unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb,
			 unsigned int depth);
int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack);
/* tb is indexed by attribute type from 0 to maxtype, so the caller provides maxtype + 1 pointers.
   They point into the message and are valid only as long as its buffer is. */
int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack);
int nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range);
int nla_get_range_signed(const struct nla_policy *pt, struct netlink_range_validation_signed *range);
int nla_policy_len(const struct nla_policy *p, int n);

/* The netlink socket of an open file, referenced; an error pointer
 * -ENOTSOCK for a file that is no socket, -EINVAL for another kind of
 * socket. */
struct sock *netlink_getsockbyfilp(struct file *filp);
}

#define NL_SET_ERR_MSG(extack, msg) netlink_set_err_msg((extack), (msg), nullptr, nullptr)
#define NL_SET_ERR_MSG_ATTR(extack, attr, msg) netlink_set_err_msg((extack), (msg), (attr), nullptr)
#define NL_SET_ERR_MSG_ATTR_POL(extack, attr, pol, msg) netlink_set_err_msg((extack), (msg), (attr), (pol))
/* Marks the attribute at fault and leaves any message already recorded alone. extack may be null,
   and it is evaluated twice, so it should have no side effects. */
#define NL_SET_BAD_ATTR(extack, attr)            \
	do {                                         \
		if (extack)                              \
			(extack)->bad_attr = (attr);         \
	} while (0)

/* Messages. */
static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
/* Room a message takes in a buffer, including the padding that aligns the next one to 4 bytes: a
   payload of 5 gives 16 + 5 = 21, rounded up to 24. */
static inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
/* Payload length as the header states it. Check the message with nlmsg_ok first: a stated length
   under 16 would give a negative result here. */
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return nlh->nlmsg_len - NLMSG_HDRLEN; }
/* Attributes start after the family's own header, rounded up to 4 bytes: a header of 1 byte puts
   them at offset 16 + 4 = 20. */
static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
	return (struct nlattr *)((unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN(hdrlen));
}
/* Can be negative when the message ends inside the family header or its padding: a stated length
   of 16 with hdrlen 4 gives -4. nla_ok compares as signed, so a walk over such a length ends at
   once. */
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen)
{
	return nlmsg_len(nlh) - NLMSG_ALIGN(hdrlen);
}
static inline struct nlattr *nlmsg_find_attr(const struct nlmsghdr *nlh, int hdrlen, int attrtype)
{
	return nla_find(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), attrtype);
}
/* The order matters: the room for a header is tested before nlmsg_len is read from it. The cast
   keeps the comparison signed, because nlmsg_next can leave remaining below 0 and an unsigned
   comparison would take that for a huge length. */
static inline bool nlmsg_ok(const struct nlmsghdr *nlh, int remaining)
{
	return remaining >= (int)sizeof(struct nlmsghdr) && nlh->nlmsg_len >= sizeof(struct nlmsghdr) &&
	       nlh->nlmsg_len <= (u32)remaining;
}
/* Call it on a message that passed nlmsg_ok, since a stated length of 0 would not advance.
   Rounding up can overshoot the end: a last message of 21 bytes with 21 remaining leaves 21 - 24 =
   -3, which nlmsg_ok then refuses. */
static inline struct nlmsghdr *nlmsg_next(const struct nlmsghdr *nlh, int *remaining)
{
	int totlen = NLMSG_ALIGN(nlh->nlmsg_len);
	*remaining -= totlen;
	return (struct nlmsghdr *)((unsigned char *)nlh + totlen);
}
/* Starts a message with payload bytes reserved behind its header. Without room for the aligned
   total it returns null and leaves the buffer unchanged; payload counts the family header but not
   the netlink header. */
static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload,
					 int flags)
{
	if (unlikely(skb_tailroom(skb) < nlmsg_total_size(payload)))
		return nullptr;
	return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
/* Sets the length from where the buffer now ends, so it must run after the last attribute is
   added. Until then the header still states the length given to nlmsg_put. */
static inline void nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlh->nlmsg_len = skb_tail_pointer(skb) - (unsigned char *)nlh;
}
/* Cuts the buffer back so that it ends at mark, dropping mark's own bytes and all that follow.
   mark must point into this buffer's data; a null one changes nothing, so an error path may pass
   the result of a failed put. */
static inline void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
	if (mark)
		skb_trim(skb, (const unsigned char *)mark - skb->data);
}
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh) { nlmsg_trim(skb, nlh); }

/* Attributes. */
static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
/* Room an attribute takes with its padding: a payload of 5 gives 4 + 5 = 9, rounded up to 12. Use
   this for size estimates; nla_attr_size is what the header's length field states. */
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
/* Filler bytes behind the payload, 0 to 3: for a payload of 5 it is 12 - 9 = 3. */
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
/* The top bits of the stored type are flags for nesting and byte order; they are masked off so
   that the result can index a policy or tb. */
static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
/* The result is unsigned 16 bits, so a stated length below the 4-byte header would wrap to a large
   number. Call it on attributes that passed nla_ok or came out of a parse. */
static inline u16 nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }
/* As with nlmsg_ok, the signed test of remaining comes before the header is read, which also ends
   a walk whose remaining went negative. */
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
/* The stated length must be at least 4, as nla_ok ensures, or the walk might not advance. A last
   attribute of 5 bytes with 5 remaining leaves 5 - 8 = -3 when its padding is absent, and the next
   nla_ok fails. */
static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	unsigned int totlen = NLA_ALIGN(nla->nla_len);
	*remaining -= totlen;
	return (struct nlattr *)((char *)nla + totlen);
}
/* Checks lengths but neither types nor payload sizes, so the body has to do that or the attributes
   must have been validated before. After a full walk, a positive rem is the number of trailing
   bytes that formed no attribute. */
#define nla_for_each_attr(pos, head, len, rem) \
	for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
/* Walks the attributes inside nla, which must not be null and is evaluated twice. NLA_F_NESTED is
   not looked at. */
#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)

/* Parses with every strictness bit set. Moving an existing caller from the deprecated form to this
   one can make it refuse requests it used to accept. */
static inline int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
			    const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_STRICT, extack);
}
static inline int nla_parse_deprecated(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
				       const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_LIBERAL, extack);
}
/* Insists on the flag that nla_nest_start sets, so a nest written with nla_nest_start_noflag fails
   here with -EINVAL and needs the deprecated form. nla itself must not be null. */
static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
				   const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	if (!(nla->nla_type & NLA_F_NESTED)) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	return __nla_parse(tb, maxtype, (struct nlattr *)nla_data(nla), nla_len(nla), policy, NL_VALIDATE_STRICT,
			   extack);
}
/* Accepts a nest with or without NLA_F_NESTED and parses its content liberally. */
static inline int nla_parse_nested_deprecated(struct nlattr **tb, int maxtype, const struct nlattr *nla,
					      const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, (struct nlattr *)nla_data(nla), nla_len(nla), policy, NL_VALIDATE_LIBERAL,
			   extack);
}
static inline int nlmsg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr **tb, int maxtype,
			      const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	/* Compares with the unaligned size, so a message that ends right after its family header
	   passes. With hdrlen 1 and a length of 17, nlmsg_attrlen is then 1 - 4 = -3, which nla_ok
	   treats as no attributes. */
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen)) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy,
			   NL_VALIDATE_STRICT, extack);
}
static inline int nlmsg_parse_deprecated(const struct nlmsghdr *nlh, int hdrlen, struct nlattr **tb, int maxtype,
					 const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	/* The same length test as nlmsg_parse, but a failure leaves no message in extack. */
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy,
			   NL_VALIDATE_LIBERAL, extack);
}

/* Sits between the other two forms: trailing bytes and unknown types are refused, while the newer
   checks on lengths and nesting stay off. */
static inline int nlmsg_parse_deprecated_strict(const struct nlmsghdr *nlh, int hdrlen, struct nlattr **tb,
						int maxtype, const struct nla_policy *policy,
						struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen)) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy,
			   NL_VALIDATE_DEPRECATED_STRICT, extack);
}
/* Checks a message's attributes, liberally, without keeping them. */
static inline int nlmsg_validate_deprecated(const struct nlmsghdr *nlh, int hdrlen, int maxtype,
					    const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return __nla_validate(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), maxtype, policy,
			      NL_VALIDATE_LIBERAL, extack);
}
/* Does not test that the message holds the family header. For a shorter one the length comes out
   at 0 or below and the body never runs. */
#define nlmsg_for_each_attr(pos, nlh, hdrlen, rem) \
	nla_for_each_attr(pos, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), rem)
static inline int nla_put_u8(struct sk_buff *skb, int type, u8 v) { return nla_put(skb, type, sizeof(v), &v); }
static inline int nla_put_u16(struct sk_buff *skb, int type, u16 v) { return nla_put(skb, type, sizeof(v), &v); }
static inline int nla_put_u32(struct sk_buff *skb, int type, u32 v) { return nla_put(skb, type, sizeof(v), &v); }
/* pad is the type of the filler attribute that may be written first to align the value; it must be
   a type the reader ignores. */
static inline int nla_put_u64_64bit(struct sk_buff *skb, int type, u64 v, int pad)
{
	return nla_put_64bit(skb, type, sizeof(v), &v, pad);
}
/* The terminating NUL is part of the payload: "eth0" is stored as 5 bytes. s must not be null. */
static inline int nla_put_string(struct sk_buff *skb, int type, const char *s)
{
	return nla_put(skb, type, strlen(s) + 1, s);
}
/* Presence is the whole value. The length is 0, so no byte is read from the null data pointer. */
static inline int nla_put_flag(struct sk_buff *skb, int type) { return nla_put(skb, type, 0, nullptr); }
static inline int nla_put_s32(struct sk_buff *skb, int type, s32 v) { return nla_put(skb, type, sizeof(v), &v); }
/* Like the other fixed-size getters, this reads without looking at nla_len, so the attribute must
   have been validated to hold at least that many bytes. The copy avoids relying on the payload's
   alignment. */
static inline s32 nla_get_s32(const struct nlattr *nla) { s32 v; memcpy(&v, nla_data(nla), sizeof(v)); return v; }
static inline u8 nla_get_u8(const struct nlattr *nla) { return *(u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) { u16 v; memcpy(&v, nla_data(nla), sizeof(v)); return v; }
static inline u32 nla_get_u32(const struct nlattr *nla) { u32 v; memcpy(&v, nla_data(nla), sizeof(v)); return v; }
/* The address stays in network byte order, as it was sent. */
static inline __be32 nla_get_in_addr(const struct nlattr *nla)
{
	__be32 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
/* Payloads are guaranteed 4-byte alignment at most, so a direct 64-bit load could be misaligned;
   the copy works at any address. */
static inline u64 nla_get_u64(const struct nlattr *nla) { u64 v; memcpy(&v, nla_data(nla), sizeof(v)); return v; }
/* Remembers the tail, then writes a header with no payload there, so the result is the address of
   that header. Children are appended behind it and nla_nest_end corrects its length. Null means
   there was no room, and then there is nothing to end. */
static inline struct nlattr *nla_nest_start_noflag(struct sk_buff *skb, int type)
{
	struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);
	if (nla_put(skb, type, 0, nullptr) < 0)
		return nullptr;
	return start;
}
/* Puts the nested flag in the stored type, as nla_parse_nested requires; nla_type masks it off
   again for the reader. */
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int type)
{
	return nla_nest_start_noflag(skb, type | NLA_F_NESTED);
}
/* The length runs from the nest's header to the current tail, so all children must be in place and
   inner nests ended first. A 4-byte header with two u32 children gives 4 + 8 + 8 = 20. The field
   has 16 bits, so a nest must stay within 65535 bytes. start must not be null. */
static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	start->nla_len = skb_tail_pointer(skb) - (unsigned char *)start;
	return skb->len;
}
/* Removes the nest's header with every child added so far; a null start from a failed
   nla_nest_start changes nothing. */
static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start) { nlmsg_trim(skb, start); }

/* ---- sockets ---- */

struct net;
struct module;
struct mutex;

/* Control data of a netlink packet, in its cb. */
struct netlink_skb_parms {
	u32 portid;	   /* sender's port id */
	u32 dst_group; /* group the packet was sent to, 0 for unicast */
	u32 flags;	   /* NETLINK_SKB_* */
	struct sock *sk; /* the sending socket */
	/* Tells whether nsid below holds an id, since 0 is itself a valid id and cannot stand for
	   none. */
	bool nsid_is_set;
	int nsid;
	struct scm_creds creds; /* sender's pid, uid and gid */
};
/* The record is overlaid on the buffer's cb, so a member added to it must not make it larger than
   that array. */
static_assert(sizeof(struct netlink_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->cb));
/* Yields an lvalue for reading and setting the record in place. Other code that uses cb for its
   own data overwrites it, so read what is needed before handing the buffer to such code. */
#define NETLINK_CB(skb) (*(struct netlink_skb_parms *)&((skb)->cb))
#define NETLINK_SKB_DST 0x8

/* A monitoring device that sees every message of the tapped protocols
 * in its namespace. */
struct netlink_tap {
	struct net_device *dev;
	struct module *module;
	/* Links this very record into the list of taps, so it must stay allocated until
	   netlink_remove_tap has taken it out. */
	struct list_head list;
};

/* Events of the netlink notifier chain. */
#define NETLINK_URELEASE 0x0001

/* The data of a release event: a bound socket went away. */
struct netlink_notify {
	/* A port id is unique only within one protocol of one namespace, so a listener has to compare
	   all three members before dropping state it keeps for a peer. */
	struct net *net;
	u32 portid;
	int protocol;
};

/* Configuration flags of a protocol's kernel socket. */
#define NL_CFG_F_NONROOT_RECV (1 << 0)
#define NL_CFG_F_NONROOT_SEND (1 << 1)

/* Describes the kernel's end of one protocol to netlink_kernel_create: input receives the packets
   sent to it, bind and unbind follow group membership, and flags relax who may receive from or
   send to groups. */
struct netlink_kernel_cfg {
	unsigned int groups;
	unsigned int flags;
	void (*input)(struct sk_buff *skb);
	struct mutex *cb_mutex;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	void (*release)(struct sock *sk, unsigned long *groups);
};

/* State of one dump, kept between calls because a long answer does not fit one buffer. dump is
   called again with the same record for each further buffer and finds in ctx or args where it
   stopped; done then releases what the dump holds. */
struct netlink_callback {
	struct sk_buff *skb;
	const struct nlmsghdr *nlh;
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module;
	struct netlink_ext_ack *extack;
	u16 family;
	u16 answer_flags;
	u32 min_dump_alloc;
	/* A dump stores the generation of its table in seq. When that differs from prev_seq, the table
	   changed between two buffers and the reader can be told that the answer may be inconsistent. */
	unsigned int prev_seq, seq;
	int flags;
	bool strict_check;
	/* Both names cover the same bytes: six longs of 8 bytes are the 48 of ctx. A dump should use
	   one of them throughout, as writing one overwrites the other. */
	union {
		u8 ctx[48];
		long args[6];
	};
};

/* What a caller supplies to start a dump. start runs once ahead of the first dump call, which
   makes it the place to check the request and set up the state. */
struct netlink_dump_control {
	int (*start)(struct netlink_callback *cb);
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	struct netlink_ext_ack *extack;
	void *data;
	struct module *module;
	u32 min_dump_alloc;
	int flags;
};

/* One page less the buffer trailer: the usual size of a reply. */
#define NLMSG_GOODSIZE 3776
/* Payload that fills the usual buffer exactly: 3776 - 16 = 3760, to which nlmsg_new adds the 16
   header bytes again. */
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

extern "C" {
struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
				     struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);
int netlink_has_listeners(struct sock *sk, unsigned int group);
int netlink_rcv_skb(struct sk_buff *skb,
		    int (*cb)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *));
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err, const struct netlink_ext_ack *extack);
int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report,
		 gfp_t flags);
bool netlink_strict_get_check(struct sk_buff *skb);
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_control *control);
bool netlink_capable(const struct sk_buff *skb, int cap);
bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *ns, int cap);
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *ns, int cap);
bool netlink_net_capable(const struct sk_buff *skb, int cap);
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
			       int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data);
/* A buffer for a message of size bytes; large unicasts may get
 * virtually mapped data. */
struct sk_buff *netlink_alloc_large_skb(unsigned int size, int broadcast);
/* Charge skb to sk (0), wait for room (1: look sk up again), or fail
 * (negative; skb freed, sk's reference dropped). */
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk);
/* Follows a netlink_attachskb that returned 0: the charged buffer is then either delivered with
   this call or given back with netlink_detachskb, not both. */
int netlink_sendskb(struct sock *sk, struct sk_buff *skb);
void netlink_detachskb(struct sock *sk, struct sk_buff *skb);
int netlink_add_tap(struct netlink_tap *nt);
int netlink_remove_tap(struct netlink_tap *nt);
int netlink_change_ngroups(struct sock *sk, unsigned int groups);
/* Caller holds the table exclusively. */
int __netlink_change_ngroups(struct sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(struct sock *sk, unsigned int group);
/* Takes the socket table exclusively, as __netlink_change_ngroups requires. Each call needs a
   matching netlink_table_ungrab. */
void netlink_table_grab(void);
void netlink_table_ungrab(void);
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);
}

/* Passes no owning module; a caller that has to name one uses __netlink_kernel_create. */
static inline struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg)
{
	return __netlink_kernel_create(net, unit, nullptr, cfg);
}

static inline int netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
				     struct netlink_dump_control *control)
{
	return __netlink_dump_start(ssk, skb, nlh, control);
}

/* payload leaves out the netlink header, whose room is added here with the padding: 5 gives a
   buffer of 24 bytes. The buffer starts empty, so nlmsg_put still has to write the header. Null
   means the allocation failed. */
static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
	return alloc_skb(nlmsg_total_size(payload), flags);
}


/* ---- policy descriptions ---- */
struct netlink_policy_dump_state;

extern "C" {
/* Adds a policy and the policies nested in it to the set (created when
 * *pstate is NULL); 0 or -ENOMEM. */
int netlink_policy_dump_add_policy(struct netlink_policy_dump_state **pstate, const struct nla_policy *policy,
				   unsigned int maxtype);
/* A policy is identified by its pointer together with maxtype, so pass the same pair that was
   given to netlink_policy_dump_add_policy. */
int netlink_policy_dump_get_policy_idx(struct netlink_policy_dump_state *state, const struct nla_policy *policy,
				       unsigned int maxtype);
/* True while entries are left to write. */
bool netlink_policy_dump_loop(struct netlink_policy_dump_state *state);
/* Writes the next described entry: 0, -ENODATA (none left) or -ENOBUFS
 * (no room; nothing written). */
int netlink_policy_dump_write(struct sk_buff *skb, struct netlink_policy_dump_state *state);
int netlink_policy_dump_attr_size_estimate(const struct nla_policy *pt);
int netlink_policy_dump_write_attr(struct sk_buff *skb, const struct nla_policy *pt, int nestattr);
/* Ends the sequence: add the policies, write while netlink_policy_dump_loop is true, then free the
   state that the first add created. */
void netlink_policy_dump_free(struct netlink_policy_dump_state *state);
}
