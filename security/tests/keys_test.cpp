// Keys on the host: the permission mask's classes as a table, the order
// and precedence of a search through a task's keyrings, and the per-user
// quota against a model under random allocations, releases and payload
// changes.
#include <gtest/gtest.h>

#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/key.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/timekeeping.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../kernel/tests/cred_fixture.h"
#include "../keys/internal.h"

namespace keys_test {

namespace {

// Checks key permissions, keyring searches and quota accounting by calling the key code directly.
// The one-time suite setup must run first, since it starts the identity records and the key
// subsystem that the helpers allocate from. The first two tests get their keys, keyrings and
// credentials from the helpers, which note each one so that TearDown can drop its reference. The
// quota test instead calls key_alloc itself and keeps its own list, because it releases keys in
// the middle of its run and compares the charges after every step.
class KeysTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The suite setup can run more than once in a process, for instance with repeated test
		// runs; the flag keeps the start-up calls to one.
		static bool started;

		if (!started) {
			cred_fixture::start_identity_records();
			key_init();
			started = true;
		}
	}

	std::vector<struct key *> keys_;
	std::vector<struct cred *> creds_;

	void TearDown() override
	{
		// These puts drop the test's own references. A keyring installed in a cred has a second
		// reference, which belongs to that cred.
		for (struct cred *c : creds_)
			put_cred(c);
		for (struct key *k : keys_)
			key_put(k);
		// Waits for RCU callbacks already queued by the puts, so that late frees from one test
		// don't run into the next.
		rcu_barrier();
	}

	// Allocates outside the quota, so tests that use it don't depend on a user's limits, and gives
	// the key a one-byte payload without linking it anywhere. The reference goes to keys_; callers
	// must not put it themselves.
	struct key *user_key(const char *desc, kuid_t uid, kgid_t gid, key_perm_t perm)
	{
		struct key *k = key_alloc(&key_type_user, desc, uid, gid, current_cred(), perm, KEY_ALLOC_NOT_IN_QUOTA,
					  nullptr);

		EXPECT_FALSE(IS_ERR(k));
		EXPECT_EQ(key_instantiate_and_link(k, "v", 1, nullptr, nullptr), 0);
		keys_.push_back(k);
		return k;
	}

	// Only the possessor byte is filled, so a search may enter this keyring by possession and not
	// through the owner, group or other rights.
	struct key *keyring(const char *desc)
	{
		struct key *k = keyring_alloc(desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), KEY_POS_ALL,
					      KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);

		EXPECT_FALSE(IS_ERR(k));
		keys_.push_back(k);
		return k;
	}

	// Starts from a copy of the current credentials and replaces the filesystem ids and the
	// supplementary groups; the real and effective ids stay as they were. TearDown drops the
	// reference.
	struct cred *cred_as(uid_t fsuid, gid_t fsgid, std::vector<gid_t> groups = {})
	{
		struct cred *c = prepare_creds();
		struct group_info *gi = groups_alloc(groups.size());

		c->fsuid = KUIDT_INIT(fsuid);
		c->fsgid = KGIDT_INIT(fsgid);
		for (size_t i = 0; i < groups.size(); i++)
			gi->gid[i] = KGIDT_INIT(groups[i]);
		// Lookups in a group list depend on its order, so it is sorted before the cred gets it.
		groups_sort(gi);
		set_groups(c, gi);
		// The cred has its own reference after set_groups; this drops the local one.
		put_group_info(gi);
		creds_.push_back(c);
		return c;
	}
};

// Each row picks at most one of the owner, group and other bytes, in that order, and adds the
// possessor byte if the key is possessed. Trace "group byte applies alone": fsuid 2000 is not
// owner 1000, fsgid 50 equals the key's group and the group byte is not empty, so it is chosen. It
// holds only search, so a view request gives -EACCES although the other byte would grant it.
TEST_F(KeysTest, PermissionClasses)
{
	struct Case {
		const char *name;
		uid_t owner;
		gid_t group; // (gid_t)-1: the key has no group
		key_perm_t perm;
		uid_t fsuid;
		gid_t fsgid;
		std::vector<gid_t> groups;
		// Put straight into the key reference; no keyring has to hold the key.
		bool possessed;
		enum key_need_perm need;
		int want;
	};
	const Case cases[] = {
		{"owner reads", 1000, 1000, KEY_USR_READ, 1000, 1000, {}, false, KEY_NEED_READ, 0},
		{"owner may not write", 1000, 1000, KEY_USR_READ, 1000, 1000, {}, false, KEY_NEED_WRITE, -EACCES},
		{"owner never falls to group", 1000, 1000, KEY_GRP_ALL, 1000, 1000, {}, false, KEY_NEED_VIEW, -EACCES},
		{"owner never falls to other", 1000, 1000, KEY_OTH_ALL, 1000, 1000, {}, false, KEY_NEED_VIEW, -EACCES},
		{"group by fsgid", 1000, 50, KEY_GRP_VIEW, 2000, 50, {}, false, KEY_NEED_VIEW, 0},
		{"group by supplementary group", 1000, 50, KEY_GRP_LINK, 2000, 60, {40, 50}, false, KEY_NEED_LINK, 0},
		{"group byte applies alone", 1000, 50, KEY_GRP_SEARCH | KEY_OTH_VIEW, 2000, 50, {}, false, KEY_NEED_VIEW,
		 -EACCES},
		{"empty group byte gives other", 1000, 50, KEY_OTH_VIEW, 2000, 50, {}, false, KEY_NEED_VIEW, 0},
		{"empty group byte grants no group right", 1000, 50, KEY_OTH_VIEW, 2000, 50, {}, false, KEY_NEED_READ,
		 -EACCES},
		{"no group: other", 1000, (gid_t)-1, KEY_GRP_ALL | KEY_OTH_SEARCH, 2000, (gid_t)-1, {}, false,
		 KEY_NEED_SEARCH, 0},
		{"no group: no group right", 1000, (gid_t)-1, KEY_GRP_ALL, 2000, (gid_t)-1, {}, false, KEY_NEED_VIEW,
		 -EACCES},
		{"non-member: other", 1000, 50, KEY_GRP_ALL | KEY_OTH_WRITE, 2000, 60, {70}, false, KEY_NEED_WRITE, 0},
		{"possessor byte when possessed", 1000, 50, KEY_POS_READ, 2000, 60, {}, true, KEY_NEED_READ, 0},
		{"possessor byte not otherwise", 1000, 50, KEY_POS_READ, 2000, 60, {}, false, KEY_NEED_READ, -EACCES},
		{"possessor adds to owner", 1000, 50, KEY_POS_SETATTR | KEY_USR_VIEW, 1000, 50, {}, true,
		 KEY_NEED_SETATTR, 0},
		{"possessor adds to other", 1000, 50, KEY_POS_WRITE | KEY_OTH_VIEW, 2000, 60, {}, true, KEY_NEED_VIEW, 0},
		{"unlink asks no bit", 1000, 50, 0, 2000, 60, {}, false, KEY_NEED_UNLINK, 0},
		{"overrides ask no bit", 1000, 50, 0, 2000, 60, {}, false, KEY_SYSADMIN_OVERRIDE, 0},
		{"deferred check asks no bit", 1000, 50, 0, 2000, 60, {}, false, KEY_DEFER_PERM_CHECK, 0},
	};
	for (const Case &tc : cases) {
		SCOPED_TRACE(tc.name);
		struct key *k = user_key("perm", KUIDT_INIT(tc.owner), KGIDT_INIT(tc.group), tc.perm);
		struct cred *c = cred_as(tc.fsuid, tc.fsgid, tc.groups);

		// Possession travels in the reference and not in the key, so it can be set per row without
		// building a keyring.
		EXPECT_EQ(key_task_permission(make_key_ref(k, tc.possessed), c, tc.need), tc.want);
	}
}

// One keyring slot of a task and what it holds under the description
// looked for: no keyring at all, or a keyring with no match, or one whose
// match is good, revoked, not searchable, negative or expired.
enum class Holds { nothing, empty, good, revoked, denied, negative, expired, nested_good };

// The slots are searched in the order thread, process, session, and a usable key ends the search
// with success. Otherwise a negative key (-ENOKEY) outranks a plain miss (-EAGAIN), which outranks
// a refusal, expiry or revocation. Among those last three the latest keyring decides: denied,
// expired, denied gives -EACCES, while expired, denied, expired gives -EKEYEXPIRED.
TEST_F(KeysTest, SearchOrderAndPrecedence)
{
	struct Case {
		const char *name;
		Holds thread, process, session;
		int want; // 0: the session's good key is found
	};
	const Case cases[] = {
		{"a revoked match gives way to a later keyring", Holds::revoked, Holds::nothing, Holds::good, 0},
		{"found inside a nested keyring", Holds::denied, Holds::expired, Holds::nested_good, 0},
		{"nothing found outranks a refusal", Holds::denied, Holds::empty, Holds::nothing, -EAGAIN},
		{"a lone refusal", Holds::denied, Holds::nothing, Holds::nothing, -EACCES},
		{"no keyring at all", Holds::nothing, Holds::nothing, Holds::nothing, -EAGAIN},
		{"a negative key outranks nothing found", Holds::nothing, Holds::negative, Holds::nothing, -ENOKEY},
		{"a negative key outranks a refusal", Holds::negative, Holds::denied, Holds::denied, -ENOKEY},
		{"a later refusal wins over an expiry", Holds::denied, Holds::expired, Holds::denied, -EACCES},
		{"a later expiry wins over a refusal", Holds::expired, Holds::denied, Holds::expired, -EKEYEXPIRED},
		{"revoked before denied", Holds::denied, Holds::revoked, Holds::revoked, -EKEYREVOKED},
	};
	for (const Case &tc : cases) {
		SCOPED_TRACE(tc.name);
		struct cred *c = cred_as(0, 0);
		// Set by fill through its reference capture. The table has at most one good slot per row,
		// so it is never overwritten.
		struct key *good = nullptr;

		auto fill = [&](Holds h) -> struct key * {
			if (h == Holds::nothing)
				return nullptr;
			struct key *ring = keyring("ring");
			struct key *k;

			switch (h) {
			case Holds::good:
			case Holds::nested_good:
				good = user_key("target", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KEY_POS_ALL);
				if (h == Holds::nested_good) {
					struct key *inner = keyring("inner");

					// The key is linked only into the inner ring, so the search has to descend one
					// level to reach it.
					EXPECT_EQ(key_link(inner, good), 0);
					EXPECT_EQ(key_link(ring, inner), 0);
				} else {
					EXPECT_EQ(key_link(ring, good), 0);
				}
				break;
			case Holds::revoked:
				k = user_key("target", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KEY_POS_ALL);
				EXPECT_EQ(key_link(ring, k), 0);
				// Revoked after linking, so the ring holds a match that is already dead when the
				// search meets it.
				key_revoke(k);
				break;
			case Holds::denied:
				// The description still matches; taking away the search right alone turns the
				// match into a refusal.
				k = user_key("target", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KEY_POS_ALL & ~KEY_POS_SEARCH);
				EXPECT_EQ(key_link(ring, k), 0);
				break;
			case Holds::negative:
				// Can't come from user_key, which would instantiate the key with a payload.
				// key_reject_and_link makes it negative for 60 seconds and links it into the ring
				// in one call.
				k = key_alloc(&key_type_user, "target", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, c, KEY_POS_ALL,
					      KEY_ALLOC_NOT_IN_QUOTA, nullptr);
				EXPECT_FALSE(IS_ERR(k));
				keys_.push_back(k);
				EXPECT_EQ(key_reject_and_link(k, 60, ENOKEY, ring, nullptr), 0);
				break;
			case Holds::expired:
				k = user_key("target", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KEY_POS_ALL);
				EXPECT_EQ(key_link(ring, k), 0);
				// One second in the past, so the key has expired without the test having to sleep.
				k->expiry = ktime_get_real_seconds() - 1;
				break;
			default:
				break;
			}
			// The extra reference is for the cred slot; the first one stays in keys_.
			return key_get(ring);
		};
		c->thread_keyring = fill(tc.thread);
		c->process_keyring = fill(tc.process);
		c->session_keyring = fill(tc.session);

		struct keyring_search_context ctx = {};
		ctx.index_key.type = &key_type_user;
		ctx.index_key.description = "target";
		// The length of "target" without its terminating NUL.
		ctx.index_key.desc_len = 6;
		ctx.cred = c;
		ctx.match_data.cmp = key_default_cmp;
		ctx.match_data.raw_data = "target";
		ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
		// The state check makes revoked, expired and negative matches report their errors instead
		// of counting as found; the recurse flag lets the search enter nested keyrings.
		ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_RECURSE;

		rcu_read_lock();
		key_ref_t r = search_cred_keyrings_rcu(&ctx);
		// The result can be used after the read section because a found key comes with its own
		// reference, dropped below.
		rcu_read_unlock();
		if (tc.want == 0) {
			ASSERT_FALSE(IS_ERR(r));
			EXPECT_EQ(key_ref_to_ptr(r), good);
			// The key was reached through the cred's own keyrings, so the reference must be marked
			// as possessed.
			EXPECT_TRUE(is_key_possessed(r));
			key_ref_put(r);
		} else {
			EXPECT_EQ(PTR_ERR(r), tc.want);
		}
	}
}

// The quota charged to each user, against a model: keys in quota count
// one each and their description length + 1 plus any payload reserved;
// limits are enforced unless the overrun flag is given.
TEST_F(KeysTest, QuotaAgainstModel)
{
	// The limits are globals shared with the other tests. They are made small here so that random
	// steps often reach them, and put back at the end.
	const int saved_keys = key_quota_maxkeys, saved_bytes = key_quota_maxbytes;
	struct Charge {
		int nkeys = 0, nbytes = 0;
	};
	struct Live {
		struct key *key;
		uid_t uid;
		bool in_quota;
		// What this key is charged now: description length + 1 plus the reserved payload. A
		// 10-character description costs 11; reserving 30 bytes makes it 41, and a release must
		// give back all 41.
		int quotalen;
	};
	std::map<uid_t, Charge> model;
	std::vector<Live> live;
	// A fixed seed repeats the same sequence, so a failing step number can be reproduced.
	std::mt19937 rng(101);

	key_quota_maxkeys = 12;
	key_quota_maxbytes = 400;

	// Compares every user seen so far, not just the one touched, so a charge booked to the wrong
	// user shows up too.
	auto check = [&](const char *step) {
		for (auto &[uid, charge] : model) {
			struct key_user *user = key_user_lookup(KUIDT_INIT(uid));

			ASSERT_NE(user, nullptr);
			EXPECT_EQ(user->qnkeys, charge.nkeys) << step << " uid " << uid;
			EXPECT_EQ(user->qnbytes, charge.nbytes) << step << " uid " << uid;
			key_user_put(user);
		}
	};

	for (int step = 0; step < 3000; step++) {
		// Half of the steps allocate, three in ten change a payload and two in ten release, so the
		// users drift towards their limits.
		int op = rng() % 10;
		uid_t uid = 1000 + rng() % 3;

		if (op < 5 || live.empty()) {
			std::string desc(1 + rng() % 40, 'd');
			unsigned long flags = 0;
			int r = rng() % 8;

			if (r == 0)
				flags = KEY_ALLOC_NOT_IN_QUOTA;
			else if (r == 1)
				flags = KEY_ALLOC_QUOTA_OVERRUN;
			int quotalen = desc.size() + 1;
			Charge &c = model[uid];
			// Worked out before the call, and the limits are inclusive: with 390 bytes charged, a
			// 9-character description costs 10 and just fits at 400, while one of 10 characters is
			// refused.
			bool fits = c.nkeys + 1 <= key_quota_maxkeys && c.nbytes + quotalen <= key_quota_maxbytes;
			struct key *k = key_alloc(&key_type_user, desc.c_str(), KUIDT_INIT(uid), KGIDT_INIT(uid),
						  current_cred(), KEY_POS_ALL, flags, nullptr);

			if (flags & KEY_ALLOC_NOT_IN_QUOTA) {
				ASSERT_FALSE(IS_ERR(k));
				EXPECT_FALSE(test_bit(KEY_FLAG_IN_QUOTA, &k->flags));
				// Kept in the list with no charge, so later payload changes and releases also
				// cover keys outside the quota.
				live.push_back({k, uid, false, 0});
			} else if (fits || (flags & KEY_ALLOC_QUOTA_OVERRUN)) {
				ASSERT_FALSE(IS_ERR(k)) << "step " << step;
				c.nkeys++;
				c.nbytes += quotalen;
				live.push_back({k, uid, true, quotalen});
			} else {
				ASSERT_TRUE(IS_ERR(k));
				EXPECT_EQ(PTR_ERR(k), -EDQUOT);
			}
		} else if (op < 8) {
			size_t i = rng() % live.size();
			Live &l = live[i];
			int newlen = rng() % 120;
			// Taken before the reserve call, which changes datalen.
			int delta = newlen - l.key->datalen;
			Charge &c = model[l.uid];
			int ret = key_payload_reserve(l.key, newlen);

			// A user can be above the limit after an overrun. Shrinking must still work then: at
			// 450 of 400 bytes, going from 50 to 20 gives a delta of -30 and is accepted.
			if (!l.in_quota || delta <= 0 || c.nbytes + delta <= key_quota_maxbytes) {
				EXPECT_EQ(ret, 0);
				if (l.in_quota) {
					c.nbytes += delta;
					l.quotalen += delta;
				}
			} else {
				EXPECT_EQ(ret, -EDQUOT);
			}
		} else {
			size_t i = rng() % live.size();
			// A copy, since the erase below would leave a reference pointing at another entry or
			// past the end.
			Live l = live[i];

			live.erase(live.begin() + i);
			// The check at the end of the step follows at once, so the charge must be returned by
			// this put itself and not by a later cleanup.
			key_put(l.key);
			if (l.in_quota) {
				model[l.uid].nkeys--;
				model[l.uid].nbytes -= l.quotalen;
			}
		}
		check("after a step");
	}
	// An empty description is refused before anything is charged.
	EXPECT_EQ(PTR_ERR(key_alloc(&key_type_user, "", KUIDT_INIT(1000), KGIDT_INIT(1000), current_cred(),
				    KEY_POS_ALL, 0, nullptr)),
		  -EINVAL);
	check("after an empty description");
	for (Live &l : live)
		key_put(l.key);
	key_quota_maxkeys = saved_keys;
	key_quota_maxbytes = saved_bytes;
}

} // namespace

} // namespace keys_test
