// Labels and namespaces: interning, merging and subsets of profile stacks,
// their replacement when profiles change, nested namespaces and their
// removal, and labels read and printed as text.
#include <gtest/gtest.h>

#include <korvu/rcupdate.h>

#include "../../../kernel/audit_internal.h"
#include "../include/audit.h"
#include "../include/secid.h"
#include "avermor_test.h"

namespace {

// Exercises profile stacks from parsing through merging, replacement and printing, along with the
// namespaces they live in and the secids that name them. The fixture fills a fresh namespace with
// five profiles, c in complain mode, and a child namespace sub with two more, so a case can parse
// text into labels and compare pointers: interning makes equal stacks one record. Parsed labels
// carry a reference, which Held gives back. Held objects must be declared after the fixture,
// because locals are destroyed in reverse order and the labels have to go before the namespace
// does.
struct Labels : AvermorNs {
	struct aa_ns *sub = nullptr;
	Labels()
	{
		EXPECT_GT(load("profile a { /a r, } profile b { /b r, } profile c flags=(complain) { /c r, }"
			       " profile z { /z r, } profile m { ptrace read peer=a, ptrace read peer=b, }",
			       false),
			  0);
		sub = aa_prepare_ns(ns, "sub");
		EXPECT_GT(load_into(sub, "profile p { /p r, } profile q { /q r, }"), 0);
	}
	~Labels() { aa_put_ns(sub); }
	struct aa_label *parse(const char *text, bool create = true, struct aa_label *base = nullptr)
	{
		// Names without a prefix are looked up from the base, by default the unconfined label of
		// the case's namespace. The result is a reference or an error pointer.
		return aa_label_parse(base ? base : subject, text, GFP_KERNEL, create, false);
	}
	std::string print(struct aa_label *l, int flags = 0, struct aa_ns *view = nullptr)
	{
		char buf[256];
		int n = aa_label_snxprint(buf, sizeof(buf), view ? view : ns, l, flags);
		EXPECT_LT(n, int(sizeof(buf)));
		return std::string(buf);
	}
	struct aa_profile *in_sub(const char *name)
	{
		mutex_lock(&sub->lock);
		// The double underscore form expects sub's lock to be held. Callers do not put the result,
		// so it is good only as long as sub keeps the profile.
		struct aa_profile *p = __aa_lookupn_profile(sub, name, strlen(name));
		mutex_unlock(&sub->lock);
		return p;
	}
};

/* A reference that is dropped at the end of the case. */
struct Held {
	struct aa_label *l;
	explicit Held(struct aa_label *label) : l(label) {}
	~Held()
	{
		// A failed parse lands here as an error pointer and a lookup without a hit as null;
		// neither holds a reference to drop.
		if (!IS_ERR_OR_NULL(l))
			aa_put_label(l);
	}
	Held(const Held &) = delete;
};

TEST(AvermorLabel, ParseInternsStacksInEitherOrder)
{
	Labels t;
	Held ab(t.parse("a//&b")), ba(t.parse("b//&a")), aa(t.parse("a//&a"));
	ASSERT_FALSE(IS_ERR_OR_NULL(ab.l));
	EXPECT_EQ(ab.l, ba.l);
	EXPECT_EQ(ab.l->size, 2);
	// Components are kept sorted, a before b, whichever came first in the text; that is why both
	// spellings reach one record.
	EXPECT_EQ(ab.l->vec[0], t.find("a"));
	EXPECT_TRUE(ab.l->flags & FLAG_IN_TREE);
	// A duplicate is dropped, and the single profile left is represented by its own built-in label
	// instead of a new stack.
	EXPECT_EQ(aa.l, &t.find("a")->label);
	/* White space before a component, and a found stack without create. */
	Held spaced(t.parse("  b//& a", false));
	EXPECT_EQ(spaced.l, ab.l);
	/* The merge of the two profiles is the same record. */
	Held merged(aa_label_merge(&t.find("a")->label, &t.find("b")->label, GFP_KERNEL));
	EXPECT_EQ(merged.l, ab.l);
	Held found(aa_label_find_merge(&t.find("b")->label, &t.find("a")->label));
	EXPECT_EQ(found.l, ab.l);
}

TEST(AvermorLabel, ParseErrors)
{
	Labels t;
	struct Case {
		const char *text;
		// Without create, a//&c fails although both profiles exist, because that stack has not
		// been made yet.
		bool create;
		long error;
	} cases[] = {
		{"", true, -EINVAL},	       {"   ", true, -EINVAL}, {"nosuch", true, -ENOENT},
		{"a//&nosuch", true, -ENOENT}, {"a//&", true, -ENOENT}, {":nons:a", true, -ENOENT},
		{"a//&c", false, -ENOENT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		struct aa_label *l = t.parse(c.text, c.create);
		ASSERT_TRUE(IS_ERR(l));
		EXPECT_EQ(PTR_ERR(l), c.error);
	}
	/* Slashes repeated before "&" do not separate: this names one
	 * profile that does not exist. */
	struct aa_label *l = t.parse("a///&b");
	EXPECT_EQ(PTR_ERR(l), -ENOENT);
}

TEST(AvermorLabel, NamespacePrefixCarriesOver)
{
	Labels t;
	struct aa_profile *p = t.in_sub("p"), *q = t.in_sub("q");
	Held pq(t.parse(":sub:p//&q"));
	ASSERT_FALSE(IS_ERR_OR_NULL(pq.l));
	EXPECT_EQ(pq.l->vec[0], p);
	EXPECT_EQ(pq.l->vec[1], q);
	/* A namespace part alone stands for its unconfined profile. */
	Held u(t.parse(":sub:"));
	EXPECT_EQ(u.l, &t.sub->unconfined->label);
	/* z is not in sub, where the prefix carries it. */
	EXPECT_EQ(PTR_ERR(t.parse(":sub:p//&z")), -ENOENT);
	/* Outer profiles sort first whatever their names. */
	Held mixed(t.parse("z//&:sub:p"));
	ASSERT_FALSE(IS_ERR_OR_NULL(mixed.l));
	EXPECT_EQ(mixed.l->vec[0], t.find("z"));
	EXPECT_EQ(mixed.l->vec[1], p);
	EXPECT_LT(profile_cmp(t.find("z"), p), 0);
	/* The stack lives in the set of its innermost namespace. */
	EXPECT_EQ(labels_ns(mixed.l), t.sub);
}

TEST(AvermorLabel, LeadingAmpersandStacksOnTheBase)
{
	Labels t;
	struct aa_label *a = &t.find("a")->label;
	Held stacked(aa_label_parse(a, "&b", GFP_KERNEL, true, false));
	Held ab(t.parse("a//&b"));
	EXPECT_EQ(stacked.l, ab.l);
	// With the last argument true the base is stacked even though the text has no leading &.
	Held forced(aa_label_parse(a, "b", GFP_KERNEL, true, true));
	EXPECT_EQ(forced.l, ab.l);
}

TEST(AvermorLabel, PrintForms)
{
	Labels t;
	Held ab(t.parse("a//&b")), ac(t.parse("a//&c")), zp(t.parse("z//&:sub:p//&q"));
	struct aa_ns *root = root_ns;
	std::string nsname = t.ns->base.name;
	struct Case {
		struct aa_label *label;
		int flags;
		// The view decides what is visible. zp holds z, :sub:p and :sub:q: from the outer
		// namespace without LABEL_PRINT_SUBNS just z shows, from sub just p//&q. When nothing is
		// visible the text is ---, or unconfined if LABEL_PRINT_HIDE_UNCONFINED is given. The mode
		// is mixed when components differ, as enforcing a with complaining c.
		struct aa_ns *view;
		std::string text;
	} cases[] = {
		{ab.l, 0, t.ns, "a//&b"},
		{ab.l, LABEL_PRINT_MODE, t.ns, "a//&b (enforce)"},
		{ac.l, LABEL_PRINT_MODE, t.ns, "a//&c (mixed)"},
		{&t.find("c")->label, LABEL_PRINT_MODE, t.ns, "c (complain)"},
		{ab.l, LABEL_PRINT_SUBNS, root, ":" + nsname + ":a//&b"},
		{ab.l, 0, root, "---"},
		{ab.l, LABEL_PRINT_HIDE_UNCONFINED, root, "unconfined"},
		{zp.l, LABEL_PRINT_SUBNS, t.ns, "z//&:sub:p//&q"},
		{zp.l, 0, t.ns, "z"},
		{zp.l, 0, t.sub, "p//&q"},
		{&t.ns->unconfined->label, LABEL_PRINT_MODE, t.ns, "unconfined"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(t.print(c.label, c.flags, c.view), c.text);
	}
	// With flags 0 only z counts from here, so its mode is the answer; from the root no component
	// of ab is visible and the mode is a dash.
	EXPECT_STREQ(label_modename(t.ns, zp.l, 0), "enforce");
	EXPECT_STREQ(label_modename(root, ab.l, 0), "-");
	/* What is printed from the label's view parses back to it. */
	for (struct aa_label *l : {ab.l, ac.l, zp.l}) {
		// Outer components are printed first, so in z//&:sub:p//&q the prefix comes after z and,
		// when read back, carries over to q alone.
		Held back(t.parse(t.print(l, LABEL_PRINT_SUBNS).c_str()));
		EXPECT_EQ(back.l, l) << t.print(l, LABEL_PRINT_SUBNS);
	}
	/* A short buffer is filled and ended; the full length is returned. */
	char small[4];
	// a//&b needs 5 characters; a 4-byte buffer keeps 3 of them and the terminating NUL.
	EXPECT_EQ(aa_label_snxprint(small, sizeof(small), t.ns, ab.l, 0), 5);
	EXPECT_STREQ(small, "a//");
	// A null buffer of size 0 just measures: 5 characters for a//&b and 10 for " (enforce)" make
	// 15.
	EXPECT_EQ(aa_label_snxprint(nullptr, 0, t.ns, ab.l, LABEL_PRINT_MODE), 15);
	char *text;
	ASSERT_EQ(aa_label_asxprint(&text, t.ns, ac.l, LABEL_PRINT_MODE, GFP_KERNEL), 13);
	EXPECT_STREQ(text, "a//&c (mixed)");
	kfree(text);
	/* A stack gets its name once, printed from its own namespace. */
	EXPECT_TRUE(aa_update_label_name(t.ns, ab.l, GFP_KERNEL));
	EXPECT_STREQ(ab.l->hname, "a//&b");
	EXPECT_FALSE(aa_update_label_name(t.ns, ab.l, GFP_KERNEL));
}

TEST(AvermorLabel, ControlCharactersAreAuditedInHex)
{
	Labels t;
	ASSERT_GT(t.load("profile \"/odd\tname\" { /o r, }", false), 0);
	// The tab sits inside a component and does not end it, unlike white space before one, which is
	// skipped. The odd name sorts before a, because '/' is 0x2F and 'a' is 0x61.
	Held odd(t.parse("a//&/odd\tname"));
	ASSERT_FALSE(IS_ERR_OR_NULL(odd.l));
	AuditRecords audit;
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, 0, "test");
	ad.subj_label = odd.l;
	aa_audit_msg(AUDIT_AVERMOR_STATUS, &ad, nullptr);
	std::string rec = audit.text();
	/* "/odd\tname//&a" in hexadecimal. */
	EXPECT_NE(rec.find("label=2F6F6464096E616D652F2F2661"), std::string::npos) << rec;
	Held ab(t.parse("a//&b"));
	ad.subj_label = ab.l;
	aa_audit_msg(AUDIT_AVERMOR_STATUS, &ad, nullptr);
	rec = audit.text();
	EXPECT_NE(rec.find("label=\"a//&b\""), std::string::npos) << rec;
}

TEST(AvermorLabel, MergeAndSubsets)
{
	Labels t;
	struct aa_label *a = &t.find("a")->label;
	Held ab(t.parse("a//&b")), abc(t.parse("a//&b//&c"));
	/* With itself: its newest version; with a contained label: the
	 * larger label itself. */
	Held self(aa_label_merge(ab.l, ab.l, GFP_KERNEL));
	EXPECT_EQ(self.l, ab.l);
	Held bigger(aa_label_merge(abc.l, a, GFP_KERNEL));
	EXPECT_EQ(bigger.l, abc.l);
	Held bigger2(aa_label_merge(ab.l, abc.l, GFP_KERNEL));
	EXPECT_EQ(bigger2.l, abc.l);
	/* Overlapping stacks merge to their sorted union. */
	Held bc(t.parse("b//&c")), z(t.parse("z"));
	Held union_(aa_label_merge(bc.l, ab.l, GFP_KERNEL));
	EXPECT_EQ(union_.l, abc.l);
	EXPECT_EQ(aa_label_find_merge(z.l, abc.l), nullptr);

	EXPECT_TRUE(aa_label_is_subset(abc.l, ab.l));
	EXPECT_FALSE(aa_label_is_subset(ab.l, abc.l));
	EXPECT_TRUE(aa_label_is_subset(ab.l, ab.l));
	Held au(t.parse("a//&unconfined"));
	ASSERT_FALSE(IS_ERR_OR_NULL(au.l));
	EXPECT_FALSE(aa_label_is_subset(a, au.l));
	// Unconfined components of the second label are passed over, so just a has to be found; in the
	// next check b is confined and missing from a.
	EXPECT_TRUE(aa_label_is_unconfined_subset(a, au.l));
	EXPECT_FALSE(aa_label_is_unconfined_subset(a, ab.l));
	EXPECT_EQ(aa_label_next_confined(au.l, 0), 0);
	// au is sorted as a, unconfined. Searching from index 1 passes over unconfined and ends at 2,
	// the size of the stack, which means none is left.
	EXPECT_EQ(aa_label_next_confined(au.l, 1), 2);
	EXPECT_FALSE(unconfined(au.l));
	Held uu(t.parse("unconfined//&:sub:"));
	EXPECT_TRUE(unconfined(uu.l));
}

TEST(AvermorLabel, UniqueSortsAndDropsDuplicates)
{
	Labels t;
	const char *names[] = {"z", "a", "m", "b", "a", "c", "z", "m", "b", "a", "c", "z"};
	for (int n : {5, 12}) {
		SCOPED_TRACE(n);
		struct aa_profile *vec[13];
		for (int i = 0; i < n; i++)
			vec[i] = aa_get_profile(t.find(names[i]));
		// The return value is the number of duplicates: for n = 5, z a m b a loses one a and keeps
		// 4; for n = 12 seven go and 5 stay.
		int kept = n - aa_vec_unique(vec, n, VEC_TERMINATE);
		std::string order;
		for (int i = 0; i < kept; i++)
			order += vec[i]->base.name;
		EXPECT_EQ(order, n == 5 ? "abmz" : "abcmz");
		EXPECT_EQ(vec[kept], nullptr);
		// Each entry was given a reference above. This loop puts those of the kept entries; the
		// duplicates' are left to aa_vec_unique.
		for (int i = 0; i < kept; i++)
			aa_put_profile(vec[i]);
	}
}

TEST(AvermorLabel, ReplacedProfilesMoveStacks)
{
	Labels t;
	// The extra reference keeps the old profile's memory in use across the replacement, so the new
	// one cannot get the same address and the pointer comparison below means something.
	struct aa_profile *a_old = aa_get_profile(t.find("a"));
	Held ab(t.parse("a//&b"));
	ASSERT_GT(t.load("profile a { /a rw, }", true), 0);
	struct aa_profile *a_new = t.find("a");
	ASSERT_NE(a_new, a_old);
	/* The old stack is stale and leads to one holding the new profile;
	 * the set holds only the new one. */
	EXPECT_TRUE(label_is_stale(ab.l));
	Held newest(aa_get_newest_label(ab.l));
	ASSERT_NE(newest.l, nullptr);
	EXPECT_EQ(newest.l->vec[0], a_new);
	EXPECT_TRUE(newest.l->flags & FLAG_IN_TREE);
	Held parsed(t.parse("a//&b"));
	EXPECT_EQ(parsed.l, newest.l);
	/* Merging the replaced profile with its successor is the successor. */
	Held one(aa_label_merge(&a_old->label, &a_new->label, GFP_KERNEL));
	EXPECT_EQ(one.l, &a_new->label);
	/* A removed profile's place in a stack becomes its namespace's
	 * unconfined profile. */
	char name[] = "b";
	EXPECT_EQ(aa_remove_profiles(t.ns, t.subject, name, 1), 1);
	Held after(aa_get_newest_label(parsed.l));
	ASSERT_NE(after.l, nullptr);
	EXPECT_EQ(after.l->size, 2);
	EXPECT_EQ(after.l->vec[0], a_new);
	// The stack keeps its size of 2 because b's place is filled, not cut out; unconfined sorts
	// after a and so comes second.
	EXPECT_EQ(after.l->vec[1], t.ns->unconfined);
	aa_put_profile(a_old);
}

TEST(AvermorLabel, InsertReplacesStaleKeepsLive)
{
	Labels t;
	Held ab(t.parse("a//&b"));
	struct aa_profile *vec[] = {t.find("a"), t.find("b")};
	/* An equal label of its own is refused while the live one stands. */
	struct aa_label *copy = aa_label_alloc(2, nullptr, GFP_KERNEL);
	ASSERT_NE(copy, nullptr);
	copy->vec[0] = aa_get_profile(vec[0]);
	copy->vec[1] = aa_get_profile(vec[1]);
	// The insert hands back the live record with a reference and leaves copy out of the set, still
	// owned by the test.
	Held got(aa_label_insert(&t.ns->labels, copy));
	EXPECT_EQ(got.l, ab.l);
	/* Once the live one is stale, the copy takes its place and its
	 * holders are led to it. */
	{
		unsigned long flags;
		write_lock_irqsave(&t.ns->labels.lock, flags);
		ab.l->flags |= FLAG_STALE;
		write_unlock_irqrestore(&t.ns->labels.lock, flags);
	}
	Held now(aa_label_insert(&t.ns->labels, copy));
	EXPECT_EQ(now.l, copy);
	EXPECT_TRUE(copy->flags & FLAG_IN_TREE);
	EXPECT_FALSE(ab.l->flags & FLAG_IN_TREE);
	// Sharing the proxy is what leads holders of ab to copy, as aa_get_newest_label shows next.
	EXPECT_EQ(copy->proxy, ab.l->proxy);
	Held newest(aa_get_newest_label(ab.l));
	EXPECT_EQ(newest.l, copy);
	aa_put_label(copy);
}

TEST(AvermorLabel, PeerStacksMatchByComponents)
{
	Labels t;
	struct aa_profile *m = t.find("m");
	struct aa_ruleset *rules = aa_first_ruleset(m);
	struct Case {
		const char *peer;
		// A stack is allowed only if every component is: m has rules for a and b, so a//&b passes,
		// while c in a//&c takes the read bit 0x4 away.
		uint32_t allow;
	} cases[] = {{"a", 0x4}, {"a//&b", 0x4}, {"a//&c", 0}, {"c", 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.peer);
		Held peer(t.parse(c.peer));
		ASSERT_FALSE(IS_ERR_OR_NULL(peer.l));
		struct aa_perms perms;
		aa_profile_match_label(m, rules, peer.l, AA_CLASS_PTRACE, 0x4, &perms);
		EXPECT_EQ(perms.allow & 0x4, c.allow);
	}
}

TEST(AvermorNamespace, NestingCreationAndNames)
{
	AvermorNs t;
	/* Level 32 may still have children, level 33 may not. */
	struct aa_ns *ns = aa_get_ns(t.ns);
	while (ns->level < 33) {
		struct aa_ns *child = aa_prepare_ns(ns, "n");
		ASSERT_FALSE(IS_ERR_OR_NULL(child)) << ns->level;
		// The parent's reference can go once the child exists, so the loop holds one at a time;
		// the aa_get_ns above gives it the first to drop.
		aa_put_ns(ns);
		ns = child;
	}
	EXPECT_EQ(PTR_ERR(aa_prepare_ns(ns, "n")), -ENOSPC);
	aa_put_ns(ns);

	struct aa_ns *a = aa_prepare_ns(t.ns, "a");
	struct aa_ns *b = aa_prepare_ns(a, "b");
	unsigned before = kref_read(&a->unconfined->label.count.count);
	mutex_lock(&t.ns->lock);
	// This form needs the parent's lock and refuses a name in use, whereas aa_prepare_ns below
	// returns the existing namespace with a reference.
	EXPECT_EQ(PTR_ERR(__aa_find_or_create_ns(t.ns, "a", nullptr)), -EEXIST);
	mutex_unlock(&t.ns->lock);
	EXPECT_EQ(kref_read(&a->unconfined->label.count.count), before);
	struct aa_ns *again = aa_prepare_ns(t.ns, "a");
	EXPECT_EQ(again, a);
	aa_put_ns(again);

	struct aa_ns *l = aa_lookupn_ns(t.ns, "a//b", 4);
	EXPECT_EQ(l, b);
	aa_put_ns(l);
	EXPECT_EQ(aa_lookupn_ns(t.ns, "a//", 3), nullptr);
	EXPECT_EQ(aa_lookupn_ns(t.ns, "a//x", 4), nullptr);

	EXPECT_STREQ(aa_ns_name(t.ns, b, true), "a//b");
	// b lies below t.ns, so it has a name from there only with the last argument true; a namespace
	// seen from itself has the empty name.
	EXPECT_STREQ(aa_ns_name(t.ns, b, false), "---");
	EXPECT_STREQ(aa_ns_name(b, b, false), "");
	EXPECT_TRUE(aa_ns_visible(t.ns, b, true));
	EXPECT_FALSE(aa_ns_visible(b, t.ns, true));
	aa_put_ns(b);
	aa_put_ns(a);
}

TEST(AvermorNamespace, RemovalTakesContentsAndLeavesTasksToTheParent)
{
	AvermorNs t;
	struct aa_ns *x = aa_prepare_ns(t.ns, "x");
	struct aa_ns *inner = aa_prepare_ns(x, "inner");
	ASSERT_GT(t.load_into(x, "profile p { /p r, profile k { /k r, } }"), 0);
	mutex_lock(&x->lock);
	// The reference is taken under the lock, while the profile is sure to be on the list, and
	// keeps the label readable after the namespace is gone.
	struct aa_label *p = aa_get_label(&__aa_lookupn_profile(x, "p", 1)->label);
	mutex_unlock(&x->lock);
	struct aa_label *task = aa_get_label(&x->unconfined->label);
	aa_put_ns(inner);
	aa_put_ns(x);

	char name[] = ":x:";
	AuditRecords audit;
	// A namespace part without a profile removes the namespace itself with everything in it; 3 is
	// the length of the text.
	EXPECT_EQ(aa_remove_profiles(t.ns, t.subject, name, 3), 3);
	EXPECT_EQ(aa_lookupn_ns(t.ns, "x", 1), nullptr);
	struct aa_label *newest = aa_get_newest_label(task);
	EXPECT_EQ(newest, &t.ns->unconfined->label);
	aa_put_label(newest);
	newest = aa_get_newest_label(p);
	EXPECT_EQ(newest, &t.ns->unconfined->label);
	aa_put_label(newest);
	EXPECT_TRUE(label_is_stale(p));
	aa_put_label(p);
	aa_put_label(task);
	char again[] = ":x:";
	long revision = t.ns->revision;
	EXPECT_EQ(aa_remove_profiles(t.ns, t.subject, again, 3), -ENOENT);
	EXPECT_EQ(t.ns->revision, revision);
	EXPECT_NE(audit.text().find("info=\"namespace does not exist\""), std::string::npos);
	/* A change of policy moves the revision. */
	ASSERT_GT(t.load("profile r { /r r, }", false), 0);
	EXPECT_EQ(t.ns->revision, revision + 1);
	// Waits for RCU callbacks still pending, so that deferred frees finish within this case.
	rcu_barrier();
}

TEST(AvermorNamespace, FullyQualifiedLookups)
{
	Labels t;
	struct Case {
		const char *name;
		// A null entry expects no hit: :sub:a fails because a prefixed name is looked for in that
		// namespace alone, and a lives in the one above.
		struct aa_profile *want;
	} cases[] = {
		{":sub:p", t.in_sub("p")},   {":sub://q", t.in_sub("q")}, {":sub:", t.sub->unconfined},
		{"a", t.find("a")},	     {":nosuch:p", nullptr},	 {":sub:a", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct aa_profile *p = aa_fqlookupn_profile(t.subject, c.name, strlen(c.name));
		EXPECT_EQ(p, c.want);
		aa_put_profile(p);
	}
}

TEST(AvermorProfile, LearningProfiles)
{
	AvermorNs t;
	ASSERT_GT(t.load("profile l { /l r, }", false), 0);
	struct aa_profile *l = t.find("l");
	struct aa_profile *one = aa_new_learning_profile(l, false, nullptr, GFP_KERNEL);
	// The second argument makes the child a hat. Without a base name children are numbered, and
	// the count runs on across both kinds: null-1, then null-2.
	struct aa_profile *two = aa_new_learning_profile(l, true, nullptr, GFP_KERNEL);
	ASSERT_NE(one, nullptr);
	ASSERT_NE(two, nullptr);
	EXPECT_STREQ(one->base.hname, "l//null-1");
	EXPECT_STREQ(two->base.name, "null-2");
	EXPECT_EQ(one->mode, AVERMOR_COMPLAIN);
	EXPECT_TRUE(one->label.flags & FLAG_NULL);
	EXPECT_FALSE(one->label.flags & FLAG_HAT);
	EXPECT_TRUE(two->label.flags & FLAG_HAT);
	EXPECT_EQ(one->parent, l);
	/* A base name gives one child, however often it is asked for. */
	struct aa_profile *named = aa_new_learning_profile(l, false, "/bin/x", GFP_KERNEL);
	struct aa_profile *same = aa_new_learning_profile(l, false, "/bin/x", GFP_KERNEL);
	EXPECT_EQ(named, same);
	EXPECT_STREQ(named->base.hname, "l//null-/bin/x");
	EXPECT_EQ(t.find("l//null-/bin/x"), named);
	// named and same are one profile but two references, as each call returned its own, so it is
	// put twice.
	for (struct aa_profile *p : {one, two, named, same})
		aa_put_profile(p);
	/* Removing the parent takes the learned children with it. */
	struct aa_label *held = aa_get_label(&named->label);
	char name[] = "l";
	EXPECT_EQ(aa_remove_profiles(t.ns, t.subject, name, 1), 1);
	EXPECT_TRUE(label_is_stale(held));
	EXPECT_FALSE(held->flags & FLAG_IN_TREE);
	aa_put_label(held);
}

TEST(AvermorSecid, LabelsAreNamedByNumber)
{
	Labels t;
	EXPECT_EQ(aa_secid_to_label(0), nullptr);
	EXPECT_EQ(aa_secid_to_label(1), nullptr);
	struct aa_label *a = &t.find("a")->label;
	Held ab(t.parse("a//&b"));
	EXPECT_GE(a->secid, 2u);
	EXPECT_GE(ab.l->secid, 2u);
	EXPECT_NE(a->secid, ab.l->secid);
	EXPECT_EQ(aa_secid_to_label(ab.l->secid), ab.l);

	std::string text = ":" + std::string(t.ns->base.name) + ":a//&b";
	char *ctx;
	u32 len;
	// The text comes with a length and is freed by avermor_release_secctx; with a null pointer, as
	// further down, just the length is reported.
	ASSERT_EQ(avermor_secid_to_secctx(ab.l->secid, &ctx, &len), 0);
	EXPECT_EQ(std::string(ctx, len), text);
	avermor_release_secctx(ctx, len);
	ASSERT_EQ(avermor_secid_to_secctx(ab.l->secid, nullptr, &len), 0);
	EXPECT_EQ(len, text.size());
	u32 secid = 0;
	EXPECT_EQ(avermor_secctx_to_secid(text.c_str(), u32(text.size()), &secid), 0);
	EXPECT_EQ(secid, ab.l->secid);
	/* Security-context text never creates a stack. */
	std::string unused = ":" + std::string(t.ns->base.name) + ":b//&z";
	// Must run before bz is parsed, since that creates the very stack expected to be missing here.
	EXPECT_EQ(avermor_secctx_to_secid(unused.c_str(), u32(unused.size()), &secid), -ENOENT);

	/* A destroyed label's secid has no text. */
	struct aa_label *bz = t.parse("b//&z");
	u32 gone = bz->secid;
	char name[] = "z";
	EXPECT_EQ(aa_remove_profiles(t.ns, t.subject, name, 1), 1);
	aa_put_label(bz);
	// The secid is checked only after pending RCU callbacks have run, since the label's
	// destruction may be deferred to one.
	rcu_barrier();
	EXPECT_EQ(aa_secid_to_label(gone), nullptr);
	EXPECT_EQ(avermor_secid_to_secctx(gone, &ctx, &len), -EINVAL);
}

TEST(AvermorSecid, AuditRulesMatchLabelsHoldingTheirProfiles)
{
	Labels t;
	std::string a = ":" + std::string(t.ns->base.name) + ":a";
	void *eq = nullptr, *ne = nullptr, *bad = nullptr;
	ASSERT_EQ(aa_audit_rule_init(AUDIT_SUBJ_ROLE, Audit_equal, a.data(), &eq, GFP_KERNEL), 0);
	ASSERT_EQ(aa_audit_rule_init(AUDIT_SUBJ_ROLE, Audit_not_equal, a.data(), &ne, GFP_KERNEL), 0);
	EXPECT_EQ(aa_audit_rule_init(AUDIT_SUBJ_USER, Audit_equal, a.data(), &bad, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(aa_audit_rule_init(AUDIT_SUBJ_ROLE, Audit_lt, a.data(), &bad, GFP_KERNEL), -EINVAL);
	char unknown[] = "nosuch";
	EXPECT_EQ(aa_audit_rule_init(AUDIT_SUBJ_ROLE, Audit_equal, unknown, &bad, GFP_KERNEL), -ENOENT);
	EXPECT_EQ(bad, nullptr);

	Held ab(t.parse("a//&b")), c(t.parse("c"));
	struct Case {
		struct aa_label *label;
		// A rule matches a label that holds its profile, so the rule for a also fits a//&b;
		// not-equal gives the opposite answer.
		int eq, ne;
	} cases[] = {{ab.l, 1, 0}, {&t.find("a")->label, 1, 0}, {c.l, 0, 1}};
	for (const Case &k : cases) {
		SCOPED_TRACE(t.print(k.label));
		EXPECT_EQ(aa_audit_rule_match(k.label->secid, AUDIT_SUBJ_ROLE, Audit_equal, eq), k.eq);
		EXPECT_EQ(aa_audit_rule_match(k.label->secid, AUDIT_SUBJ_ROLE, Audit_not_equal, ne), k.ne);
		EXPECT_EQ(aa_audit_rule_match(k.label->secid, AUDIT_SUBJ_USER, Audit_equal, eq), 0);
	}
	EXPECT_EQ(aa_audit_rule_match(1, AUDIT_SUBJ_ROLE, Audit_equal, eq), -ENOENT);

	struct audit_field fields[2] = {};
	fields[0].type = AUDIT_SUBJ_USER;
	struct audit_krule rule = {};
	rule.fields = fields;
	rule.field_count = 1;
	EXPECT_EQ(aa_audit_rule_known(&rule), 0);
	fields[1].type = AUDIT_SUBJ_ROLE;
	rule.field_count = 2;
	EXPECT_EQ(aa_audit_rule_known(&rule), 1);
	aa_audit_rule_free(eq);
	aa_audit_rule_free(ne);
	aa_audit_rule_free(nullptr);
}

TEST(AvermorLabel, PermissionTextAndPeerChecks)
{
	Labels t;
	struct Case {
		u32 request;
		// Permissions with a letter come first and joined, in the letter table's order, w before
		// r; those with a name follow after a space.
		const char *text;
	} cases[] = {
		{AA_MAY_READ | AA_MAY_WRITE, "requested_mask=\"wr\""},
		{AA_MAY_READ | AA_MAY_CHANGE_PROFILE, "requested_mask=\"r change_profile\""},
		{AA_MAY_CHANGEHAT, "requested_mask=\"change_hat\""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		AuditRecords audit;
		DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, 0, "test");
		ad.request = c.request;
		ad.subj_label = &t.find("m")->label;
		ad.peer = &t.find("a")->label;
		aa_audit_msg(AUDIT_AVERMOR_STATUS, &ad, aa_audit_perms_cb);
		std::string rec = audit.text();
		EXPECT_NE(rec.find(std::string(" ") + c.text + " peer=\"a\""), std::string::npos) << rec;
	}
	char small[3];
	// Three bytes hold x, w and the NUL; r no longer fits.
	aa_perm_mask_to_str(small, sizeof(small), aa_file_perm_chrs, AA_MAY_EXEC | AA_MAY_WRITE | AA_MAY_READ);
	EXPECT_STREQ(small, "xw");

	/* m may read-trace a and b only. */
	struct aa_profile *m = t.find("m");
	u32 deny = 0;
	AuditRecords audit;
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, AA_CLASS_PTRACE, "ptrace");
	EXPECT_EQ(aa_profile_label_perm(m, t.find("a"), 0x4, AA_CLASS_PTRACE, &deny, &ad), 0);
	EXPECT_EQ(aa_profile_label_perm(m, t.find("c"), 0x4, AA_CLASS_PTRACE, &deny, &ad), -EACCES);
	std::string rec = audit.text();
	EXPECT_NE(rec.find("requested_mask=\"r\" denied_mask=\"r\" peer=\"c\""), std::string::npos) << rec;

	/* A profile without namespace rules lets user namespaces be made. */
	DEFINE_AUDIT_DATA(nsad, HVK_AUDIT_DATA_NONE, 21, "userns_create");
	EXPECT_EQ(aa_profile_ns_perm(m, &nsad, 0x8), 0);
	// The call above was allowed and left no denial, so one is set by hand to drive audit_ns_cb.
	// The request is not set here; it has to come from that call, which therefore goes first.
	nsad.denied = 0x8;
	aa_audit_msg(AUDIT_AVERMOR_DENIED, &nsad, audit_ns_cb);
	rec = audit.text();
	EXPECT_NE(rec.find(" requested=\"userns_create\" denied=\"userns_create\""), std::string::npos) << rec;
}

} // namespace
