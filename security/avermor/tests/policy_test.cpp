// Profile sets installed, replaced and removed through the transaction the
// load files use, and the class rules of the policy database (signals,
// tracing) as the mediation reads them.
#include <gtest/gtest.h>

#include "../../../kernel/tests/cred_fixture.h"
#include <korvu/rcupdate.h>
#include <korvu/workqueue.h>

#include "avermor_test.h"
#include "pp_policy.h"

namespace {

using Ns = AvermorNs;

TEST(AvermorPolicy, LoadRefusesInstalledReplaceAccepts)
{
	Ns t;
	auto one = avermor_test_compile("profile a { /a r, } profile b { /b r, }");
	EXPECT_EQ(t.load("profile a { /a r, } profile b { /b r, }", false), ssize_t(one.size()));
	std::string rec;
	EXPECT_EQ(t.load("profile c { /c r, } profile a { /a rw, }", false, &rec), -EEXIST);
	EXPECT_EQ(t.find("c"), nullptr);
	EXPECT_NE(rec.find("info=\"profile can not be replaced\" error=-17"), std::string::npos) << rec;
	EXPECT_NE(rec.find("name=\"c\""), std::string::npos) << rec;
	struct aa_profile *old = t.find("a");
	struct aa_label *held = aa_get_label(&old->label);
	EXPECT_GT(t.load("profile c { /c r, } profile a { /a rw, }", true), 0);
	EXPECT_NE(t.find("c"), nullptr);
	struct aa_profile *now = t.find("a");
	EXPECT_NE(now, old);
	/* A holder of the replaced profile finds its successor. */
	EXPECT_TRUE(held->flags & FLAG_STALE);
	struct aa_label *newest = aa_get_newest_label(held);
	EXPECT_EQ(newest, &now->label);
	aa_put_label(newest);
	aa_put_label(held);
}

TEST(AvermorPolicy, FailedSetNamesEveryEntry)
{
	Ns t;
	ASSERT_GT(t.load("profile b { /b r, }", false), 0);
	std::string rec;
	EXPECT_EQ(t.load("profile a { /a r, } profile b { /b r, } profile c { /c r, }", false, &rec), -EEXIST);
	EXPECT_NE(rec.find("info=\"valid profile in failed atomic policy load\" error=-17 profile=\"unconfined\" name=\"a\""),
		  std::string::npos)
		<< rec;
	EXPECT_NE(rec.find("info=\"unchecked profile in failed atomic policy load\" error=-17 profile=\"unconfined\" name=\"c\""),
		  std::string::npos)
		<< rec;
	EXPECT_EQ(t.find("a"), nullptr);
	EXPECT_EQ(t.find("c"), nullptr);
}

TEST(AvermorPolicy, ChildrenAndParents)
{
	Ns t;
	/* A child before its parent hangs from a null profile outside the
	 * tree; in one set, the new parent is the parent. */
	ASSERT_GT(t.load("profile x { ^h { /h r, } }", false), 0);
	struct aa_profile *x = t.find("x"), *h = t.find("x//h");
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->parent, x);
	ASSERT_GT(t.load("profile p { profile q { /q r, } }", false), 0);
	/* Replacing the parent alone keeps the child it does not redefine. */
	ASSERT_GT(t.load("profile x { /x r, }", true), 0);
	struct aa_profile *x2 = t.find("x");
	EXPECT_NE(x2, x);
	EXPECT_EQ(t.find("x//h"), h);
	EXPECT_EQ(h->parent, x2);
	EXPECT_EQ(t.find("x//"), nullptr);
	EXPECT_EQ(t.find("x//nope"), nullptr);
	/* Removal takes the subtree and leaves holders unconfined. */
	struct aa_label *held = aa_get_label(&h->label);
	char name[] = "x";
	EXPECT_EQ(aa_remove_profiles(t.ns, t.subject, name, 1), 1);
	EXPECT_EQ(t.find("x"), nullptr);
	EXPECT_EQ(t.find("x//h"), nullptr);
	struct aa_label *newest = aa_get_newest_label(held);
	EXPECT_TRUE(unconfined(newest));
	aa_put_label(newest);
	aa_put_label(held);
	char unknown[] = "nope";
	EXPECT_EQ(aa_remove_profiles(t.ns, t.subject, unknown, 4), -ENOENT);
	/* The names unconfined, unc and the empty one find the namespace's
	 * unconfined profile; unconfinedx does not. */
	for (const char *n : {"unconfined", "unc", ""}) {
		struct aa_profile *u = aa_lookup_profile(t.ns, n);
		EXPECT_EQ(u, t.ns->unconfined) << n;
		aa_put_profile(u);
	}
	EXPECT_EQ(aa_lookup_profile(t.ns, "unconfinedx"), nullptr);
}

TEST(AvermorPolicy, SignalAndPtraceRules)
{
	Ns t;
	ASSERT_GT(t.load("profile s { signal send set=(term,rtmin+3) peer=/confined/*, ptrace read peer=s, }", false), 0);
	struct aa_profile *s = t.find("s");
	ASSERT_NE(s, nullptr);
	struct aa_ruleset *rules = aa_first_ruleset(s);
	struct aa_policydb *pdb = rules->policy;
	ASSERT_NE(pdb->start[AA_CLASS_SIGNAL], 0u);
	struct Case {
		int sig;
		const char *peer;
		uint32_t allow;
	} cases[] = {
		{15, "/confined/sh", 0x2}, {15, "unconfined", 0}, {9, "/confined/sh", 0}, {35, "/confined/x", 0x2},
		{34, "/confined/x", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.sig) + " " + c.peer);
		aa_state_t st = aa_dfa_next(pdb->dfa, pdb->start[AA_CLASS_SIGNAL], char(map_signal_num(c.sig)));
		st = aa_dfa_match(pdb->dfa, st, c.peer);
		EXPECT_EQ(aa_lookup_perms(pdb, st)->allow, c.allow);
	}
	EXPECT_EQ(map_signal_num(0), 35);
	EXPECT_EQ(map_signal_num(65), 0);
	struct aa_perms perms;
	aa_profile_match_label(s, rules, &s->label, AA_CLASS_PTRACE, 0x4, &perms);
	EXPECT_EQ(perms.allow, 0x4u);
	aa_profile_match_label(s, rules, &t.ns->unconfined->label, AA_CLASS_PTRACE, 0x4, &perms);
	EXPECT_EQ(perms.allow, 0u);
}

TEST(AvermorPolicy, ManagementChecks)
{
	Ns t;
	static bool identities = [] {
		cred_fixture::start_identity_records();
		return true;
	}();
	(void)identities;
	/* The test runs as the boot task with its boot credentials. */
	const struct cred *saved = current->cred, *saved_real = current->real_cred;
	current->cred = current->real_cred = get_cred(&init_cred);
	struct aa_label *root = &root_ns->unconfined->label;
	const struct cred *self = current_cred();
	struct Case {
		const char *what;
		bool locked;
		unsigned euid;
		bool opener_without_caps;
		struct aa_label *label;
		const char *info;
	} cases[] = {
		{"root, opener is the writer", false, 0, false, root, nullptr},
		{"locked before anything", true, 1000, true, root, "policy_locked"},
		{"not user 0", false, 1000, false, root, "not policy admin"},
		{"writer holds more capabilities", false, 0, true, root, "not privileged for target profile"},
		/* The opener's label (the root's unconfined) is not in the
		 * writer's. */
		{"writer lacks the opener's profile", false, 0, false, t.subject, "not privileged for target profile"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct cred *caller = prepare_creds();
		caller->euid = KUIDT_INIT(c.euid);
		caller->egid = KGIDT_INIT(c.euid);
		struct cred *opener = prepare_creds();
		if (c.opener_without_caps)
			opener->cap_effective = CAP_EMPTY_SET;
		const struct cred *old = override_creds(caller);
		aa_g_lock_policy = c.locked;
		AuditRecords audit;
		/* The writer's own credentials as opener skip the comparison. */
		const struct cred *ocred = c.info || c.euid ? opener : current_cred();
		int r = aa_may_manage_policy(current_cred(), c.label, nullptr, ocred, AA_MAY_REPLACE_POLICY);
		aa_g_lock_policy = false;
		revert_creds(old);
		std::string rec = audit.text();
		if (c.info) {
			EXPECT_EQ(r, -EACCES);
			EXPECT_NE(rec.find(std::string("operation=\"profile_replace\" info=\"") + c.info + "\" error=-13"),
				  std::string::npos)
				<< rec;
		} else {
			EXPECT_EQ(r, 0);
			EXPECT_EQ(rec, "");
		}
		put_cred(opener);
		put_cred(caller);
	}
	EXPECT_EQ(current_cred(), self);
	EXPECT_TRUE(aa_current_policy_view_capable(nullptr));
	EXPECT_TRUE(aa_current_policy_admin_capable(root_ns));
	/* A namespace outside the label's is not in view. */
	EXPECT_FALSE(aa_policy_view_capable(current_cred(), t.subject, root_ns));
	EXPECT_TRUE(aa_policy_view_capable(current_cred(), root, t.ns));
	put_cred(&init_cred);
	current->cred = saved;
	current->real_cred = saved_real;
}

TEST(AvermorPolicy, RawDataLeavesItsNamespaceWhenUnused)
{
	Ns t;
	auto bytes = avermor_test_compile("profile r { /r r, }");
	struct aa_loaddata *d = avermor_test_loaddata(bytes);
	ASSERT_GT(aa_replace_profiles(t.ns, t.subject, AA_MAY_LOAD_POLICY, d), 0);
	struct aa_profile *r = t.find("r");
	EXPECT_EQ(r->rawdata, d);
	EXPECT_EQ(d->revision, t.ns->revision);
	/* Listed as the file system would list it; the writer's use ends,
	 * the profile's stays. */
	d->ns = t.ns;
	mutex_lock(&t.ns->lock);
	list_add(&d->list, &t.ns->rawdata_list);
	mutex_unlock(&t.ns->lock);
	kref_get(&d->count.count);
	aa_put_profile_loaddata(d);
	flush_work(&d->work);
	EXPECT_FALSE(list_empty(&t.ns->rawdata_list));
	/* The last profile gone, a worker unlists the record and drops its
	 * memory reference. */
	char name[] = "r";
	EXPECT_EQ(aa_remove_profiles(t.ns, t.subject, name, 1), 1);
	rcu_barrier();
	flush_work(&d->work);
	EXPECT_TRUE(list_empty(&t.ns->rawdata_list));
	EXPECT_EQ(kref_read(&d->count.count), 1u);
	kref_put(&d->count.count, aa_loaddata_kref);
}

} // namespace
