// Secmark rules as the receive, connection-request and post-routing checks
// apply them, and the link and pivot_root pairs pp-policy writes into the
// automata.
#include <gtest/gtest.h>

#include <cstdlib>

#include <korvu/sock.h>
#include <korvu/socket.h>

#include "../include/label.h"
#include "../include/net.h"
#include "../include/file.h"
#include "avermor_test.h"

namespace {

struct Sock {
	struct sock *sk = static_cast<struct sock *>(calloc(1, sizeof(struct sock)));
	Sock()
	{
		sk->sk_family = AF_INET;
		sk->sk_type = SOCK_STREAM;
		sk->sk_protocol = 6;
	}
	~Sock() { free(sk); }
};

/* Each profile's matching rules add up: an allow rule grants, a deny rule
 * takes away, and a mark no rule names is refused. */
TEST(AvermorNet, SecmarkRules)
{
	AvermorNs t;
	ASSERT_GT(t.load("profile one { secmark unconfined, }\n"
			 "profile any { secmark *, }\n"
			 "profile both { secmark *, deny secmark unconfined, }\n"
			 "profile none { /x r, }\n"
			 "profile lost { secmark /no/such/profile, }\n"
			 "profile quiet flags=(complain) { secmark unconfined, }",
			 false),
		  0);
	u32 unconfined_secid = root_ns->unconfined->label.secid;
	ASSERT_GE(unconfined_secid, 2u);
	u32 other = unconfined_secid + 1000;
	Sock s;
	struct Case {
		const char *profile;
		u32 secid;
		int error;
	} cases[] = {
		{"one", unconfined_secid, 0},   {"one", other, -EACCES},   {"any", other, 0},
		{"any", unconfined_secid, 0},   {"both", other, 0},        {"both", unconfined_secid, -EACCES},
		{"none", other, 0},		{"lost", other, -ENOENT},  {"quiet", other, 0},
	};
	AuditRecords records;
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.secid));
		struct aa_profile *p = t.find(c.profile);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(avermor_secmark_check(&p->label, "recvmsg", AA_MAY_RECEIVE, c.secid, s.sk), c.error);
	}
	/* Resolved rules keep their secid; one that did not resolve is tried
	 * again. */
	EXPECT_EQ(aa_first_ruleset(t.find("one"))->secmark[0].secid, unconfined_secid);
	EXPECT_EQ(aa_first_ruleset(t.find("any"))->secmark[0].secid, AA_SECID_WILDCARD);
	EXPECT_EQ(aa_first_ruleset(t.find("lost"))->secmark[0].secid, 0u);
	std::string text = records.text();
	EXPECT_NE(text.find("avermor=\"DENIED\" operation=\"recvmsg\" class=\"net\" profile=\"one\""), std::string::npos)
		<< text;
	EXPECT_NE(text.find("family=\"inet\" sock_type=\"stream\" protocol=6 requested_mask=\"receive\" "
			    "denied_mask=\"receive\""),
		  std::string::npos)
		<< text;
	EXPECT_NE(text.find("avermor=\"ALLOWED\" operation=\"recvmsg\" class=\"net\" profile=\"quiet\""),
		  std::string::npos)
		<< text;
}

/* A stack is refused when any of its profiles refuses the mark. */
TEST(AvermorNet, SecmarkStack)
{
	AvermorNs t;
	ASSERT_GT(t.load("profile a { secmark *, }\nprofile b { deny secmark *, }", false), 0);
	struct aa_profile *vec[] = {t.find("a"), t.find("b")};
	ASSERT_NE(vec[0], nullptr);
	ASSERT_NE(vec[1], nullptr);
	struct aa_label *ab = aa_vec_find_or_create_label(vec, 2, GFP_KERNEL);
	ASSERT_NE(ab, nullptr);
	Sock s;
	EXPECT_EQ(avermor_secmark_check(&vec[0]->label, "sendmsg", AA_MAY_SEND, 77, s.sk), 0);
	EXPECT_EQ(avermor_secmark_check(ab, "sendmsg", AA_MAY_SEND, 77, s.sk), -EACCES);
	aa_put_label(ab);
}

/* The link rule's pair: the link's name grants link, its NUL transition
 * leads to the targets it may point at, and the subset flag rides on the
 * pair's entry. pivot_root rules pair the new root with the old one. */
TEST(AvermorCompiler, LinkAndPivotPairs)
{
	AvermorNs t;
	ASSERT_GT(t.load("profile l {\n"
			 "  /d/** rw,\n"
			 "  link /d/l1 -> /d/t1,\n"
			 "  link subset /d/l3 -> /s,\n"
			 "  capability sys_admin,\n"
			 "  pivot_root oldroot=/n/old/ /n/,\n"
			 "}",
			 false),
		  0);
	struct aa_profile *l = t.find("l");
	ASSERT_NE(l, nullptr);
	struct aa_ruleset *rules = aa_first_ruleset(l);
	struct aa_policydb *f = rules->file;
	struct path_cond cond = {current_fsuid(), S_IFREG};
	struct Case {
		const char *link;
		const char *target;
		u32 first;
		u32 second;
	} cases[] = {
		{"/d/l1", "/d/t1", AA_MAY_LINK, AA_MAY_LINK},
		{"/d/l1", "/d/t2", AA_MAY_LINK, 0},
		{"/d/l3", "/s", AA_MAY_LINK, AA_MAY_LINK | AA_LINK_SUBSET},
		{"/d/l2", "/d/t1", 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
		struct aa_perms perms;
		aa_state_t st = aa_str_perms(f, f->start[AA_CLASS_FILE], c.link, &cond, &perms);
		EXPECT_EQ(perms.allow & AA_MAY_LINK, c.first);
		st = aa_dfa_next(f->dfa, st, 0);
		aa_str_perms(f, st, c.target, &cond, &perms);
		EXPECT_EQ(perms.allow & (AA_MAY_LINK | AA_LINK_SUBSET), c.second);
	}
	struct aa_policydb *pdb = rules->policy;
	ASSERT_NE(pdb->start[AA_CLASS_MOUNT], 0u);
	struct {
		const char *new_root;
		const char *old_root;
		u32 allow;
	} pivots[] = {{"/n/", "/n/old/", 0x1}, {"/n/", "/n/other/", 0}, {"/m/", "/n/old/", 0}};
	for (auto &c : pivots) {
		SCOPED_TRACE(std::string(c.new_root) + " " + c.old_root);
		aa_state_t st = aa_dfa_match(pdb->dfa, pdb->start[AA_CLASS_MOUNT], c.new_root);
		st = aa_dfa_next(pdb->dfa, st, 0);
		st = aa_dfa_match(pdb->dfa, st, c.old_root);
		EXPECT_EQ(aa_lookup_perms(pdb, st)->allow & 0x1, c.allow);
	}
}

} // namespace
