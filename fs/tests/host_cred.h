// Host tests: running a check as another user.
#pragma once

#include <initializer_list>

#include <korvu/capability.h>
#include <korvu/cred.h>

// The caller's credentials for one check: fsuid, groups and capabilities.
class AsUser {
public:
	AsUser(uid_t uid, std::initializer_list<gid_t> groups, std::initializer_list<int> caps)
	{
		struct cred *c = prepare_creds();
		c->fsuid = KUIDT_INIT(uid);
		c->fsgid = KGIDT_INIT(1000);
		c->cap_effective = kernel_cap_t{0};
		for (int cap : caps)
			cap_raise(c->cap_effective, cap);
		struct group_info *gi = groups_alloc((int)groups.size());
		int i = 0;
		for (gid_t g : groups)
			gi->gid[i++] = KGIDT_INIT(g);
		groups_sort(gi);
		set_groups(c, gi);
		put_group_info(gi);
		new_ = c;
		old_ = override_creds(c);
	}
	~AsUser()
	{
		revert_creds(old_);
		put_cred(new_);
	}

private:
	const struct cred *old_;
	struct cred *new_;
};
