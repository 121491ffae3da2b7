/* Descriptions of attribute policies as netlink attributes: a numbered
 * set of a policy and every policy reachable from it through nested
 * entries, streamed one entry at a time so a dump can span messages,
 * and the description of a single entry for acknowledgements. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/netlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>

// A dump has a fixed order: netlink_policy_dump_add_policy builds the state,
// netlink_policy_dump_write is called while netlink_policy_dump_loop returns true, and
// netlink_policy_dump_free ends it. The state is both a table, where a policy's slot index is its
// number in the output, and a cursor (policy_idx, attr_idx) on the next entry to write. Slots fill
// from the front without gaps, so the first null policy marks the end. The cursor moves only past
// entries that were written or skipped, so a write that ran out of room can be repeated in a new
// message.
#define INITIAL_POLICIES_ALLOC 10

// The cursor and the table share one allocation. n_alloc counts slots, used or free, and a null
// policy means free. Pointer and maxtype together identify a policy, so one array listed with two
// maxtypes takes two slots.
struct netlink_policy_dump_state {
	unsigned int policy_idx;
	unsigned int attr_idx;
	unsigned int n_alloc;
	struct {
		const struct nla_policy *policy;
		unsigned int maxtype;
	} policies[];
};

namespace {

size_t policy_state_size(unsigned int n)
{
	// The null pointer is not followed: sizeof needs only the element's type.
	return sizeof(struct netlink_policy_dump_state) + n * sizeof(((struct netlink_policy_dump_state *)nullptr)->policies[0]);
}

// Appends the pair unless the table already holds it, which is what lets the walk end when
// policies nest themselves. Growing may move the state, so *statep is replaced and older pointers
// to it must not be used.
int add_policy(struct netlink_policy_dump_state **statep, const struct nla_policy *policy, unsigned int maxtype)
{
	struct netlink_policy_dump_state *state = *statep;
	unsigned int old_n_alloc, n_alloc, i;

	// Nothing to list counts as success; the writer leaves out the index of such nested entries by
	// the same test.
	if (!policy || !maxtype)
		return 0;
	for (i = 0; i < state->n_alloc; i++) {
		if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
			return 0;
		if (!state->policies[i].policy) {
			state->policies[i].policy = policy;
			state->policies[i].maxtype = maxtype;
			return 0;
		}
	}

	n_alloc = state->n_alloc + INITIAL_POLICIES_ALLOC;
	// On failure krealloc keeps the old block, and *statep still points to it for the caller to
	// keep or free.
	state = (struct netlink_policy_dump_state *)krealloc(state, policy_state_size(n_alloc), GFP_KERNEL);
	if (!state)
		return -ENOMEM;
	old_n_alloc = state->n_alloc;
	state->n_alloc = n_alloc;
	// The new tail must be zeroed because a null policy marks a free slot. Growing from 10 slots
	// to 20 clears slots 10 to 19, and the new policy then takes slot 10.
	memset(&state->policies[old_n_alloc], 0, policy_state_size(n_alloc) - policy_state_size(old_n_alloc));
	state->policies[old_n_alloc].policy = policy;
	state->policies[old_n_alloc].maxtype = maxtype;
	*statep = state;
	return 0;
}

bool netlink_policy_dump_finished(struct netlink_policy_dump_state *state)
{
	// A full table has no null slot to stop at, so the index is checked against n_alloc before the
	// slot is read.
	return state->policy_idx >= state->n_alloc || !state->policies[state->policy_idx].policy;
}

int put_u64_attr(struct sk_buff *skb, int type, u64 value) { return nla_put(skb, type, sizeof(value), &value); }

/* Writes one entry's description in a nest of type nestattr; the state,
 * when given, numbers nested policies. */
int __netlink_policy_dump_write_attr(struct netlink_policy_dump_state *state, struct sk_buff *skb,
				     const struct nla_policy *pt, int nestattr)
{
	int estimate = netlink_policy_dump_attr_size_estimate(pt);
	enum netlink_attribute_type type;
	struct nlattr *attr = nla_nest_start(skb, nestattr);

	if (!attr)
		return -ENOBUFS;

	switch (pt->type) {
	default:
	case NLA_UNSPEC:
	case NLA_REJECT:
	case NLA_BE16:
	case NLA_BE32:
		/* Not described. */
		nla_nest_cancel(skb, attr);
		// Kept apart from -ENOBUFS so that netlink_policy_dump_write moves on to the next entry
		// instead of stopping for lack of room.
		return -ENODATA;
	case NLA_NESTED:
		type = NL_ATTR_TYPE_NESTED;
		goto nested;
	case NLA_NESTED_ARRAY:
		type = NL_ATTR_TYPE_NESTED_ARRAY;
	nested:
		if (state && pt->nested_policy && pt->len &&
		    (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_IDX,
				 netlink_policy_dump_get_policy_idx(state, pt->nested_policy, pt->len)) ||
		     nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE, pt->len)))
			goto nla_put_failure;
		break;
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS: {
		struct netlink_range_validation range;

		if (pt->type == NLA_U8)
			type = NL_ATTR_TYPE_U8;
		else if (pt->type == NLA_U16)
			type = NL_ATTR_TYPE_U16;
		else if (pt->type == NLA_U32)
			type = NL_ATTR_TYPE_U32;
		else if (pt->type == NLA_U64)
			type = NL_ATTR_TYPE_U64;
		else
			type = NL_ATTR_TYPE_UINT;

		// A mask is reported in place of a minimum and maximum, not beside them.
		if (pt->validation_type == NLA_VALIDATE_MASK) {
			if (put_u64_attr(skb, NL_POLICY_TYPE_ATTR_MASK, pt->mask))
				goto nla_put_failure;
			break;
		}
		nla_get_range_unsigned(pt, &range);
		if (put_u64_attr(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_U, range.min) ||
		    put_u64_attr(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, range.max))
			goto nla_put_failure;
		break;
	}
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
	case NLA_SINT: {
		struct netlink_range_validation_signed range;

		if (pt->type == NLA_S8)
			type = NL_ATTR_TYPE_S8;
		else if (pt->type == NLA_S16)
			type = NL_ATTR_TYPE_S16;
		else if (pt->type == NLA_S32)
			type = NL_ATTR_TYPE_S32;
		else if (pt->type == NLA_S64)
			type = NL_ATTR_TYPE_S64;
		else
			type = NL_ATTR_TYPE_SINT;

		nla_get_range_signed(pt, &range);
		// The cast keeps the bit pattern: -1 travels as 64 one bits and is -1 again when read as
		// signed.
		if (put_u64_attr(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, (u64)range.min) ||
		    put_u64_attr(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_S, (u64)range.max))
			goto nla_put_failure;
		break;
	}
	case NLA_BITFIELD32:
		type = NL_ATTR_TYPE_BITFIELD32;
		if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, pt->bitfield32_valid))
			goto nla_put_failure;
		break;
	case NLA_STRING:
	case NLA_NUL_STRING:
	case NLA_BINARY:
		if (pt->type == NLA_STRING)
			type = NL_ATTR_TYPE_STRING;
		else if (pt->type == NLA_NUL_STRING)
			type = NL_ATTR_TYPE_NUL_STRING;
		else
			type = NL_ATTR_TYPE_BINARY;

		if (pt->validation_type == NLA_VALIDATE_RANGE || pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG) {
			struct netlink_range_validation range;

			nla_get_range_unsigned(pt, &range);
			// Bounds that exclude nothing are left out: a minimum of 0, and a maximum that reaches
			// U16_MAX.
			if (range.min && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MIN_LENGTH, range.min))
				goto nla_put_failure;
			if (range.max < U16_MAX && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, range.max))
				goto nla_put_failure;
		} else if (pt->len && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, pt->len)) {
			goto nla_put_failure;
		}
		break;
	case NLA_FLAG:
		type = NL_ATTR_TYPE_FLAG;
		break;
	}

	if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_TYPE, type))
		goto nla_put_failure;

	nla_nest_end(skb, attr);
	// The estimate has to cover the whole nest. An NLA_U32 with a range takes 4 bytes of nest
	// header, 12 for each bound and 8 for the type, 36 in all against an estimate of 48.
	WARN_ON(attr->nla_len > estimate);
	return 0;

nla_put_failure:
	nla_nest_cancel(skb, attr);
	return -ENOBUFS;
}

} // namespace

extern "C" {

// Uses the table as its own work queue: each slot's entries are scanned and the nested policies
// found are appended behind it. A null *pstate asks for a new state; otherwise the policy joins
// the existing one.
int netlink_policy_dump_add_policy(struct netlink_policy_dump_state **pstate, const struct nla_policy *policy,
				   unsigned int maxtype)
{
	struct netlink_policy_dump_state *state = *pstate;
	unsigned int policy_idx;
	int err;

	if (!state) {
		state = (struct netlink_policy_dump_state *)kzalloc(policy_state_size(INITIAL_POLICIES_ALLOC),
								    GFP_KERNEL);
		if (!state)
			return -ENOMEM;
		state->n_alloc = INITIAL_POLICIES_ALLOC;
	}

	err = add_policy(&state, policy, maxtype);
	if (err)
		goto err_try_undo;

	/* The walk sees slots added while it runs. */
	for (policy_idx = 0; policy_idx < state->n_alloc && state->policies[policy_idx].policy; policy_idx++) {
		// Copied out of the table because add_policy may move the state during the scan.
		const struct nla_policy *policy = state->policies[policy_idx].policy;

		// maxtype is the highest valid index, so the array must have maxtype + 1 entries.
		for (unsigned int type = 0; type <= state->policies[policy_idx].maxtype; type++) {
			switch (policy[type].type) {
			case NLA_NESTED:
			case NLA_NESTED_ARRAY:
				err = add_policy(&state, policy[type].nested_policy, policy[type].len);
				if (err)
					goto err_try_undo;
				break;
			default:
				break;
			}
		}
	}

	*pstate = state;
	return 0;

err_try_undo:
	/* A state the caller had stays theirs, grown or not. */
	if (!*pstate)
		netlink_policy_dump_free(state);
	else
		*pstate = state;
	return err;
}

// Expects a pair that was added before; for anything else it warns and returns 0.
int netlink_policy_dump_get_policy_idx(struct netlink_policy_dump_state *state, const struct nla_policy *policy,
				       unsigned int maxtype)
{
	if (WARN_ON(!policy || !maxtype))
		return 0;
	for (unsigned int i = 0; i < state->n_alloc; i++)
		if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
			return i;
	WARN_ON(1);
	return 0;
}

bool netlink_policy_dump_loop(struct netlink_policy_dump_state *state)
{
	return !netlink_policy_dump_finished(state);
}

// Must be raised along with anything the writer adds to a type, or its size check warns. Types the
// writer does not describe get 0.
int netlink_policy_dump_attr_size_estimate(const struct nla_policy *pt)
{
	/* Generous bounds: the nest, the type, and what the type carries. */
	switch (pt->type) {
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_MSECS:
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
	case NLA_SINT:
	case NLA_UINT:
		return 48;
	case NLA_NESTED:
	case NLA_NESTED_ARRAY:
	case NLA_STRING:
	case NLA_NUL_STRING:
	case NLA_BINARY:
		return 32;
	case NLA_BITFIELD32:
		return 24;
	case NLA_FLAG:
		return 16;
	default:
		return 0;
	}
}

int netlink_policy_dump_write_attr(struct sk_buff *skb, const struct nla_policy *pt, int nestattr)
{
	return __netlink_policy_dump_write_attr(nullptr, skb, pt, nestattr);
}

// Writes one entry as a nest numbered by policy around a nest numbered by attribute. The state
// must not be finished, since the cursor's slot is read first. -ENODATA means only undescribed
// entries were left.
int netlink_policy_dump_write(struct sk_buff *skb, struct netlink_policy_dump_state *state)
{
	const struct nla_policy *pt;
	struct nlattr *policy;
	bool again;
	int err;

send_attribute:
	again = false;
	pt = &state->policies[state->policy_idx].policy[state->attr_idx];

	policy = nla_nest_start(skb, state->policy_idx);
	if (!policy)
		return -ENOBUFS;

	err = __netlink_policy_dump_write_attr(state, skb, pt, state->attr_idx);
	if (err == -ENODATA) {
		nla_nest_cancel(skb, policy);
		again = true;
		goto next;
	} else if (err) {
		goto nla_put_failure;
	}
	nla_nest_end(skb, policy);

next:
	state->attr_idx += 1;
	// With maxtype 3, attr_idx runs from 0 to 3 and then restarts at 0 in the next policy.
	if (state->attr_idx > state->policies[state->policy_idx].maxtype) {
		state->attr_idx = 0;
		state->policy_idx++;
	}

	if (again) {
		if (netlink_policy_dump_finished(state))
			return -ENODATA;
		goto send_attribute;
	}
	return 0;

nla_put_failure:
	nla_nest_cancel(skb, policy);
	return -ENOBUFS;
}

void netlink_policy_dump_free(struct netlink_policy_dump_state *state) { kfree(state); }

} // extern "C"
