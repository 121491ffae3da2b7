#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <host/log_capture.h>
#include <korvu/dcache.h>
#include <korvu/mutex.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>
#include <korvu/zaridave.h>

#include <uapi/korvu/audit.h>

#include "../../../kernel/audit_internal.h"
#include "../ss/services.h"
#include "policy_image.h"
#include "server_fixture.h"

namespace {

using namespace te;

/* Kernel class values and permission bits the tests ask about. */
constexpr u16 KCLASS_PROCESS = 2, KCLASS_FILE = 7;

u32 kernel_perm(u16 kclass, const char *name)
{
	const struct security_class_mapping &m = secclass_map[kclass - 1];
	for (u32 i = 0; m.perms[i]; i++)
		if (!strcmp(m.perms[i], name))
			return 1U << i;
	ADD_FAILURE() << name;
	return 0;
}

/* Type values of the policies below. */
enum : uint32_t { T1 = 1, T2 = 2, ATTR = 3, T3 = 4, SWAPPED = 5, CHAIN_B = 6, CHAIN_C = 7 };

/* The sample policy with an unlabeled initial SID, a validate-transition
 * rule on file (the acting task's type must be t1), a bounds chain
 * chain_b -> chain_c -> t1, and type 5 named as asked, so that two
 * policies can give one value different names. */
Policy server_policy(const std::string &type5 = "gone_t", bool mls = false)
{
	Policy p = sample(33, mls);
	p.types.push_back({type5, SWAPPED});
	p.types.push_back({"chain_b", CHAIN_B, true, false, CHAIN_C});
	p.types.push_back({"chain_c", CHAIN_C, true, false, T1});
	for (auto &r : p.roles)
		if (r.name == "r")
			r.types = {T1 - 1, T2 - 1, T3 - 1, SWAPPED - 1, CHAIN_B - 1, CHAIN_C - 1};
	for (auto &c : p.classes)
		if (c.name == "file")
			c.validatetrans = {{0, {{5, 0x10 | 4, 1, {T1 - 1}, {T1 - 1}, {}, 0}}}};
	/* b1 && b2 is false: the false list is on, as a writer stores it. */
	p.conds[0].cur_state = 0;
	for (auto &r : p.conds[0].false_list)
		r.specified |= 0x8000;
	/* allow t1 t2:file read */
	p.rules.push_back({T1, T2, 2, 0x0001, 0x1});
	const Level s0 = mls ? Level{1, {}} : Level{};
	p.ocons.push_back({0, SECINITSID_UNLABELED, 0, 0, "", {}, 0, {Context{1, 1, T2, {s0, s0}}}});
	return p;
}


struct av_decision av(u32 ssid, u32 tsid, u16 kclass)
{
	struct av_decision avd;
	struct extended_perms xperms;
	security_compute_av(ssid, tsid, kclass, &avd, &xperms);
	return avd;
}

TEST(PolicyLoad, BeforeTheFirstLoadEverythingIsAllowedAndOnlyInitialSidsHaveNames)
{
	Server server;
	LogCapture log;

	struct av_decision avd = av(1, 2, KCLASS_FILE);
	EXPECT_EQ(avd.allowed, 0xffffffffu);
	EXPECT_EQ(avd.seqno, 0u);
	struct av_decision user;
	security_compute_av_user(1, 2, 5, &user);
	EXPECT_EQ(user.allowed, 0xffffffffu);

	struct extended_perms_data allowed, auditallow, dontaudit;
	struct extended_perms_decision xpermd = {0, 0, &allowed, &auditallow, &dontaudit};
	security_compute_xperms_decision(1, 2, KCLASS_FILE, 0x54, &xpermd);
	for (u32 w : allowed.p)
		EXPECT_EQ(w, ~0u);

	const struct {
		u32 sid;
		const char *text;
	} names[] = {{1, "kernel"}, {3, "unlabeled"}, {7, "kernel"}, {27, "devnull"}, {4, "error -22"},
		     {0, "error -22"}, {28, "error -22"}};
	for (auto &n : names)
		EXPECT_EQ(Server::text(n.sid), n.text) << n.sid;
	EXPECT_NE(log.text().find("SEKorvu: security_sid_to_context_core:  called before initial load_policy on unknown SID 28\n"),
		  std::string::npos);
	u32 len = 0;
	EXPECT_EQ(security_sid_to_context(3, nullptr, &len), 0);
	EXPECT_EQ(len, 10u);

	EXPECT_EQ(Server::sid("unlabeled"), 3u);
	EXPECT_EQ(Server::sid("devnull"), 27u);
	EXPECT_EQ(Server::sid("u:r:t1"), 1u); /* anything else is the kernel's */
	u32 sid = 99;
	EXPECT_EQ(security_context_to_sid("x", 0, &sid, GFP_KERNEL), -EINVAL);

	char page[4096];
	EXPECT_EQ(security_sidtab_hash_stats(page), -EINVAL);
	EXPECT_NE(log.text().find("SEKorvu: security_sidtab_hash_stats:  called before initial load_policy\n"),
		  std::string::npos);
	EXPECT_EQ(security_policycap_supported(0), 0);
	EXPECT_EQ(security_mls_enabled(), 0);
	EXPECT_EQ(security_get_bool_value(0), 0);
	EXPECT_EQ(security_get_allow_unknown(), 0);
	EXPECT_EQ(security_get_reject_unknown(), 0);
	EXPECT_EQ(security_validate_transition(1, 2, 3, KCLASS_FILE), 0);
	EXPECT_EQ(security_bounded_transition(1, 2), 0);
	EXPECT_EQ(Server::set_bools({1, 1}), -EINVAL);

	void *data = nullptr;
	size_t size = 0;
	mutex_lock(&sekorvu_state.policy_mutex);
	EXPECT_EQ(security_read_policy(&data, &size), -EINVAL);
	EXPECT_EQ(security_read_state_kernel(&data, &size), -EINVAL);
	mutex_unlock(&sekorvu_state.policy_mutex);
}

TEST(PolicyLoad, TheFirstLoadPublishesNumberOneAndItsCapabilities)
{
	Server server;
	Policy p = server_policy();
	p.policycaps = {0, 8, 12};
	p.config |= ALLOW_UNKNOWN;
	{
		LogCapture log;
		ASSERT_EQ(server.load(p), 0);
		const std::string &t = log.text();
		for (u32 i = 0; i < __POLICYDB_CAP_MAX; i++) {
			std::string line = std::string("SEKorvu:  policy capability ") + sekorvu_policycap_names[i] + "=" +
					   (i == 0 || i == 8 ? "1" : "0") + "\n";
			EXPECT_NE(t.find(line), std::string::npos) << line;
		}
		EXPECT_NE(t.find("SEKorvu:  unknown policy capability 12\n"), std::string::npos);
		EXPECT_EQ(t.find("Converting"), std::string::npos); /* nothing to convert yet */
	}
	EXPECT_TRUE(sekorvu_initialized());
	EXPECT_EQ(Server::seqno(), 1u);
	EXPECT_TRUE(sekorvu_state.policycap[0]);
	EXPECT_FALSE(sekorvu_state.policycap[1]);
	EXPECT_TRUE(sekorvu_state.policycap[8]);
	EXPECT_EQ(security_policycap_supported(8), 1);
	EXPECT_EQ(security_policycap_supported(12), 1);
	EXPECT_EQ(security_policycap_supported(3), 0);
	EXPECT_EQ(security_get_allow_unknown(), 1);
	EXPECT_EQ(security_get_reject_unknown(), 0);
	EXPECT_EQ(security_mls_enabled(), 0);

	/* A second load numbers 2. */
	ASSERT_EQ(server.load(server_policy()), 0);
	EXPECT_EQ(Server::seqno(), 2u);
	EXPECT_EQ(security_get_allow_unknown(), 0);
	EXPECT_EQ(security_policycap_supported(12), 0);
}

/* Contexts of the tests below, as the policy prints them. */
const char *const kStable[] = {"u:r:t1", "u:object_r:t2", "u:r:t3", "u:staff:t1"};

TEST(Reload, EverySidKeepsItsContextOrFallsBackToItsText)
{
	Server server;
	ASSERT_EQ(server.load(server_policy("gone_t")), 0);

	std::vector<u32> stable;
	for (const char *c : kStable)
		stable.push_back(Server::sid(c));
	const u32 gone = Server::sid("u:r:gone_t");
	const u32 later = Server::sid("u:r:later_t", 1); /* unknown here: kept as text */
	EXPECT_EQ(Server::text(later), "u:object_r:t2"); /* reads as unlabeled */
	EXPECT_EQ(Server::text(later, 1), "u:r:later_t");
	struct av_decision before = av(stable[0], stable[1], KCLASS_FILE);

	/* Type 5 is later_t now: a conversion by value would give gone's SID
	 * later_t's meaning. */
	{
		LogCapture log;
		ASSERT_EQ(server.load(server_policy("later_t")), 0);
		const std::string &t = log.text();
		EXPECT_NE(t.find("SEKorvu:  Converting " + std::to_string(later - 27) + " SID table entries...\n"),
			  std::string::npos);
		EXPECT_NE(t.find("SEKorvu:  Context u:r:gone_t became invalid (unmapped).\n"), std::string::npos);
		EXPECT_NE(t.find("SEKorvu:  Context u:r:later_t became valid (mapped).\n"), std::string::npos);
	}
	EXPECT_EQ(Server::seqno(), 2u);
	for (size_t i = 0; i < stable.size(); i++) {
		EXPECT_EQ(Server::text(stable[i]), kStable[i]);
		EXPECT_EQ(Server::sid(kStable[i]), stable[i]);
	}
	EXPECT_EQ(Server::text(gone), "u:object_r:t2");
	EXPECT_EQ(Server::text(gone, 1), "u:r:gone_t");
	EXPECT_EQ(Server::text(later), "u:r:later_t");
	EXPECT_EQ(Server::sid("u:r:later_t"), later);
	EXPECT_EQ(Server::sid("u:r:gone_t", 1), gone); /* its text still names it */
	struct av_decision after = av(stable[0], stable[1], KCLASS_FILE);
	EXPECT_EQ(after.allowed, before.allowed);
	EXPECT_EQ(after.auditdeny, before.auditdeny);
	EXPECT_EQ(after.seqno, 2u);

	/* Back again: gone_t resolves under its old SID. */
	{
		LogCapture log;
		ASSERT_EQ(server.load(server_policy("gone_t")), 0);
		EXPECT_NE(log.text().find("SEKorvu:  Context u:r:gone_t became valid (mapped).\n"), std::string::npos);
		EXPECT_NE(log.text().find("SEKorvu:  Context u:r:later_t became invalid (unmapped).\n"),
			  std::string::npos);
	}
	EXPECT_EQ(Server::text(gone), "u:r:gone_t");
	EXPECT_EQ(Server::sid("u:r:gone_t"), gone);
	EXPECT_EQ(Server::text(later, 1), "u:r:later_t");
	for (size_t i = 0; i < stable.size(); i++)
		EXPECT_EQ(Server::text(stable[i]), kStable[i]);
}

TEST(Reload, ARefusedOrCancelledLoadLeavesTheOldPolicyAnswering)
{
	Server server;
	ASSERT_EQ(server.load(server_policy()), 0);
	std::vector<u32> stable;
	for (const char *c : kStable)
		stable.push_back(Server::sid(c));
	const struct av_decision before = av(stable[0], stable[1], KCLASS_FILE);
	EXPECT_EQ(before.allowed, kernel_perm(KCLASS_FILE, "read"));

	auto check_unchanged = [&](const char *what) {
		SCOPED_TRACE(what);
		EXPECT_EQ(Server::seqno(), 1u);
		EXPECT_EQ(sekorvu_state.policy->sidtab->convert, nullptr);
		for (size_t i = 0; i < stable.size(); i++)
			EXPECT_EQ(Server::text(stable[i]), kStable[i]);
		struct av_decision now = av(stable[0], stable[1], KCLASS_FILE);
		EXPECT_EQ(now.allowed, before.allowed);
		EXPECT_EQ(now.auditdeny, before.auditdeny);
	};

	Policy rejecting = server_policy();
	rejecting.config |= REJECT_UNKNOWN; /* it lacks most kernel classes */
	Image truncated = write(server_policy());
	truncated.truncate(truncated.bytes.size() - 3);
	Image bad_magic = write(server_policy());
	bad_magic.put32(0, 0x12345678);
	const struct {
		const char *what;
		Image img;
		int rc;
	} refused[] = {
		{"truncated", truncated, -EINVAL},
		{"bad magic", bad_magic, -EINVAL},
		{"a kernel class missing under reject_unknown", write(rejecting), -EINVAL},
	};
	for (auto &r : refused) {
		struct sekorvu_load_state ls;
		EXPECT_EQ(server.prepare(r.img, &ls), r.rc) << r.what;
		check_unchanged(r.what);
	}

	/* A prepared load converts; cancelling it stops that and changes
	 * nothing. */
	struct sekorvu_load_state ls;
	ASSERT_EQ(server.prepare(write(server_policy("later_t")), &ls), 0);
	EXPECT_NE(sekorvu_state.policy->sidtab->convert, nullptr);
	const u32 added = Server::sid("u:r:chain_b"); /* converted as it is added */
	EXPECT_EQ(ls.policy->sidtab->count, sekorvu_state.policy->sidtab->count);
	Server::cancel(&ls);
	check_unchanged("cancelled");
	EXPECT_EQ(Server::text(added), "u:r:chain_b");
	EXPECT_EQ(Server::text(Server::sid("u:r:gone_t")), "u:r:gone_t");
}

TEST(Reload, AContextAddedDuringTheLoadKeepsItsSid)
{
	Server server;
	ASSERT_EQ(server.load(server_policy("gone_t")), 0);
	const u32 first = Server::sid("u:r:t1");

	struct sekorvu_load_state ls;
	ASSERT_EQ(server.prepare(write(server_policy("later_t")), &ls), 0);
	const u32 during = Server::sid("u:r:chain_c");
	const u32 during_gone = Server::sid("u:r:gone_t");
	EXPECT_GT(during, first);
	Server::commit(&ls);

	EXPECT_EQ(Server::text(first), "u:r:t1");
	EXPECT_EQ(Server::text(during), "u:r:chain_c");
	EXPECT_EQ(Server::sid("u:r:chain_c"), during);
	EXPECT_EQ(Server::text(during_gone, 1), "u:r:gone_t");
	EXPECT_EQ(Server::text(during_gone), "u:object_r:t2");
}

TEST(Reload, AnInvalidContextKeepsItsNumbersOnlyWhenPermissive)
{
	for (bool enforcing : {false, true}) {
		SCOPED_TRACE(enforcing ? "enforcing" : "permissive");
		Server server;
		ASSERT_EQ(server.load(server_policy()), 0);
		const u32 sid = Server::sid("u:r:gone_t");
		sekorvu_state.enforcing = enforcing;

		/* Every name still exists, but role r may no longer hold gone_t. */
		Policy narrower = server_policy();
		for (auto &r : narrower.roles)
			if (r.name == "r")
				r.types = {T1 - 1, T2 - 1, T3 - 1};
		LogCapture log;
		ASSERT_EQ(server.load(narrower), 0);
		if (enforcing) {
			EXPECT_NE(log.text().find("SEKorvu:  Context u:r:gone_t became invalid (unmapped).\n"),
				  std::string::npos);
			EXPECT_EQ(Server::text(sid), "u:object_r:t2");
			EXPECT_EQ(Server::text(sid, 1), "u:r:gone_t");
		} else {
			EXPECT_NE(log.text().find("SEKorvu:  Context u:r:gone_t would be invalid if enforcing\n"),
				  std::string::npos);
			EXPECT_EQ(Server::text(sid), "u:r:gone_t");
		}
	}
}

TEST(Reload, MlsIsSwitchedOffAndOnWithTheRangeOfUnlabeled)
{
	Server server;
	ASSERT_EQ(server.load(server_policy("gone_t", true)), 0);
	EXPECT_EQ(security_mls_enabled(), 1);
	const u32 ranged = Server::sid("u:r:t1:s0-s0:c0.c2");
	EXPECT_EQ(Server::text(ranged), "u:r:t1:s0-s0:c0.c2");
	{
		LogCapture log;
		ASSERT_EQ(server.load(server_policy()), 0);
		EXPECT_NE(log.text().find("SEKorvu: Disabling MLS support...\n"), std::string::npos);
	}
	EXPECT_EQ(security_mls_enabled(), 0);
	EXPECT_EQ(Server::text(ranged), "u:r:t1");
	const u32 plain = Server::sid("u:r:t2");
	{
		LogCapture log;
		ASSERT_EQ(server.load(server_policy("gone_t", true)), 0);
		EXPECT_NE(log.text().find("SEKorvu: Enabling MLS support...\n"), std::string::npos);
	}
	EXPECT_EQ(Server::text(plain), "u:r:t2:s0");
	EXPECT_EQ(Server::text(ranged), "u:r:t1:s0");
}

TEST(Reload, BooleansKeepTheirStateByName)
{
	Server server;
	ASSERT_EQ(server.load(server_policy()), 0); /* b1 = 1, b2 = 0 */
	const u32 t1 = Server::sid("u:r:t1"), t2 = Server::sid("u:object_r:t2");
	const u32 read = kernel_perm(KCLASS_FILE, "read"), write_ = kernel_perm(KCLASS_FILE, "write");
	/* b1 && b2 holds: t1 reads t1 files; else t2 writes t2 files. */
	EXPECT_EQ(av(t1, t1, KCLASS_FILE).allowed, 0u);
	EXPECT_EQ(av(t2, t2, KCLASS_FILE).allowed, write_);

	EXPECT_EQ(Server::set_bools({1}), -EINVAL);
	EXPECT_EQ(Server::seqno(), 1u);
	const struct sekorvu_policy *before = sekorvu_state.policy;
	ASSERT_EQ(Server::set_bools({0, 7}), 0);
	EXPECT_EQ(Server::seqno(), 2u);
	EXPECT_NE(sekorvu_state.policy, before);
	EXPECT_EQ(security_get_bool_value(0), 0);
	EXPECT_EQ(security_get_bool_value(1), 1);
	EXPECT_EQ(security_get_bool_value(2), -EFAULT);
	ASSERT_EQ(Server::set_bools({1, 1}), 0);
	EXPECT_EQ(Server::seqno(), 3u);
	EXPECT_EQ(av(t1, t1, KCLASS_FILE).allowed, read);
	EXPECT_EQ(av(t2, t2, KCLASS_FILE).allowed, 0u);
	EXPECT_EQ(av(t1, t1, KCLASS_FILE).seqno, 3u);
	/* The sibling shares the SID table. */
	EXPECT_EQ(Server::text(t2), "u:object_r:t2");

	u32 n;
	char **names;
	int *values;
	ASSERT_EQ(security_get_bools(sekorvu_state.policy, &n, &names, &values), 0);
	ASSERT_EQ(n, 2u);
	EXPECT_STREQ(names[0], "b1");
	EXPECT_STREQ(names[1], "b2");
	EXPECT_EQ(values[1], 1);
	for (u32 i = 0; i < n; i++)
		kfree(names[i]);
	kfree(names);
	kfree(values);

	/* b2 keeps its run-time 1 over the image's 0; b3 is new and takes
	 * the image's 1; b1 keeps 1. */
	Policy next = server_policy();
	next.bools.push_back({"b3", 3, 1});
	ASSERT_EQ(server.load(next), 0);
	EXPECT_EQ(Server::seqno(), 4u);
	EXPECT_EQ(security_get_bool_value(0), 1);
	EXPECT_EQ(security_get_bool_value(1), 1);
	EXPECT_EQ(security_get_bool_value(2), 1);
	EXPECT_EQ(av(t1, t1, KCLASS_FILE).allowed, read);

	Policy none = server_policy();
	none.bools.clear();
	none.conds.clear();
	ASSERT_EQ(server.load(none), 0);
	ASSERT_EQ(security_get_bools(sekorvu_state.policy, &n, &names, &values), 0);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(names, nullptr);
	EXPECT_EQ(values, nullptr);
}

/* --- the calls on SIDs --- */

TEST(ServerCalls, DecisionsOnSids)
{
	Server server;
	Policy p = server_policy();
	ASSERT_EQ(server.load(p), 0);
	const u32 t1 = Server::sid("u:r:t1"), t2 = Server::sid("u:object_r:t2"), t3 = Server::sid("u:r:t3");
	const u32 read = kernel_perm(KCLASS_FILE, "read"), execute = kernel_perm(KCLASS_FILE, "execute");

	struct av_decision avd;
	struct extended_perms xperms;
	security_compute_av(t1, t2, KCLASS_FILE, &avd, &xperms);
	EXPECT_EQ(avd.allowed, read);
	EXPECT_EQ(avd.auditdeny & execute, 0u); /* dontaudit */
	EXPECT_EQ(avd.flags, 0u);
	EXPECT_EQ(avd.seqno, 1u);
	EXPECT_EQ(xperms.len, 1);

	/* t3 is permissive; a SID never given reads as unlabeled (t2). */
	EXPECT_EQ(av(t3, t2, KCLASS_FILE).flags, (u32)AVD_FLAGS_PERMISSIVE);
	EXPECT_EQ(av(t1, 999999, KCLASS_FILE).allowed, read);
	/* transition on process, in kernel bits; a change of role needs a
	 * role-allow rule, and r to object_r has none. */
	EXPECT_EQ(av(t1, Server::sid("u:r:t2"), KCLASS_PROCESS).allowed, kernel_perm(KCLASS_PROCESS, "transition"));
	EXPECT_EQ(av(t1, t2, KCLASS_PROCESS).allowed, 0u);

	/* A class the policy lacks: denied unless unknown classes are allowed. */
	const u16 socket_class = 16;
	EXPECT_EQ(av(t1, t2, socket_class).allowed, 0u);
	EXPECT_EQ(av(t1, t2, socket_class).auditdeny, 0xffffffffu);

	/* On policy values: file is 2, read its bit 0. */
	struct av_decision user;
	security_compute_av_user(t1, t2, 2, &user);
	EXPECT_EQ(user.allowed, 0x1u);
	security_compute_av_user(t1, t2, 0, &user);
	EXPECT_EQ(user.allowed, 0u);

	struct extended_perms_data allowed, auditallow, dontaudit;
	struct extended_perms_decision xpermd = {0, 0, &allowed, &auditallow, &dontaudit};
	security_compute_xperms_decision(t1, t2, KCLASS_FILE, 0x54, &xpermd);
	EXPECT_EQ(xpermd.used, XPERMS_ALLOWED);
	EXPECT_EQ(allowed.p[0], 0x5u);
	security_compute_xperms_decision(t1, t2, KCLASS_FILE, 0x55, &xpermd);
	EXPECT_EQ(xpermd.used, 0);
	EXPECT_EQ(allowed.p[0], 0u);

	/* With unknown classes allowed. */
	p.config |= ALLOW_UNKNOWN;
	ASSERT_EQ(server.load(p), 0);
	EXPECT_EQ(av(t1, t2, socket_class).allowed, 0xffffffffu);
	security_compute_av_user(t1, t2, 0, &user);
	EXPECT_EQ(user.allowed, 0xffffffffu);
	security_compute_xperms_decision(t1, t2, socket_class, 0x54, &xpermd);
	EXPECT_EQ(allowed.p[7], ~0u);
	/* Permissions of file the policy lacks are allowed now too. */
	EXPECT_EQ(av(t1, t2, KCLASS_FILE).allowed & kernel_perm(KCLASS_FILE, "ioctl"),
		  kernel_perm(KCLASS_FILE, "ioctl"));
}

TEST(ServerCalls, ValidateAndBoundedTransitions)
{
	Server server;
	ASSERT_EQ(server.load(server_policy()), 0);
	const u32 t1 = Server::sid("u:r:t1"), t2 = Server::sid("u:object_r:t2"), t3 = Server::sid("u:r:t3");
	const u32 b = Server::sid("u:r:chain_b"), c = Server::sid("u:r:chain_c");

	/* The acting task must be t1. */
	const struct {
		bool enforcing;
		u32 task;
		int kernel, user;
	} cases[] = {
		{true, t1, 0, 0},
		{true, t2, -EPERM, -EPERM},
		{false, t2, 0, -EPERM},
	};
	for (auto &k : cases) {
		sekorvu_state.enforcing = k.enforcing;
		EXPECT_EQ(security_validate_transition(t2, t3, k.task, KCLASS_FILE), k.kernel) << k.enforcing << k.task;
		EXPECT_EQ(security_validate_transition_user(t2, t3, k.task, 2), k.user);
	}
	EXPECT_EQ(security_validate_transition(t2, t3, t1, 0), -EINVAL);
	EXPECT_EQ(security_validate_transition_user(t2, t3, t1, 3), -EINVAL);
	EXPECT_EQ(security_validate_transition(t2, t3, t2, KCLASS_PROCESS), 0); /* no rule there */

	const struct {
		u32 from, to;
		int rc;
	} bounded[] = {
		{t1, t1, 0}, {t1, t3, 0}, {t1, b, 0}, {c, b, 0}, {t2, b, -EPERM}, {t3, t1, -EPERM}, {b, c, -EPERM},
	};
	for (auto &k : bounded)
		EXPECT_EQ(security_bounded_transition(k.from, k.to), k.rc) << Server::text(k.from) << " -> "
									 << Server::text(k.to);
}

TEST(ServerCalls, ContextsAndSids)
{
	Server server;
	ASSERT_EQ(server.load(server_policy("gone_t", true)), 0);

	/* The kernel's initial context is found under its initial SID. */
	const u32 s = Server::sid("u:r:t1:s0");
	EXPECT_EQ(s, 1u);
	EXPECT_EQ(Server::sid("u:r:t1:s0-s0"), s);
	const u32 ranged = Server::sid("u:r:t3:s0-s0:c1,c3");
	EXPECT_GE(ranged, 28u);
	EXPECT_EQ(Server::text(ranged), "u:r:t3:s0-s0:c1,c3");

	u32 sid = 99;
	const std::string bad = "u:r:nothere_t:s0";
	EXPECT_EQ(security_context_to_sid(bad.c_str(), bad.size(), &sid, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(sid, 0u);
	/* Forced, it gets a SID of its own that reads as unlabeled. */
	const u32 forced = Server::sid(bad, 1);
	EXPECT_EQ(Server::text(forced), "u:object_r:t2:s0");
	EXPECT_EQ(Server::text(forced, 1), bad);
	EXPECT_EQ(Server::sid(bad, 1), forced);

	char *text = reinterpret_cast<char *>(1);
	u32 len = 99;
	EXPECT_EQ(security_sid_to_context_inval(s, &text, &len), 0);
	EXPECT_EQ(text, nullptr);
	EXPECT_EQ(len, 0u);
	ASSERT_EQ(security_sid_to_context_inval(forced, &text, &len), 0);
	EXPECT_STREQ(text, bad.c_str());
	kfree(text);

	/* Without a level, the default SID lends its own. */
	const std::string bare = "u:r:t2";
	ASSERT_EQ(security_context_to_sid_default(bare.c_str(), bare.size(), &sid, s, GFP_KERNEL), 0);
	EXPECT_EQ(Server::text(sid), "u:r:t2:s0");

	char page[4096];
	int n = security_sidtab_hash_stats(page);
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(page, 9), "entries: ");
}

/* The server policy for labelling: a second user, role staff allowed t3,
 * a type rule for files, and a second sensitivity under MLS. */
Policy labelling_policy(bool mls)
{
	Policy p = server_policy("gone_t", mls);
	for (auto &r : p.roles)
		if (r.name == "staff")
			r.types = {T1 - 1, T3 - 1};
	/* type_transition t1 t2:file chain_c, which named rules override. */
	p.rules.push_back({T1, T2, 2, 0x0010, CHAIN_C});
	User v = p.users[0];
	v.name = "v";
	v.value = 2;
	p.users.push_back(v);
	if (mls) {
		p.sens.push_back({"s1", 0, Level{2, {0, 1, 2, 3}}});
		for (auto &u : p.users)
			u.range.high = Level{2, {0, 1, 2, 3}};
	}
	return p;
}

std::string transition(const char *from, const char *to, u16 kclass, const char *name = nullptr)
{
	u32 ssid = Server::sid(from), tsid = Server::sid(to), out = 0;
	struct qstr q = {};
	q.name = reinterpret_cast<const unsigned char *>(name);
	int rc = security_transition_sid(ssid, tsid, kclass, name ? &q : nullptr, &out);
	if (rc)
		return "error " + std::to_string(rc);
	if (out == ssid)
		return "source";
	if (out == tsid)
		return "target";
	return Server::text(out);
}

TEST(ServerCalls, LabellingDecisions)
{
	Server server;
	u32 out = 0;
	/* Before a policy: processes keep their SID, objects take the parent's. */
	EXPECT_EQ(security_transition_sid(5, 9, KCLASS_PROCESS, nullptr, &out), 0);
	EXPECT_EQ(out, 5u);
	EXPECT_EQ(security_transition_sid(5, 9, KCLASS_FILE, nullptr, &out), 0);
	EXPECT_EQ(out, 9u);
	EXPECT_EQ(security_sid_mls_copy(5, 9, &out), 0);
	EXPECT_EQ(out, 5u);

	/* file's defaults: user from the source, role and type from the
	 * target, range the intersection; named rules "passwd" (t1 in t2:
	 * t3) and "shadow" (t1 in t2: t1); t1 t2:process gives t3, and role
	 * r on t2 becomes staff. */
	ASSERT_EQ(server.load(labelling_policy(false)), 0);
	const struct {
		const char *from, *to;
		u16 kclass;
		const char *name, *want;
	} cases[] = {
		{"u:r:t1", "u:object_r:t2", KCLASS_PROCESS, nullptr, "u:staff:t3"},
		{"u:r:t2", "u:object_r:t1", KCLASS_PROCESS, nullptr, "source"},
		{"u:r:t1", "v:object_r:t2", KCLASS_FILE, "passwd", "u:object_r:t3"},
		{"u:r:t1", "v:object_r:t2", KCLASS_FILE, "shadow", "u:object_r:t1"},
		{"u:r:t1", "u:object_r:t2", KCLASS_FILE, "other", "u:object_r:chain_c"},
		{"u:r:t3", "u:object_r:t2", KCLASS_FILE, "passwd", "target"}, /* not among the rule's sources */
		{"u:r:t2", "u:r:t1", KCLASS_FILE, nullptr, "target"},
	};
	for (auto &c : cases)
		EXPECT_EQ(transition(c.from, c.to, c.kclass, c.name), c.want) << c.from << " " << c.to << " " << (c.name ? c.name : "");
	/* An unchanged context adds nothing to the SID table. */
	const u32 parent = Server::sid("u:object_r:t1"), creator = Server::sid("u:r:t2");
	const u32 entries = sekorvu_state.policy->sidtab->count;
	ASSERT_EQ(security_transition_sid(creator, parent, KCLASS_PROCESS, nullptr, &out), 0);
	EXPECT_EQ(out, creator);
	EXPECT_EQ(sekorvu_state.policy->sidtab->count, entries);

	/* Without file's defaults: role 1 and the parent's type; with
	 * default_user target, the parent's user. */
	Policy p = labelling_policy(false);
	for (auto &c : p.classes)
		if (c.name == "file")
			c.default_user = c.default_role = c.default_type = c.default_range = 0;
	ASSERT_EQ(server.load(p), 0);
	EXPECT_EQ(transition("u:r:t1", "v:r:t2", KCLASS_FILE), "u:object_r:chain_c");
	EXPECT_EQ(transition("u:r:t2", "v:r:t1", KCLASS_FILE), "u:object_r:t1");
	u32 member = 0;
	ASSERT_EQ(security_member_sid(Server::sid("u:r:t1"), Server::sid("v:r:t2"), 2, &member), 0);
	EXPECT_EQ(Server::text(member), "v:object_r:t2");
	for (auto &c : p.classes)
		if (c.name == "file")
			c.default_user = 2;
	ASSERT_EQ(server.load(p), 0);
	EXPECT_EQ(transition("u:r:t1", "v:r:t2", KCLASS_FILE), "v:object_r:chain_c");
	u32 changed = 0;
	ASSERT_EQ(security_change_sid(Server::sid("u:r:t1"), Server::sid("v:r:t2"), 2, &changed), 0);
	EXPECT_EQ(Server::text(changed), "v:object_r:t2");
	/* An invalid result (staff may not hold t3 here) is kept only when
	 * permissive. */
	for (auto &r : p.roles)
		if (r.name == "staff")
			r.types = {T1 - 1};
	ASSERT_EQ(server.load(p), 0);
	const u32 t1 = Server::sid("u:r:t1"), t2 = Server::sid("u:object_r:t2");
	ASSERT_EQ(security_transition_sid_user(t1, t2, 1, nullptr, &out), 0);
	EXPECT_EQ(Server::text(out), "u:staff:t3");
	sekorvu_state.enforcing = true;
	EXPECT_EQ(security_transition_sid_user(t1, t2, 1, nullptr, &out), -EACCES);
	EXPECT_EQ(security_sid_mls_copy(Server::sid("u:r:t1"), 1, &out), 0); /* no MLS: the first SID */
	EXPECT_EQ(out, Server::sid("u:r:t1"));
	sekorvu_state.enforcing = false;

	/* Ranges: t1 t2:process has a range rule; file takes the
	 * intersection, which disjoint sensitivities lack. */
	ASSERT_EQ(server.load(labelling_policy(true)), 0);
	const struct {
		const char *from, *to;
		u16 kclass;
		const char *want;
	} ranged[] = {
		{"u:r:t1:s0-s1:c0.c3", "u:object_r:t2:s0", KCLASS_PROCESS, "u:staff:t3:s0-s0:c0"},
		{"u:r:t1:s0-s1:c0.c3", "u:object_r:t2:s0:c1-s1:c1,c2", KCLASS_FILE, "u:object_r:chain_c:s0-s1:c1,c2"},
		{"u:r:t1:s0", "u:object_r:t2:s1", KCLASS_FILE, "error -22"},
		{"u:r:t2:s0-s1", "u:object_r:t1:s0", KCLASS_PROCESS, "source"},
	};
	for (auto &c : ranged)
		EXPECT_EQ(transition(c.from, c.to, c.kclass), c.want) << c.from << " " << c.to;
	ASSERT_EQ(security_member_sid(Server::sid("u:r:t1:s0:c1-s1:c0.c3"), Server::sid("v:r:t2:s1"), 2, &member), 0);
	EXPECT_EQ(Server::text(member), "v:r:t2:s0:c1");
	ASSERT_EQ(security_sid_mls_copy(Server::sid("u:r:t1:s0"), Server::sid("v:object_r:t2:s0-s1:c2"), &out), 0);
	EXPECT_EQ(Server::text(out), "u:r:t1:s0-s1:c2");
}

TEST(ServerCalls, ObjectContexts)
{
	Server server;
	u32 sid = 0;
	/* Before a policy, each answers its fallback. */
	const u32 loopback[4] = {0, 0, 0, 0x01000000};
	EXPECT_EQ(security_port_sid(6, 80, &sid), 0);
	EXPECT_EQ(sid, 9u);
	EXPECT_EQ(security_netif_sid("eth0", &sid), 0);
	EXPECT_EQ(sid, 10u);
	EXPECT_EQ(security_node_sid(10, loopback, 16, &sid), 0);
	EXPECT_EQ(sid, 12u);
	EXPECT_EQ(security_genfs_sid("proc", "/", 8, &sid), 0);
	EXPECT_EQ(sid, 3u);
	u32 *sids = reinterpret_cast<u32 *>(1), n = 9;
	EXPECT_EQ(security_get_user_sids(1, "u", &sids, &n), 0);
	EXPECT_EQ(sids, nullptr);
	EXPECT_EQ(n, 0u);

	Policy p = server_policy();
	const Context t3{1, 1, T3}, t1{1, 1, T1};
	/* TCP ports 1-1023 come before the record for port 80; a node of
	 * mask 0 after the loopback one. */
	auto port80 = std::find_if(p.ocons.begin(), p.ocons.end(), [](const Ocon &o) { return o.kind == 2; });
	p.ocons.insert(port80, {2, 6, 1, 1023, "", {}, 0, {t3}});
	for (auto &o : p.ocons)
		if (o.kind == 4)
			o.words[0] = 0x0000007f; /* 127.0.0.0/8 */
	p.ocons.push_back({4, 0, 0, 0, "", {0, 0}, 0, {t3}});
	p.genfs = {{"proc", {{"/sys/kernel", 2, t1}, {"/sys", 0, t3}, {"/", 0, {1, 1, T2}}}}, {"cgroup", {{"/", 0, t1}}}};
	ASSERT_EQ(server.load(p), 0);
	const std::string obj = "u:object_r:t2", ot3 = "u:object_r:t3", ot1 = "u:object_r:t1";

	auto text_of = [](int rc, u32 sid) { return rc ? "error " + std::to_string(rc) : Server::text(sid); };
	const u32 addr_in = 0x0100007f /* 127.0.0.1 */, addr_out = 0x0100000a /* 10.0.0.1 */;
	const u32 other6[4] = {0, 0, 0, 0x02000000};
	const u64 prefix = 0xfe80000000000000ull;
	const struct {
		const char *what;
		std::function<int(u32 *)> call;
		std::string want;
	} cases[] = {
		{"port 80: the first record", [](u32 *s) { return security_port_sid(6, 80, s); }, ot3},
		/* SID 9, which this policy leaves unset: it reads as unlabeled. */
		{"port 2000", [](u32 *s) { return security_port_sid(6, 2000, s); }, obj},
		{"udp 80", [](u32 *s) { return security_port_sid(17, 80, s); }, obj},
		{"eth0", [](u32 *s) { return security_netif_sid("eth0", s); }, obj},
		{"127.0.0.1", [&](u32 *s) { return security_node_sid(2, &addr_in, 4, s); }, obj},
		{"10.0.0.1: mask 0", [&](u32 *s) { return security_node_sid(2, &addr_out, 4, s); }, ot3},
		{"::1", [&](u32 *s) { return security_node_sid(10, loopback, 16, s); }, obj},
		{"pkey", [&](u32 *s) { return security_ib_pkey_sid(prefix, 5, s); }, obj},
		{"pkey elsewhere", [&](u32 *s) { return security_ib_pkey_sid(prefix + 1, 5, s); }, "u:object_r:t2"},
		{"end port", [](u32 *s) { return security_ib_endport_sid("mlx4_0", 1, s); }, obj},
		{"/sys/kernel as a dir", [](u32 *s) { return security_genfs_sid("proc", "/sys/kernel", 8, s); }, ot3},
		{"/sys/kernel as a file", [](u32 *s) { return security_genfs_sid("proc", "/sys/kernel", 7, s); }, ot1},
		{"/self", [](u32 *s) { return security_genfs_sid("proc", "/self", 8, s); }, obj},
		{"//sys", [](u32 *s) { return security_genfs_sid("proc", "//sys", 8, s); }, ot3},
		{"/system: a byte prefix", [](u32 *s) { return security_genfs_sid("proc", "/system", 8, s); }, ot3},
		{"cgroup", [](u32 *s) { return security_genfs_sid("cgroup", "/x", 8, s); }, ot1},
		{"sysfs", [](u32 *s) { return security_genfs_sid("sysfs", "/", 8, s); }, "error -2"},
	};
	for (auto &c : cases) {
		u32 out = 0;
		int rc = c.call(&out);
		EXPECT_EQ(text_of(rc, out), c.want) << c.what;
	}
	/* The numbers of the fallbacks themselves. */
	EXPECT_EQ(security_port_sid(6, 2000, &sid), 0);
	EXPECT_EQ(sid, 9u);
	EXPECT_EQ(security_netif_sid("eth1", &sid), 0);
	EXPECT_EQ(sid, 10u);
	EXPECT_EQ(security_node_sid(10, other6, 16, &sid), 0);
	EXPECT_EQ(sid, 12u);
	EXPECT_EQ(security_node_sid(1, other6, 16, &sid), 0);
	EXPECT_EQ(sid, 12u);
	EXPECT_EQ(security_node_sid(2, other6, 16, &sid), -EINVAL);
	EXPECT_EQ(security_ib_endport_sid("mlx4_0", 2, &sid), 0);
	EXPECT_EQ(sid, 3u);
	EXPECT_EQ(security_genfs_sid("sysfs", "/", 8, &sid), -ENOENT);
	EXPECT_EQ(sid, 3u);
	/* The record keeps the SID it gave. */
	EXPECT_EQ(security_port_sid(6, 80, &sid), 0);
	EXPECT_EQ(sid, sekorvu_state.policy->policydb.ocontexts[OCON_PORT]->sid[0]);

	/* From t1, the only reachable context is r's t2: t1 may transition
	 * only to t2, and leaving role r needs a role-allow rule. */
	ASSERT_EQ(security_get_user_sids(Server::sid("u:r:t1"), "u", &sids, &n), 0);
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(Server::text(sids[0]), "u:r:t2");
	kfree(sids);
	EXPECT_EQ(security_get_user_sids(Server::sid("u:r:t1"), "nobody", &sids, &n), -EINVAL);
	ASSERT_EQ(security_get_user_sids(Server::sid("u:r:t2"), "u", &sids, &n), 0);
	EXPECT_EQ(n, 0u);
	kfree(sids);
}

TEST(ServerCalls, AuditRulesAndPeerLabels)
{
	Server server;
	void *rule = nullptr;
	char t1_name[] = "t1";
	EXPECT_EQ(sekorvu_audit_rule_init(AUDIT_SUBJ_TYPE, Audit_equal, t1_name, &rule, GFP_KERNEL), -EOPNOTSUPP);
	EXPECT_EQ(rule, nullptr);

	ASSERT_EQ(server.load(labelling_policy(true)), 0);
	const u32 a = Server::sid("u:r:t1:s0:c0,c1-s1:c0.c3"), b = Server::sid("v:object_r:t2:s0:c1");

	/* Name fields. */
	const struct {
		u32 field, op;
		const char *text;
		int match_a, match_b;
	} names[] = {
		{AUDIT_SUBJ_TYPE, Audit_equal, "t1", 1, 0},
		{AUDIT_OBJ_TYPE, Audit_not_equal, "t1", 0, 1},
		{AUDIT_SUBJ_USER, Audit_equal, "v", 0, 1},
		{AUDIT_OBJ_ROLE, Audit_equal, "object_r", 0, 1},
	};
	for (auto &n : names) {
		std::string text = n.text;
		ASSERT_EQ(sekorvu_audit_rule_init(n.field, n.op, text.data(), &rule, GFP_KERNEL), 0) << n.text;
		EXPECT_EQ(sekorvu_audit_rule_match(a, n.field, n.op, rule), n.match_a) << n.text;
		EXPECT_EQ(sekorvu_audit_rule_match(b, n.field, n.op, rule), n.match_b) << n.text;
		sekorvu_audit_rule_free(rule);
	}

	/* Levels: against a's low level s0:c0,c1 and b's s0:c1. */
	std::string level = "s0:c1";
	ASSERT_EQ(sekorvu_audit_rule_init(AUDIT_SUBJ_SEN, Audit_equal, level.data(), &rule, GFP_KERNEL), 0);
	const struct {
		u32 op;
		int match_a, match_b;
	} ops[] = {
		{Audit_equal, 0, 1}, {Audit_not_equal, 1, 0}, {Audit_lt, 0, 0},
		{Audit_le, 0, 1},    {Audit_gt, 1, 0},        {Audit_ge, 1, 1},
	};
	for (auto &o : ops) {
		EXPECT_EQ(sekorvu_audit_rule_match(a, AUDIT_SUBJ_SEN, o.op, rule), o.match_a) << o.op;
		EXPECT_EQ(sekorvu_audit_rule_match(b, AUDIT_SUBJ_SEN, o.op, rule), o.match_b) << o.op;
	}
	/* a's high level, s1:c0.c3, lies above s0:c1; b's is s0:c1 itself. */
	EXPECT_EQ(sekorvu_audit_rule_match(a, AUDIT_SUBJ_CLR, Audit_gt, rule), 1);
	EXPECT_EQ(sekorvu_audit_rule_match(b, AUDIT_SUBJ_CLR, Audit_gt, rule), 0);
	EXPECT_EQ(sekorvu_audit_rule_match(b, AUDIT_OBJ_LEV_HIGH, Audit_equal, rule), 1);

	sekorvu_audit_rule_free(rule);
	rule = nullptr;

	/* Refused fields. */
	std::string range = "s0-s1", nobody = "nobody_t", t1 = "t1";
	EXPECT_EQ(sekorvu_audit_rule_init(AUDIT_OBJ_LEV_LOW, Audit_equal, range.data(), &rule, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(sekorvu_audit_rule_init(AUDIT_SUBJ_TYPE, Audit_equal, nobody.data(), &rule, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(sekorvu_audit_rule_init(AUDIT_SUBJ_TYPE, Audit_lt, t1.data(), &rule, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(sekorvu_audit_rule_init(18, Audit_equal, t1.data(), &rule, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(rule, nullptr);
	EXPECT_EQ(sekorvu_audit_rule_match(a, AUDIT_SUBJ_TYPE, Audit_equal, nullptr), -ENOENT);

	struct audit_field fields[2] = {};
	struct audit_krule krule = {};
	krule.fields = fields;
	krule.field_count = 2;
	fields[0].type = 0; /* pid */
	fields[1].type = 18;
	EXPECT_EQ(sekorvu_audit_rule_known(&krule), 0);
	fields[1].type = AUDIT_OBJ_LEV_HIGH;
	EXPECT_EQ(sekorvu_audit_rule_known(&krule), 1);

	/* Peer labels: one range names both. */
	const u32 c = Server::sid("u:r:t2:s0:c0,c1-s1:c0.c3");
	u32 peer = 99;
	const struct {
		u32 nlbl, type, xfrm;
		int rc;
		u32 peer;
	} peers[] = {
		{a, 1, 0, 0, a}, {0, 1, b, 0, b}, {a, 5, b, 0, b}, {a, 1, c, 0, c}, {a, 1, b, -EACCES, 0},
	};
	for (auto &k : peers) {
		EXPECT_EQ(security_net_peersid_resolve(k.nlbl, k.type, k.xfrm, &peer), k.rc);
		EXPECT_EQ(peer, k.peer);
	}

	/* A rule compiled before a load is stale after it. */
	ASSERT_EQ(sekorvu_audit_rule_init(AUDIT_SUBJ_SEN, Audit_equal, level.data(), &rule, GFP_KERNEL), 0);
	ASSERT_EQ(server.load(labelling_policy(true)), 0);
	EXPECT_EQ(sekorvu_audit_rule_match(a, AUDIT_SUBJ_SEN, Audit_equal, rule), -ESTALE);
	sekorvu_audit_rule_free(rule);
}

/* The labelling policy with a network message label u:object_r:t2:s0. */
Policy netmsg_policy(bool mls)
{
	Policy p = labelling_policy(mls);
	const Level s0 = mls ? Level{1, {}} : Level{};
	p.ocons.push_back({0, SECINITSID_NETMSG, 0, 0, "", {}, 0, {Context{1, 1, T2, {s0, s0}}}});
	return p;
}

/* A SID's label record and the SID read back from the record's level and
 * categories alone, as a packet's label arrives. */
TEST(ServerCalls, NetworkLabelsTranslateBothWays)
{
	Server server;
	struct netlbl_hvk_secattr a;
	netlbl_secattr_init(&a);
	u32 sid = 99;
	/* Before a policy: nothing set, SID 0. */
	EXPECT_EQ(security_netlbl_sid_to_secattr(SECINITSID_KERNEL, &a), 0);
	EXPECT_EQ(a.flags, 0u);
	a.flags = NLBL_SECATTR_F_SECID;
	a.attr.secid = 7;
	EXPECT_EQ(security_netlbl_secattr_to_sid(&a, &sid), 0);
	EXPECT_EQ(sid, 0u);
	netlbl_secattr_destroy(&a);

	ASSERT_EQ(server.load(netmsg_policy(true)), 0);
	const struct {
		const char *context;
		u32 lvl;
		std::set<uint32_t> cats;
		const char *from_packet;
	} cases[] = {
		{"u:r:t1:s0", 0, {}, "u:object_r:t2:s0"},
		{"u:r:t1:s0:c0", 0, {0}, "u:object_r:t2:s0:c0"},
		{"v:object_r:t2:s1:c0,c3", 1, {0, 3}, "u:object_r:t2:s1:c0,c3"},
		{"u:r:t1:s1:c0.c3-s1:c0.c3", 1, {0, 1, 2, 3}, "u:object_r:t2:s1:c0.c3"},
		/* Only the low level crosses. */
		{"u:r:t1:s0:c1-s1:c0.c3", 0, {1}, "u:object_r:t2:s0:c1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.context);
		const u32 from = Server::sid(c.context);
		netlbl_secattr_init(&a);
		ASSERT_EQ(security_netlbl_sid_to_secattr(from, &a), 0);
		const u32 want = NLBL_SECATTR_F_DOMAIN | NLBL_SECATTR_F_FREE_DOMAIN | NLBL_SECATTR_F_SECID |
				 NLBL_SECATTR_F_MLS_LVL | (c.cats.empty() ? 0 : NLBL_SECATTR_F_MLS_CAT);
		EXPECT_EQ(a.flags, want);
		const std::string text = c.context;
		const size_t t = text.find(':', text.find(':') + 1) + 1;
		EXPECT_EQ(std::string(a.domain), text.substr(t, text.find(':', t) - t));
		EXPECT_EQ(a.attr.secid, from);
		EXPECT_EQ(a.attr.mls.lvl, c.lvl);
		std::set<uint32_t> cats;
		for (int b = netlbl_catmap_walk(a.attr.mls.cat, 0); b >= 0; b = netlbl_catmap_walk(a.attr.mls.cat, b + 1))
			cats.insert(b);
		EXPECT_EQ(cats, c.cats);

		/* With its secid the record names the SID itself. */
		EXPECT_EQ(security_netlbl_secattr_to_sid(&a, &sid), 0);
		EXPECT_EQ(sid, from);
		/* From the level and categories alone: the network message's
		 * user, role and type at that level, cached in the record. */
		a.flags &= ~NLBL_SECATTR_F_SECID;
		ASSERT_EQ(security_netlbl_secattr_to_sid(&a, &sid), 0);
		EXPECT_EQ(Server::text(sid), c.from_packet);
		ASSERT_TRUE(a.flags & NLBL_SECATTR_F_CACHE);
		/* A cached SID answers without the policy's say. */
		a.attr.mls.lvl = 40;
		u32 again = 0;
		EXPECT_EQ(security_netlbl_secattr_to_sid(&a, &again), 0);
		EXPECT_EQ(again, sid);
		netlbl_secattr_destroy(&a);
	}

	/* A level the policy lacks, and a category above a level's. */
	netlbl_secattr_init(&a);
	a.flags = NLBL_SECATTR_F_MLS_LVL;
	a.attr.mls.lvl = 5;
	EXPECT_EQ(security_netlbl_secattr_to_sid(&a, &sid), -EIDRM);
	a.attr.mls.lvl = 0;
	ASSERT_EQ(netlbl_catmap_setbit(&a.attr.mls.cat, 9, GFP_ATOMIC), 0);
	a.flags |= NLBL_SECATTR_F_MLS_CAT;
	EXPECT_EQ(security_netlbl_secattr_to_sid(&a, &sid), -EIDRM);
	EXPECT_FALSE(a.flags & NLBL_SECATTR_F_CACHE);
	netlbl_secattr_destroy(&a);
	/* No label at all: SID 0. */
	EXPECT_EQ(security_netlbl_secattr_to_sid(&a, &sid), 0);
	EXPECT_EQ(sid, 0u);

	/* Without MLS only the type name and the secid cross. */
	ASSERT_EQ(server.load(netmsg_policy(false)), 0);
	const u32 plain = Server::sid("u:r:t1");
	netlbl_secattr_init(&a);
	ASSERT_EQ(security_netlbl_sid_to_secattr(plain, &a), 0);
	EXPECT_EQ(a.flags, (u32)(NLBL_SECATTR_F_DOMAIN | NLBL_SECATTR_F_FREE_DOMAIN | NLBL_SECATTR_F_SECID));
	EXPECT_STREQ(a.domain, "t1");
	EXPECT_EQ(a.attr.mls.cat, nullptr);
	netlbl_secattr_destroy(&a);
}

TEST(ServerCalls, ClassesAndPermissionsReadBack)
{
	Server server;
	ASSERT_EQ(server.load(server_policy()), 0);
	struct sekorvu_policy *policy = sekorvu_state.policy;

	char **names;
	u32 n;
	ASSERT_EQ(security_get_classes(policy, &names, &n), 0);
	ASSERT_EQ(n, 2u);
	EXPECT_STREQ(names[0], "process");
	EXPECT_STREQ(names[1], "file");
	for (u32 i = 0; i < n; i++)
		kfree(names[i]);
	kfree(names);

	ASSERT_EQ(security_get_permissions(policy, "file", &names, &n), 0);
	ASSERT_EQ(n, 3u); /* with its common's */
	EXPECT_STREQ(names[0], "read");
	EXPECT_STREQ(names[1], "write");
	EXPECT_STREQ(names[2], "execute");
	for (u32 i = 0; i < n; i++)
		kfree(names[i]);
	kfree(names);

	LogCapture log;
	EXPECT_EQ(security_get_permissions(policy, "socket", &names, &n), -EINVAL);
	EXPECT_NE(log.text().find("SEKorvu: security_get_permissions:  unrecognized class socket\n"),
		  std::string::npos);
}

/* Threads add and look up contexts in a table while a load converts it:
 * every SID handed out before the freeze means the same context in the
 * new table, and after it additions are refused for a retry. */
TEST(Reload, TheSidTableConvertsUnderConcurrentLookups)
{
	HeapObjects heap;
	sekorvu_test_caches();
	Image a = write(server_policy("gone_t")), b = write(server_policy("later_t"));
	Loaded oldp(a), newp(b);
	ASSERT_TRUE(oldp.loaded && newp.loaded);

	struct sidtab old_table, new_table;
	sidtab_init(&old_table);
	sidtab_init(&new_table);
	auto ctx = [](u32 role, u32 type) {
		struct context c;
		context_init(&c);
		c.user = 1;
		c.role = role;
		c.type = type;
		return c;
	};
	/* 3 roles x 6 usable types, of which gone_t's 2 fall back to text. */
	std::vector<struct context> contexts;
	for (u32 role : {1u, 2u, 3u})
		for (u32 type : {T1, T2, T3, SWAPPED, CHAIN_B, CHAIN_C})
			contexts.push_back(ctx(role, type));
	/* Many more, told apart by a text of their own. */
	for (int i = 0; i < 400; i++) {
		struct context c;
		context_init(&c);
		std::string s = "u:r:made_" + std::to_string(i) + "_t";
		c.str = kstrdup(s.c_str(), GFP_KERNEL);
		c.len = s.size() + 1;
		contexts.push_back(c);
	}
	const size_t first = contexts.size() / 4;
	for (size_t i = 0; i < first; i++) {
		u32 sid;
		ASSERT_EQ(sidtab_context_to_sid(&old_table, &contexts[i], &sid), 0);
	}

	struct convert_context_args args = {&oldp.db, &newp.db};
	struct sidtab_convert_params params = {&args, &new_table};
	constexpr int threads = 3;
	std::atomic<bool> go{false}, frozen{false};
	/* The next context to add; past the end the threads only look up. */
	std::atomic<size_t> next{first};
	/* Per thread: the SID each context got (0: none yet), and faults seen. */
	std::vector<std::vector<u32>> got(threads, std::vector<u32>(contexts.size()));
	std::vector<int> faults(threads), stale(threads);
	std::vector<std::thread> workers;
	for (int w = 0; w < threads; w++) {
		workers.emplace_back([&, w] {
			while (!go)
				std::this_thread::yield();
			for (size_t round = 0; !frozen; round++) {
				size_t k = next.fetch_add(1);
				if (k < contexts.size())
					std::this_thread::sleep_for(std::chrono::microseconds(20));
				else
					k = (round * 7 + w * 131) % contexts.size();
				u32 sid = 0;
				if (sidtab_context_to_sid(&old_table, &contexts[k], &sid))
					continue;
				if (got[w][k] && got[w][k] != sid)
					faults[w]++;
				got[w][k] = sid;
				/* Lookups by SID race with the additions too. */
				struct sidtab_entry *e = sidtab_search_entry_force(&old_table, sid);
				if (!e || !context_equal(&e->context, &contexts[k]))
					faults[w]++;
			}
			/* After the freeze a new context is refused for a retry. */
			struct context fresh = ctx(2, T1);
			fresh.role = 1;
			fresh.user = 2 + w;
			u32 sid = 0;
			stale[w] = sidtab_context_to_sid(&old_table, &fresh, &sid);
		});
	}
	go = true;
	LogCapture quiet;
	ASSERT_EQ(sidtab_convert(&old_table, &params), 0);
	const u32 walked = smp_load_acquire(&old_table.count);
	while (smp_load_acquire(&old_table.count) < contexts.size())
		std::this_thread::yield();
	/* Some were added after the walk: live conversion had work. */
	EXPECT_LT(walked, contexts.size());
	unsigned long flags;
	sidtab_freeze_begin(&old_table, &flags);
	sidtab_freeze_end(&old_table, &flags);
	frozen = true;
	for (auto &t : workers)
		t.join();
	for (int w = 0; w < threads; w++) {
		EXPECT_EQ(faults[w], 0);
		EXPECT_EQ(stale[w], -ESTALE);
		for (size_t k = 0; k < contexts.size(); k++)
			if (got[w][k])
				EXPECT_TRUE(context_equal(&sidtab_search_entry_force(&old_table, got[w][k])->context,
							  &contexts[k]));
	}

	/* Every entry of the old table is in the new one under its SID, with
	 * its context converted by name. */
	EXPECT_EQ(new_table.count, old_table.count);
	for (u32 i = 0; i < old_table.count; i++) {
		u32 sid = i + 28;
		struct sidtab_entry *from = sidtab_search_entry_force(&old_table, sid);
		struct sidtab_entry *to = sidtab_search_entry_force(&new_table, sid);
		ASSERT_TRUE(from && to) << sid;
		char *old_text, *new_text;
		u32 l1, l2;
		ASSERT_EQ(context_struct_to_string(&oldp.db, &from->context, &old_text, &l1), 0);
		ASSERT_EQ(context_struct_to_string(&newp.db, &to->context, &new_text, &l2), 0);
		EXPECT_STREQ(old_text, new_text) << sid;
		/* Only gone_t's became text. */
		EXPECT_EQ(to->context.len != 0, from->context.len != 0 || from->context.type == SWAPPED) << old_text;
		struct context probe;
		ASSERT_EQ(context_cpy(&probe, &to->context), 0);
		u32 found = 0;
		EXPECT_EQ(sidtab_context_to_sid(&new_table, &probe, &found), 0);
		EXPECT_EQ(found, sid) << new_text;
		context_destroy(&probe);
		kfree(old_text);
		kfree(new_text);
	}
	EXPECT_EQ(old_table.convert, nullptr);

	for (auto &c : contexts)
		context_destroy(&c);
	sidtab_destroy(&old_table);
	sidtab_destroy(&new_table);
}

} // namespace
