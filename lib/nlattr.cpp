/* Netlink attributes: appending messages and attributes to packet buffers,
 * reading them back, and checking attribute streams against policies. */
#include <korvu/bug.h>
#include <korvu/byteorder.h>
#include <korvu/netlink.h>
#include <korvu/nospec.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

// Builds netlink messages in socket buffers and checks attribute streams against policies indexed
// by attribute type. Most plain writers test the tailroom and then call their double-underscore
// twin, which relies on that test. On the reading side, __nla_validate_parse walks a stream and
// hands each known attribute to validate_nla, which checks length, flags, content and range and
// calls back into the walk for nested attributes, one depth further down. The find, copy and
// compare helpers consult no policy. Failed checks return a negative code and describe themselves
// through extack.
const u8 nla_attr_len[NLA_TYPE_MAX + 1] = {
	0, 1, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, /* UNSPEC U8 U16 U32 U64 STRING FLAG MSECS NESTED ARRAY NUL BINARY */
	1, 2, 4, 8, 0, 0, 2, 4, 0, 0,       /* S8 S16 S32 S64 BITFIELD32 REJECT BE16 BE32 SINT UINT */
};

// Least payload per data type, used where the policy entry gives no len of its own. A zero in
// either table means that table sets no limit: MSECS has no exact length but needs at least 8
// bytes, so a longer payload passes without a warning.
const u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
	0, 1, 2, 4, 8, 0, 0, 8, NLA_HDRLEN, 0, 0, 0,
	1, 2, 4, 8, 0, 0, 2, 4, 0, 0,
};
// Both tables are filled by position, so a data type inserted or renumbered in the enum would
// silently shift every later length.
static_assert(NLA_S8 == 12 && NLA_UINT == 21, "the length tables follow the data-type numbering");

// Traces the message even when the caller passed no extack. The pointer itself is stored, so the
// text must outlive the call; a null attr leaves an earlier bad_attr and policy in place.
void netlink_set_err_msg(struct netlink_ext_ack *extack, const char *msg, const struct nlattr *attr,
			 const struct nla_policy *policy)
{
	do_trace_netlink_extack(msg);
	if (!extack)
		return;
	extack->_msg = msg;
	if (attr)
		extack->bad_attr = attr;
	if (attr && policy)
		extack->policy = policy;
}

/* ---- writers ---- */

struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
	// nlmsg_len holds the unpadded size while the buffer advances by the aligned one. A 5-byte
	// payload gives 16 + 5 = 21 in the header, 24 bytes taken, and 3 bytes of padding to clear.
	int size = nlmsg_msg_size(len);
	auto *nlh = (struct nlmsghdr *)skb_put(skb, NLMSG_ALIGN(size));
	nlh->nlmsg_type = type;
	nlh->nlmsg_len = size;
	nlh->nlmsg_flags = flags;
	nlh->nlmsg_pid = portid;
	nlh->nlmsg_seq = seq;
	if (NLMSG_ALIGN(size) != (unsigned)size)
		memset((char *)nlh + size, 0, NLMSG_ALIGN(size) - size);
	return nlh;
}

// The caller must have checked the tailroom, as skb_put panics on overrun. For attrlen 5 it takes
// 12 bytes, stores nla_len 9 and clears the 3 padding bytes; the payload stays uninitialised, so
// the caller has to fill all of it.
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	auto *nla = (struct nlattr *)skb_put(skb, nla_total_size(attrlen));
	nla->nla_type = attrtype;
	nla->nla_len = nla_attr_size(attrlen);
	memset((unsigned char *)nla + nla->nla_len, 0, nla_padlen(attrlen));
	return nla;
}

// The room test counts header and padding too, and a null return leaves the buffer as it was.
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

/* This processor reads 64-bit values at any alignment: no pad attribute. */
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int)
{
	return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int)
{
	return nla_reserve(skb, attrtype, attrlen);
}

// Clears the whole aligned area, payload included, so that the padding needs no separate step when
// __nla_put_nohdr copies over the front.
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	void *start = skb_put(skb, NLA_ALIGN(attrlen));
	memset(start, 0, NLA_ALIGN(attrlen));
	return start;
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
	// An empty attribute may come with a null data pointer, which must not reach memcpy.
	if (attrlen)
		memcpy(nla_data(nla), data, attrlen);
}

// Returns -EMSGSIZE before anything is written, so a failed put leaves no partial attribute
// behind.
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int)
{
	__nla_put(skb, attrtype, attrlen, data);
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int)
{
	return nla_put(skb, attrtype, attrlen, data);
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);
	if (attrlen)
		memcpy(start, data, attrlen);
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

// Adds exactly attrlen bytes without header or padding, where nla_put_nohdr would round up: 5
// bytes advance the tail by 5, not 8. The room test still uses the rounded length.
int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	if (attrlen)
		memcpy(skb_put(skb, attrlen), data, attrlen);
	return 0;
}

/* ---- readers ---- */

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
	const struct nlattr *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return (struct nlattr *)nla;
	return nullptr;
}

// Copies the shorter of the two lengths, zeroes the rest of dest and returns the bytes copied. A
// 2-byte payload with count 4 gives two copied bytes, two zeros and the result 2.
int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	int minlen = count < nla_len(src) ? count : nla_len(src);
	if (minlen > 0)
		memcpy(dest, nla_data(src), minlen);
	else
		minlen = 0;
	if (count > minlen)
		memset((char *)dest + minlen, 0, count - minlen);
	return minlen;
}

/* A string payload's length without one trailing NUL. */
static size_t nla_str_len(const struct nlattr *nla)
{
	size_t len = nla_len(nla);
	const char *s = (const char *)nla_data(nla);
	if (len && s[len - 1] == '\0')
		len--;
	return len;
}

// The result is terminated and zero-filled to dstsize, even when cut. The payload "eth0" with
// dstsize 5 returns 4; with dstsize 4 it stores "eth" and returns -E2BIG. A dstsize of 0 or above
// U16_MAX returns the same code but leaves dst untouched.
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	if (dstsize == 0 || WARN_ON_ONCE(dstsize > U16_MAX))
		return -E2BIG;
	size_t srclen = nla_str_len(nla);
	ssize_t ret;
	size_t len;
	if (srclen >= dstsize) {
		len = dstsize - 1;
		ret = -E2BIG;
	} else {
		len = srclen;
		ret = len;
	}
	memcpy(dst, nla_data(nla), len);
	memset(dst + len, 0, dstsize - len);
	return ret;
}

char *nla_strdup(const struct nlattr *nla, gfp_t flags)
{
	size_t len = nla_str_len(nla);
	// One extra byte, because the payload's own terminator is optional and was not counted in len.
	auto *dst = (char *)kmalloc(len + 1, flags);
	if (dst) {
		memcpy(dst, nla_data(nla), len);
		dst[len] = '\0';
	}
	return dst;
}

// Lengths are compared first, so the sign orders by size before content, and memcmp runs only when
// both sides hold size bytes.
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - (int)size;
	if (!d)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = strlen(str);
	const char *buf = (const char *)nla_data(nla);
	int attrlen = nla_len(nla);
	// Drops every trailing NUL, not just one as nla_str_len does, so a payload of "ab" followed by
	// two NULs still equals "ab".
	while (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;
	int d = attrlen - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, len);
	return d;
}

/* ---- policies ---- */

#define NETLINK_MAX_POLICY_DEPTH 10

// Each kind of warning has its own limit of ten per five seconds, so a flood of one kind can't
// silence the others.
static DEFINE_RATELIMIT_STATE(nla_len_warn_rs, 5 * HZ, 10);
static DEFINE_RATELIMIT_STATE(nla_binary_warn_rs, 5 * HZ, 10);
static DEFINE_RATELIMIT_STATE(nla_leftover_warn_rs, 5 * HZ, 10);

static void nla_warn_length(struct ratelimit_state *rs, int type)
{
	if (__ratelimit(rs))
		pr_warn("netlink: '%s': attribute type %d has an invalid length.\n", current->comm, type);
}

int nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range)
{
	// Bounds are widened to unsigned 64 bits below, where a negative one would become huge: -1
	// would turn into U64_MAX.
	WARN_ON_ONCE(pt->validation_type != NLA_VALIDATE_RANGE_PTR && (pt->min < 0 || pt->max < 0));
	range->min = 0;
	switch (pt->type) {
	case NLA_U8:
		range->max = U8_MAX;
		break;
	case NLA_U16:
	case NLA_BE16:
	case NLA_BINARY:
		range->max = U16_MAX;
		break;
	case NLA_U32:
	case NLA_BE32:
		range->max = U32_MAX;
		break;
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS:
		range->max = U64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	// The policy narrows the type's full range set above: a U8 with a minimum of 10 ends up as 10
	// to 255, and with a maximum of 20 as 0 to 20. Other validation types keep the full range.
	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
		range->min = pt->min;
		range->max = pt->max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*range = *pt->range;
		break;
	case NLA_VALIDATE_MIN:
		range->min = pt->min;
		break;
	case NLA_VALIDATE_MAX:
		range->max = pt->max;
		break;
	default:
		break;
	}
	return 0;
}

int nla_get_range_signed(const struct nla_policy *pt, struct netlink_range_validation_signed *range)
{
	switch (pt->type) {
	case NLA_S8:
		range->min = S8_MIN;
		range->max = S8_MAX;
		break;
	case NLA_S16:
		range->min = S16_MIN;
		range->max = S16_MAX;
		break;
	case NLA_S32:
		range->min = S32_MIN;
		range->max = S32_MAX;
		break;
	case NLA_S64:
	case NLA_SINT:
		range->min = S64_MIN;
		range->max = S64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
		range->min = pt->min;
		range->max = pt->max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*range = *pt->range_signed;
		break;
	case NLA_VALIDATE_MIN:
		range->min = pt->min;
		break;
	case NLA_VALIDATE_MAX:
		range->max = pt->max;
		break;
	default:
		break;
	}
	return 0;
}

// Expects a payload of 4 or 8 bytes, which validate_nla enforces for NLA_UINT before any range or
// mask check.
static u64 nla_read_uint(const struct nlattr *nla)
{
	if (nla_len(nla) == sizeof(u32))
		return nla_get_u32(nla);
	return nla_get_u64(nla);
}

static int nla_validate_range_unsigned(const struct nla_policy *pt, const struct nlattr *nla,
				       struct netlink_ext_ack *extack, unsigned int validate)
{
	u64 value;
	switch (pt->type) {
	case NLA_U8:
		value = nla_get_u8(nla);
		break;
	case NLA_U16:
		value = nla_get_u16(nla);
		break;
	case NLA_U32:
		value = nla_get_u32(nla);
		break;
	case NLA_U64:
	case NLA_MSECS:
		value = nla_get_u64(nla);
		break;
	case NLA_UINT:
		value = nla_read_uint(nla);
		break;
	case NLA_BE16:
		// Policy bounds are in host order, so the wire value is converted first: the bytes 01 00
		// compare as 256.
		value = be16_to_cpu(nla_get_u16(nla));
		break;
	case NLA_BE32:
		value = be32_to_cpu(nla_get_u32(nla));
		break;
	case NLA_BINARY:
		// For binary data the range limits the payload's length, not its content.
		value = nla_len(nla);
		break;
	default:
		return -EINVAL;
	}
	struct netlink_range_validation range;
	// The return value can be ignored: every type that passes the switch above is also known to
	// this call.
	nla_get_range_unsigned(pt, &range);
	// An overlong binary only draws a warning unless strict attribute checking is on. One below
	// the minimum doesn't enter here and fails the ordinary range test with -ERANGE.
	if (pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY &&
	    value > range.max) {
		nla_warn_length(&nla_binary_warn_rs, pt->type);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
		return 0;
	}
	if (value < range.min || value > range.max) {
		NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt,
					pt->type == NLA_BINARY ? "binary attribute size out of range"
							       : "integer out of range");
		return -ERANGE;
	}
	return 0;
}

static int nla_validate_range_signed(const struct nla_policy *pt, const struct nlattr *nla,
				     struct netlink_ext_ack *extack)
{
	s64 value;
	switch (pt->type) {
	case NLA_S8:
		value = (s8)nla_get_u8(nla);
		break;
	case NLA_S16:
		value = (s16)nla_get_u16(nla);
		break;
	case NLA_S32:
		value = (s32)nla_get_u32(nla);
		break;
	case NLA_S64:
		value = (s64)nla_get_u64(nla);
		break;
	case NLA_SINT:
		// The 4-byte form goes through s32 to extend the sign: 0xffffffff must become -1, not
		// 4294967295.
		value = nla_len(nla) == sizeof(u32) ? (s64)(s32)nla_get_u32(nla) : (s64)nla_get_u64(nla);
		break;
	default:
		return -EINVAL;
	}
	struct netlink_range_validation_signed range;
	nla_get_range_signed(pt, &range);
	if (value < range.min || value > range.max) {
		NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

static int nla_validate_int_range(const struct nla_policy *pt, const struct nlattr *nla,
				  struct netlink_ext_ack *extack, unsigned int validate)
{
	switch (pt->type) {
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS:
	case NLA_BINARY:
	case NLA_BE16:
	case NLA_BE32:
		return nla_validate_range_unsigned(pt, nla, extack, validate);
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
	case NLA_SINT:
		return nla_validate_range_signed(pt, nla, extack);
	default:
		WARN(1, "invalid validation type %d for attribute data type %d\n", pt->validation_type, pt->type);
		return -EINVAL;
	}
}

static int nla_validate_mask(const struct nla_policy *pt, const struct nlattr *nla,
			     struct netlink_ext_ack *extack)
{
	u64 value;
	switch (pt->type) {
	case NLA_U8:
		value = nla_get_u8(nla);
		break;
	case NLA_U16:
		value = nla_get_u16(nla);
		break;
	case NLA_U32:
		value = nla_get_u32(nla);
		break;
	case NLA_U64:
		value = nla_get_u64(nla);
		break;
	case NLA_UINT:
		value = nla_read_uint(nla);
		break;
	case NLA_BE16:
		value = be16_to_cpu(nla_get_u16(nla));
		break;
	case NLA_BE32:
		value = be32_to_cpu(nla_get_u32(nla));
		break;
	default:
		return -EINVAL;
	}
	// Widening the mask before inverting it makes the bits above it count as reserved as well.
	// With mask 0x0f, the value 0x13 leaves 0x10 and is refused.
	if (value & ~(u64)pt->mask) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "reserved bit set");
		return -EINVAL;
	}
	return 0;
}

// Treats each entry as a wrapper around its own attribute stream. The entry's type number is not
// looked at, empty entries are skipped, and the first failure ends the walk.
static int nla_validate_array(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
			      struct netlink_ext_ack *extack, unsigned int validate, unsigned int depth)
{
	const struct nlattr *entry;
	int rem;
	nla_for_each_attr(entry, head, len, rem) {
		if (nla_len(entry) == 0)
			continue;
		if (nla_len(entry) < NLA_HDRLEN) {
			NL_SET_ERR_MSG_ATTR_POL(extack, entry, policy, "Array element too short");
			return -ERANGE;
		}
		// The array adds one level here, just as a plain nested attribute does in validate_nla, so
		// both count alike towards the depth limit.
		int ret = __nla_validate_parse((const struct nlattr *)nla_data(entry), nla_len(entry), maxtype, policy,
					       validate, extack, nullptr, depth + 1);
		if (ret < 0)
			return ret;
	}
	return 0;
}

static int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy,
			unsigned int validate, struct netlink_ext_ack *extack, unsigned int depth)
{
	// Entry 0 can carry this setting because the walk never passes on an attribute of type 0.
	u16 strict_start_type = policy[0].strict_start_type;
	int type = nla_type(nla);
	int attrlen = nla_len(nla);
	int err = -ERANGE;

	/* Callers checked the type against maxtype; keep a mispredicted path
	 * inside the policy as well. */
	type = array_index_nospec(type, maxtype + 1);
	const struct nla_policy *pt = &policy[type];

	// Newer attributes get strict checks even from lenient callers. The added flags live in the
	// local validate, so they also reach everything nested in this attribute but not its siblings.
	if (strict_start_type && type >= strict_start_type)
		validate |= NL_VALIDATE_STRICT;

	// The data type indexes both length tables, so a policy beyond their end must stop here.
	BUG_ON(pt->type > NLA_TYPE_MAX);

	// A wrong length is fatal only under strict checking. Otherwise a 3-byte U16 is warned about
	// and goes on, while a 1-byte one fails the minimum test in the switch below with -ERANGE.
	if (nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) {
		nla_warn_length(&nla_len_warn_rs, type);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
	}

	// Reads the raw nla_type because nla_type() strips the flag bits. NLA_UNSPEC may come with or
	// without the nested flag, as its policy says nothing about the content.
	if (validate & NL_VALIDATE_NESTED) {
		if ((pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY) && !(nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		if (pt->type != NLA_NESTED && pt->type != NLA_NESTED_ARRAY && pt->type != NLA_UNSPEC &&
		    (nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED not expected");
			return -EINVAL;
		}
	}

	switch (pt->type) {
	case NLA_REJECT:
		// The policy's own text replaces the generic message; the result is -EINVAL either way.
		if (extack && pt->reject_message) {
			NL_SET_BAD_ATTR(extack, nla);
			extack->_msg = pt->reject_message;
			return -EINVAL;
		}
		err = -EINVAL;
		goto out_err;

	case NLA_FLAG:
		if (attrlen > 0)
			goto out_err;
		break;

	case NLA_SINT:
	case NLA_UINT:
		if (attrlen != sizeof(u32) && attrlen != sizeof(u64)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
		break;

	case NLA_BITFIELD32: {
		if (attrlen != sizeof(struct nla_bitfield32))
			goto out_err;
		struct nla_bitfield32 bf;
		memcpy(&bf, nla_data(nla), sizeof(bf));
		u32 valid = pt->bitfield32_valid;
		// The selector must stay within the policy's bits, and the value within the selected ones.
		// With valid 0x7 and selector 0x3, the value 0x4 is refused. A policy without valid bits
		// refuses everything.
		if (!valid || (bf.selector & ~valid) || (bf.value & ~(valid & bf.selector))) {
			err = -EINVAL;
			goto out_err;
		}
		break;
	}

	case NLA_NUL_STRING:
	case NLA_STRING: {
		if (pt->type == NLA_NUL_STRING) {
			// Looks for the terminator only in the first len + 1 bytes: with len 4 and an 8-byte
			// payload it must be among the first 5. No terminator there means -EINVAL.
			int span = pt->len ? (attrlen < pt->len + 1 ? attrlen : pt->len + 1) : attrlen;
			if (span == 0 || !memchr(nla_data(nla), '\0', span)) {
				err = -EINVAL;
				goto out_err;
			}
		}
		if (attrlen < 1)
			goto out_err;
		if (pt->len) {
			const char *buf = (const char *)nla_data(nla);
			// One final NUL doesn't count towards len, so with len 4 a payload may hold 5 bytes if
			// the last is NUL.
			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				goto out_err;
		}
		break;
	}

	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			goto out_err;
		break;

	case NLA_NESTED:
	case NLA_NESTED_ARRAY:
		// An empty nest is valid and skips the inner walk. For nests, len is the highest inner
		// type rather than a byte count.
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			if (pt->type == NLA_NESTED)
				err = __nla_validate_parse((const struct nlattr *)nla_data(nla), attrlen, pt->len,
							   pt->nested_policy, validate, extack, nullptr, depth + 1);
			else
				err = nla_validate_array((const struct nlattr *)nla_data(nla), attrlen, pt->len,
							 pt->nested_policy, extack, validate, depth);
			if (err < 0)
				return err; /* the inner walk already reported */
		}
		break;

	case NLA_UNSPEC:
		if (validate & NL_VALIDATE_UNSPEC) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
			return -EINVAL;
		}
		if (attrlen < pt->len)
			goto out_err;
		break;

	default:
		// A nonzero len in the policy replaces the table's minimum instead of adding to it.
		if (pt->len) {
			if (attrlen < pt->len)
				goto out_err;
		} else if (attrlen < nla_attr_minlen[pt->type]) {
			goto out_err;
		}
	}

	// Runs after the length checks above, since the value getters below read fixed widths from the
	// payload.
	switch (pt->validation_type) {
	case NLA_VALIDATE_NONE:
		break;
	case NLA_VALIDATE_RANGE_PTR:
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
	case NLA_VALIDATE_MIN:
	case NLA_VALIDATE_MAX:
		err = nla_validate_int_range(pt, nla, extack, validate);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_MASK:
		err = nla_validate_mask(pt, nla, extack);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_FUNCTION:
		if (pt->validate) {
			err = pt->validate(nla, extack);
			// Only a negative result rejects the attribute; a positive one counts as success.
			if (err < 0)
				return err;
		}
		break;
	}
	return 0;

// Shared exit for failures without a message of their own: err is still -ERANGE for bad lengths,
// or -EINVAL where a case set it.
out_err:
	NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "Attribute failed policy validation");
	return err;
}

int __nla_validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
			 unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb,
			 unsigned int depth)
{
	// The outermost stream has depth 0, so ten levels pass and the next is refused. This bounds
	// the stack when a policy refers to itself.
	if (depth >= NETLINK_MAX_POLICY_DEPTH) {
		NL_SET_ERR_MSG(extack, "allowed policy recursion depth exceeded");
		return -EINVAL;
	}
	// tb needs maxtype + 1 slots. Clearing them first makes an absent attribute read as null;
	// after an error the table may be partly filled.
	if (tb)
		memset(tb, 0, sizeof(struct nlattr *) * (maxtype + 1));

	const struct nlattr *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem) {
		u16 type = nla_type(nla);
		// Unknown types are skipped by default, so that a newer sender can still be understood;
		// NL_VALIDATE_MAXTYPE turns them into errors.
		if (type == 0 || type > maxtype) {
			if (validate & NL_VALIDATE_MAXTYPE) {
				NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
				return -EINVAL;
			}
			continue;
		}
		type = array_index_nospec(type, maxtype + 1);
		if (policy) {
			int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
			if (err < 0)
				return err;
		}
		// A repeated type overwrites its slot, so the last one wins, though each copy was
		// validated.
		if (tb)
			tb[type] = (struct nlattr *)nla;
	}

	// The walk stops at the first bytes that can't form a complete attribute. Their message goes
	// to extack even when the call then succeeds, because only NL_VALIDATE_TRAILING makes them an
	// error.
	if (unlikely(rem > 0)) {
		if (__ratelimit(&nla_leftover_warn_rs))
			pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
				current->comm);
		NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
		if (validate & NL_VALIDATE_TRAILING)
			return -EINVAL;
	}
	return 0;
}

int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

// Estimates buffer space for one attribute per entry, header and padding included: a U32 adds 4 +
// 4 = 8 bytes. Entries with neither a len nor a table length, such as an unbounded string, add
// nothing.
int nla_policy_len(const struct nla_policy *p, int n)
{
	int len = 0;
	for (int i = 0; i < n; i++, p++) {
		if (p->len)
			len += nla_total_size(p->len);
		else if (nla_attr_len[p->type])
			len += nla_total_size(nla_attr_len[p->type]);
		else if (nla_attr_minlen[p->type])
			len += nla_total_size(nla_attr_minlen[p->type]);
	}
	return len;
}

} // extern "C"
