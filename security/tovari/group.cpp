// TOVARI's groups: named sets of path patterns and number ranges that
// rule operands refer to with "@" and the group name.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/rculist.h>
#include <korvu/string.h>

#include "tovari.h"

// Keeps the members of named groups and answers whether a path, number or address falls in one.
// tovari_write_group finds or creates the group, points param->list at its member list and hands a
// zeroed stack entry, with the comparison function for its kind, to tovari_update_policy. The
// matching functions walk that same list with the RCU iterator and pass over members marked
// deleted, so an empty group matches nothing.
static bool tovari_same_path_group(const struct tovari_acl_head *a, const struct tovari_acl_head *b)
{
	// Names are interned by tovari_get_name, so comparing pointers compares words.
	return container_of(a, struct tovari_path_group, head)->member_name ==
	       container_of(b, struct tovari_path_group, head)->member_name;
}

static bool tovari_same_number_group(const struct tovari_acl_head *a, const struct tovari_acl_head *b)
{
	const struct tovari_number_union &x = container_of(a, struct tovari_number_group, head)->number;
	const struct tovari_number_union &y = container_of(b, struct tovari_number_group, head)->number;

	// Equal bounds with a different value_type count as different members.
	return x.values[0] == y.values[0] && x.values[1] == y.values[1] && x.group == y.group &&
	       x.value_type[0] == y.value_type[0] && x.value_type[1] == y.value_type[1];
}

static bool tovari_same_address_group(const struct tovari_acl_head *a, const struct tovari_acl_head *b)
{
	const struct tovari_ipaddr_union &x = container_of(a, struct tovari_address_group, head)->address;
	const struct tovari_ipaddr_union &y = container_of(b, struct tovari_address_group, head)->address;

	// Compares both full 16-byte slots even for IPv4, so the unused words must be zero;
	// tovari_write_group starts from a zeroed entry.
	return !memcmp(x.ip, y.ip, sizeof(x.ip)) && x.group == y.group && x.is_ipv6 == y.is_ipv6;
}

extern "C" {

int tovari_write_group(struct tovari_acl_param *param, u8 type)
{
	struct tovari_group *group = tovari_get_group(param, type);
	int error = -EINVAL;

	if (!group)
		return -ENOMEM;
	// Must be set before the update call, since this list is the one to change.
	param->list = &group->member_list;
	if (type == TOVARI_PATH_GROUP) {
		struct tovari_path_group e = {};

		e.member_name = tovari_get_name(tovari_read_token(param));
		if (!e.member_name) {
			error = -ENOMEM;
			goto out;
		}
		error = tovari_update_policy(&e.head, sizeof(e), param, tovari_same_path_group);
		// If tovari_commit_ok took the entry, it zeroed e and this put gets null; otherwise the
		// reference is dropped here.
		tovari_put_name(e.member_name);
	} else if (type == TOVARI_NUMBER_GROUP) {
		struct tovari_number_group e = {};

		// A leading "@" is refused with -EINVAL, so groups do not nest and the matcher need only
		// read values.
		if (param->data[0] == '@' || !tovari_parse_number_union(param, &e.number))
			goto out;
		error = tovari_update_policy(&e.head, sizeof(e), param, tovari_same_number_group);
	} else if (type == TOVARI_ADDRESS_GROUP) {
		struct tovari_address_group e = {};

		if (param->data[0] == '@' || !tovari_parse_ipaddr_union(param, &e.address))
			goto out;
		error = tovari_update_policy(&e.head, sizeof(e), param, tovari_same_address_group);
	}
out:
	// Gives back the reference from tovari_get_group on success and failure alike.
	tovari_put_group(group);
	return error;
}

// Returns the first matching member's name rather than a flag, so the caller learns which pattern
// applied; null means no match.
const struct tovari_path_info *tovari_path_matches_group(const struct tovari_path_info *pathname,
							  const struct tovari_group *group)
{
	struct tovari_path_group *member;

	list_for_each_entry_rcu(member, &group->member_list, head.list)
	{
		if (member->head.is_deleted)
			continue;
		if (tovari_path_matches_pattern(pathname, member->member_name))
			return member->member_name;
	}
	return nullptr;
}

bool tovari_number_matches_group(unsigned long min, unsigned long max, const struct tovari_group *group)
{
	struct tovari_number_group *member;

	list_for_each_entry_rcu(member, &group->member_list, head.list)
	{
		if (member->head.is_deleted)
			continue;
		// Overlap is enough: member 10-20 matches a request for 15-30 (10 <= 30, 20 >= 15) but not
		// 21-30.
		if (member->number.values[0] <= max && member->number.values[1] >= min)
			return true;
	}
	return false;
}

bool tovari_address_matches_group(const bool is_ipv6, const __be32 *address, const struct tovari_group *group)
{
	struct tovari_address_group *member;
	const unsigned int size = is_ipv6 ? 16 : 4;

	list_for_each_entry_rcu(member, &group->member_list, head.list)
	{
		if (member->head.is_deleted || member->address.is_ipv6 != is_ipv6)
			continue;
		if (memcmp(member->address.ip[0], address, size) <= 0 && memcmp(address, member->address.ip[1], size) <= 0)
			return true;
	}
	return false;
}

} // extern "C"
