// IPE's policy text and its decisions: a table of policies the parser
// accepts or refuses with their error, the in-memory form of one accepted
// policy, and a table of events judged by the first matching rule or the
// defaults.
#include <gtest/gtest.h>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>

#include <string.h>

#include <string>

#include "../ipe/ipe.h"

namespace ipe_policy_test {

namespace {

// Ends in a newline, so a case can append its first policy line directly. The cases about the
// header itself spell out their own.
const std::string header = "policy_name=Test policy_version=0.0.0\n";

// Returns the parser's result. Without out, a policy that parsed is freed here; with out, the
// caller owns out->parsed and has to free it.
int parse(const std::string &text, struct ipe_policy *out = nullptr)
{
	// The policy only borrows text's buffer. The copy in out keeps that pointer, so once the
	// caller's string is gone only out->parsed may be used.
	struct ipe_policy p = {};
	p.text = text.data();
	// The size counts bytes behind an embedded NUL too, so the case with a NUL really hands the
	// garbage after it to the parser.
	p.textlen = text.size();
	int rc = ipe_parse_policy(&p);
	if (out)
		*out = p;
	else if (!rc)
		ipe_free_parsed_policy(p.parsed);
	return rc;
}

TEST(IpeParse, AcceptsAndRefuses)
{
	// The wanted errors tell kinds of failure apart: -EBADMSG for text of the wrong shape or with
	// an unknown word, -ERANGE for the version part 70000, and -EINVAL for an empty version part
	// or bad digest digits. Defaults have to cover all operations: a global one does, and so do
	// seven single ones, but one operation's default alone does not.
	struct Case {
		const char *what;
		std::string text;
		int want;
	} cases[] = {
		{"global default alone", header + "DEFAULT action=ALLOW", 0},
		{"one operation's default only", header + "DEFAULT op=EXECUTE action=ALLOW", -EBADMSG},
		{"every operation's default",
		 header + "DEFAULT op=EXECUTE action=ALLOW\nDEFAULT op=FIRMWARE action=DENY\n"
			  "DEFAULT op=KMODULE action=DENY\nDEFAULT op=KEXEC_IMAGE action=DENY\n"
			  "DEFAULT op=KEXEC_INITRAMFS action=DENY\nDEFAULT op=POLICY action=DENY\n"
			  "DEFAULT op=X509_CERT action=DENY",
		 0},
		{"empty text", "", -EBADMSG},
		{"comments only", "# nothing\n\n   \n", -EBADMSG},
		{"two-part version", "policy_name=T policy_version=1.2\nDEFAULT action=ALLOW", -EBADMSG},
		{"four-part version", "policy_name=T policy_version=1.2.3.4\nDEFAULT action=ALLOW", -EBADMSG},
		{"version part out of range", "policy_name=T policy_version=70000.0.0\nDEFAULT action=ALLOW", -ERANGE},
		{"empty version part", "policy_name=T policy_version=1..3\nDEFAULT action=ALLOW", -EINVAL},
		{"version before name", "policy_version=0.0.0 policy_name=T\nDEFAULT action=ALLOW", -EBADMSG},
		{"third header word", "policy_name=T policy_version=0.0.0 x\nDEFAULT action=ALLOW", -EBADMSG},
		{"header without version", "policy_name=T\nDEFAULT action=ALLOW", -EBADMSG},
		{"empty name", "policy_name= policy_version=0.0.0\nDEFAULT action=ALLOW", -EBADMSG},
		{"rule with a property", header + "DEFAULT action=ALLOW\nop=EXECUTE boot_verified=TRUE action=ALLOW", 0},
		{"rule without operation", header + "DEFAULT action=ALLOW\nboot_verified=TRUE action=ALLOW", -EBADMSG},
		{"action alone", header + "DEFAULT action=ALLOW\naction=ALLOW", -EBADMSG},
		{"lower-case action", header + "DEFAULT action=ALLOW\nop=EXECUTE action=allow", -EBADMSG},
		{"unknown property", header + "DEFAULT action=ALLOW\nop=EXECUTE verified=TRUE action=DENY", -EBADMSG},
		{"DEFAULT alone", header + "DEFAULT action=ALLOW\nDEFAULT", -EBADMSG},
		{"default with a property", header + "DEFAULT boot_verified=TRUE action=ALLOW", -EBADMSG},
		{"default op with a property", header + "DEFAULT action=ALLOW\nDEFAULT op=EXECUTE boot_verified=TRUE action=ALLOW",
		 -EBADMSG},
		{"second global default", header + "DEFAULT action=ALLOW\nDEFAULT action=DENY", -EBADMSG},
		{"second default of one op",
		 header + "DEFAULT action=ALLOW\nDEFAULT op=KMODULE action=DENY\nDEFAULT op=KMODULE action=DENY", -EBADMSG},
		{"odd digest digits", header + "DEFAULT action=ALLOW\nop=EXECUTE dmverity_roothash=sha256:abc action=DENY",
		 -EINVAL},
		{"digest not hexadecimal", header + "DEFAULT action=ALLOW\nop=EXECUTE fsverity_digest=sha256:zz action=DENY",
		 -EINVAL},
		{"digest without colon", header + "DEFAULT action=ALLOW\nop=EXECUTE dmverity_roothash=abcd action=DENY",
		 -EBADMSG},
		{"empty digest", header + "DEFAULT action=ALLOW\nop=EXECUTE fsverity_digest=sha256: action=DENY", 0},
		{"comments and blanks anywhere",
		 "# leading comment\n\n" + header + "  # indented comment\nDEFAULT action=ALLOW # trailing\n\n", 0},
		{"carriage returns", "policy_name=T policy_version=0.0.0\rDEFAULT action=ALLOW\r\n", 0},
		{"text ends at a NUL", header + "DEFAULT action=ALLOW" + std::string(1, '\0') + "garbage", 0},
		{"tabs between words", "policy_name=T\tpolicy_version=0.0.0\nDEFAULT\t\taction=ALLOW", 0},
	};
	// The label is printed with a failure, and EXPECT lets the remaining cases run.
	for (const auto &c : cases)
		EXPECT_EQ(parse(c.text), c.want) << c.what;
}

TEST(IpeParse, KeepsRulesInOrderWithTheirValues)
{
	struct ipe_policy p;
	ASSERT_EQ(parse("policy_name=Order policy_version=1.2.3\n"
			"DEFAULT op=KMODULE action=DENY\n"
			"op=EXECUTE boot_verified=TRUE dmverity_roothash=sha256:00ff10 action=ALLOW\n"
			"op=EXECUTE fsverity_digest=sha256: action=DENY\n"
			"DEFAULT action=ALLOW\n",
			&p),
		  0);
	struct ipe_parsed_policy *pp = p.parsed;
	EXPECT_STREQ(pp->name, "Order");
	EXPECT_EQ(pp->version.major, 1);
	EXPECT_EQ(pp->version.minor, 2);
	EXPECT_EQ(pp->version.rev, 3);
	// The global default stands last in the text, after the rules, and still counts.
	EXPECT_EQ(pp->global_default_action, IPE_ACTION_ALLOW);
	EXPECT_EQ(pp->rules[IPE_OP_KERNEL_MODULE].default_action, IPE_ACTION_DENY);
	// EXECUTE has rules but no DEFAULT line; __IPE_ACTION_MAX marks a default that was not given.
	EXPECT_EQ(pp->rules[IPE_OP_EXEC].default_action, __IPE_ACTION_MAX);
	// A DEFAULT line sets default_action and adds no entry to the operation's rule list.
	EXPECT_TRUE(list_empty(&pp->rules[IPE_OP_KERNEL_MODULE].rules));

	const struct list_head *rules = &pp->rules[IPE_OP_EXEC].rules;
	const struct ipe_rule *first = list_first_entry(rules, struct ipe_rule, next);
	const struct ipe_rule *second = list_next_entry(first, next);
	// The list is circular, so the second rule pointing back at the head proves there are exactly
	// two. It is asserted because the checks below read both entries.
	ASSERT_EQ(second->next.next, rules);
	EXPECT_EQ(first->action, IPE_ACTION_ALLOW);
	EXPECT_EQ(second->action, IPE_ACTION_DENY);

	const struct ipe_prop *boot = list_first_entry(&first->props, struct ipe_prop, next);
	const struct ipe_prop *hash = list_next_entry(boot, next);
	EXPECT_EQ(boot->type, IPE_PROP_BOOT_VERIFIED_TRUE);
	// TRUE or FALSE is part of the property's type, so a boolean property carries no value.
	EXPECT_EQ(boot->value, nullptr);
	// value is an untyped pointer whose meaning depends on type, so a wrong type has to stop the
	// test before the cast.
	ASSERT_EQ(hash->type, IPE_PROP_DMV_ROOTHASH);
	const struct digest_info *d = static_cast<const struct digest_info *>(hash->value);
	EXPECT_STREQ(d->alg, "sha256");
	ASSERT_EQ(d->digest_len, 3u);
	// The six digits 00ff10 make three bytes, the first of them zero, so a string comparison would
	// not do.
	EXPECT_EQ(memcmp(d->digest, "\x00\xff\x10", 3), 0);

	const struct ipe_prop *empty = list_first_entry(&second->props, struct ipe_prop, next);
	// An empty digest still has a digest_info, with length 0, rather than a null value.
	EXPECT_EQ(static_cast<const struct digest_info *>(empty->value)->digest_len, 0u);
	ipe_free_parsed_policy(pp);
}

// Installs a policy made from text as the active one for one test.
class IpeEval : public ::testing::Test {
protected:
	// Stores the pointer directly instead of calling ipe_set_active_pol, so no version comparison
	// takes part in these tests.
	void activate(const std::string &text)
	{
		policy = ipe_new_policy(text.data(), text.size(), nullptr, 0);
		ASSERT_FALSE(IS_ERR(policy)) << PTR_ERR(policy);
		rcu_assign_pointer(ipe_active_policy, policy);
	}
	// Unpublishes the policy before freeing it, so that the global pointer never refers to freed
	// memory. enforce is global as well and is set back for the tests that follow a permissive
	// one.
	void TearDown() override
	{
		rcu_assign_pointer(ipe_active_policy, nullptr);
		ipe_free_policy(policy);
		enforce = true;
	}
	// The policy TearDown frees. It stays null in tests that install none or free their own.
	struct ipe_policy *policy = nullptr;
};

// The parts of an event that the tables vary; a null bdev means the event has no block device.
struct Facts {
	enum ipe_op_type op;
	bool initramfs;
	const struct ipe_bdev *bdev;
};

// Builds an otherwise zeroed context and evaluates it. The hook is the same for all operations, so
// the differing results come from op and the facts.
int judge(const Facts &f)
{
	struct ipe_eval_ctx ctx = {};
	ctx.op = f.op;
	ctx.hook = IPE_HOOK_BPRM_CHECK;
	ctx.initramfs = f.initramfs;
	ctx.ipe_bdev = f.bdev;
	return ipe_evaluate_event(&ctx);
}

TEST_F(IpeEval, NoPolicyAllowsEverything)
{
	struct ipe_bdev signed_dev = {true, nullptr};
	// The bound is inclusive on purpose: __IPE_OP_MAX serves as the unknown operation.
	for (int op = 0; op <= __IPE_OP_MAX; op++)
		EXPECT_EQ(judge({static_cast<enum ipe_op_type>(op), false, &signed_dev}), 0) << op;
}

TEST_F(IpeEval, FirstMatchingRuleThenDefaults)
{
	// EXECUTE rules are tried in the order written, and a rule matches only if all its properties
	// hold. An initramfs file on a signed device passes boot_verified=TRUE but fails
	// dmverity_signature=FALSE, has no root hash for the second rule, and so ends at the third,
	// which denies.
	activate(header + "DEFAULT action=ALLOW\n"
			  "DEFAULT op=KMODULE action=DENY\n"
			  "op=EXECUTE boot_verified=TRUE dmverity_signature=FALSE action=ALLOW\n"
			  "op=EXECUTE dmverity_roothash=sha256:c0ffee action=ALLOW\n"
			  "op=EXECUTE action=DENY\n"
			  "op=FIRMWARE boot_verified=FALSE action=DENY\n");
	static const u8 hash[] = {0xc0, 0xff, 0xee};
	// Each of the other two differs from the rule's digest in one respect: sha1 has the same three
	// bytes under another name, shorter the same name but only two bytes.
	struct digest_info sha256 = {"sha256", hash, 3}, sha1 = {"sha1", hash, 3}, shorter = {"sha256", hash, 2};
	struct ipe_bdev plain = {false, nullptr}, signed_dev = {true, nullptr};
	struct ipe_bdev hashed = {false, &sha256}, other_alg = {false, &sha1}, other_len = {false, &shorter};

	struct Case {
		const char *what;
		Facts facts;
		int want;
	} cases[] = {
		{"initramfs, both properties hold", {IPE_OP_EXEC, true, nullptr}, 0},
		{"initramfs on an unsigned device", {IPE_OP_EXEC, true, &plain}, 0},
		{"initramfs on a signed device: second property fails", {IPE_OP_EXEC, true, &signed_dev}, -EACCES},
		{"elsewhere, no rule but the last", {IPE_OP_EXEC, false, nullptr}, -EACCES},
		{"root hash of the rule", {IPE_OP_EXEC, false, &hashed}, 0},
		{"same bytes, other algorithm name", {IPE_OP_EXEC, false, &other_alg}, -EACCES},
		{"same name, other length", {IPE_OP_EXEC, false, &other_len}, -EACCES},
		{"module: its operation's default", {IPE_OP_KERNEL_MODULE, true, nullptr}, -EACCES},
		{"firmware outside the initramfs", {IPE_OP_FIRMWARE, false, nullptr}, -EACCES},
		{"firmware from the initramfs: global default", {IPE_OP_FIRMWARE, true, nullptr}, 0},
		{"policy file: global default", {IPE_OP_POLICY, false, nullptr}, 0},
		{"unknown operation: global default", {__IPE_OP_MAX, false, nullptr}, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(judge(c.facts), c.want) << c.what;

	// Repeats the same events in permissive mode, where those that were denied above must return 0
	// too.
	enforce = false;
	for (const auto &c : cases)
		EXPECT_EQ(judge(c.facts), 0) << "permissive: " << c.what;
}

TEST_F(IpeEval, EventWithoutFileHoldsOnlyTheFalseProperties)
{
	// The empty digests in the KMODULE and FIRMWARE rules check that an absent digest is not taken
	// for one of length 0: the rules do not match and the global DENY decides.
	activate(header + "DEFAULT action=DENY\n"
			  "op=EXECUTE boot_verified=FALSE dmverity_signature=FALSE fsverity_signature=FALSE action=ALLOW\n"
			  "op=KMODULE dmverity_roothash=sha256: action=ALLOW\n"
			  "op=FIRMWARE fsverity_digest=sha256: action=ALLOW\n"
			  "op=POLICY boot_verified=TRUE action=ALLOW\n");
	EXPECT_EQ(judge({IPE_OP_EXEC, false, nullptr}), 0);
	EXPECT_EQ(judge({IPE_OP_KERNEL_MODULE, false, nullptr}), -EACCES);
	EXPECT_EQ(judge({IPE_OP_FIRMWARE, false, nullptr}), -EACCES);
	EXPECT_EQ(judge({IPE_OP_POLICY, false, nullptr}), -EACCES);
	// The unknown operation falls to the global default too.
	EXPECT_EQ(judge({__IPE_OP_MAX, false, nullptr}), -EACCES);
}

TEST_F(IpeEval, UnknownOperationWithoutGlobalDefaultIsAllowed)
{
	std::string every_op;
	// All seven operations are needed, since without a global default the parser refuses a policy
	// that leaves one out.
	for (const char *op : {"EXECUTE", "FIRMWARE", "KMODULE", "KEXEC_IMAGE", "KEXEC_INITRAMFS", "POLICY", "X509_CERT"})
		every_op += std::string("DEFAULT op=") + op + " action=DENY\n";
	activate(header + every_op);
	EXPECT_EQ(judge({IPE_OP_EXEC, true, nullptr}), -EACCES);
	// With neither an operation's default nor a global one to fall back on, the event passes,
	// although each known operation is denied.
	EXPECT_EQ(judge({__IPE_OP_MAX, false, nullptr}), 0);
}

TEST_F(IpeEval, ActivationNeverGoesBackInVersion)
{
	auto make = [](const char *version) {
		std::string text = std::string("policy_name=V policy_version=") + version + "\nDEFAULT action=ALLOW\n";
		return ipe_new_policy(text.data(), text.size(), nullptr, 0);
	};
	// 1.9.9 is older than 2.0.0 despite its larger minor and revision, because the major part is
	// compared first. v2b has v2's version but is a separate policy.
	struct ipe_policy *v2 = make("2.0.0"), *v1 = make("1.9.9"), *v2b = make("2.0.0"), *v3 = make("2.0.1");
	ASSERT_EQ(ipe_set_active_pol(v2), 0);
	EXPECT_EQ(ipe_set_active_pol(v2), 0);
	EXPECT_EQ(ipe_set_active_pol(v1), -EINVAL);
	EXPECT_EQ(rcu_dereference(ipe_active_policy), v2);
	// An equal version may replace the active policy; only a lower one is refused.
	EXPECT_EQ(ipe_set_active_pol(v2b), 0);
	EXPECT_EQ(rcu_dereference(ipe_active_policy), v2b);
	EXPECT_EQ(ipe_set_active_pol(v3), 0);
	EXPECT_EQ(ipe_set_active_pol(v2), -EINVAL);
	// The policies are freed here and not through the fixture's member, so the active pointer has
	// to be cleared first.
	rcu_assign_pointer(ipe_active_policy, nullptr);
	for (struct ipe_policy *p : {v1, v2, v2b, v3})
		ipe_free_policy(p);
}

TEST_F(IpeEval, UpdateTakesOnlyANewerVersionOfTheSamePolicy)
{
	auto text = [](const char *name, const char *version) {
		return std::string("policy_name=") + name + " policy_version=" + version + "\nDEFAULT action=ALLOW\n";
	};
	auto update = [](struct inode *dir, const std::string &t) {
		return ipe_update_policy(dir, t.data(), t.size(), nullptr, 0);
	};
	// The inode's i_private holds the policy to be updated; while it is null, an update finds
	// nothing and returns -ENOENT.
	struct inode dir = {};
	EXPECT_EQ(update(&dir, text("P", "1.0.1")), -ENOENT);

	std::string first = text("P", "1.0.0");
	struct ipe_policy *old = ipe_new_policy(first.data(), first.size(), nullptr, 0);
	ASSERT_FALSE(IS_ERR(old));
	dir.i_private = old;
	ASSERT_EQ(ipe_set_active_pol(old), 0);

	// Unlike activation, an update refuses an equal version as well as a lower one.
	EXPECT_EQ(update(&dir, text("P", "1.0.0")), -ESTALE);
	EXPECT_EQ(update(&dir, text("P", "0.9.9")), -ESTALE);
	// The version is newer, so it is the other name that gets this refused.
	EXPECT_EQ(update(&dir, text("Q", "2.0.0")), -EINVAL);
	EXPECT_EQ(update(&dir, "policy_name=P policy_version=2.0.0\n"), -EBADMSG);
	// After the refused updates both the inode and the active pointer must still hold the old
	// policy.
	EXPECT_EQ(dir.i_private, old);
	EXPECT_EQ(rcu_dereference(ipe_active_policy), old);

	// The active policy's newer version is active at once.
	ASSERT_EQ(update(&dir, text("P", "1.0.1")), 0);
	// Hands the new policy to the fixture, whose TearDown frees it. From here on old serves only
	// as a pointer value to compare with.
	policy = static_cast<struct ipe_policy *>(dir.i_private);
	ASSERT_NE(policy, old);
	EXPECT_EQ(rcu_dereference(ipe_active_policy), policy);
	EXPECT_EQ(policy->parsed->version.rev, 1);
}

TEST(IpeDigest, ParsesAlgorithmAndBytes)
{
	struct digest_info *d = ipe_digest_parse("sha512:DEADbeef");
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_STREQ(d->alg, "sha512");
	ASSERT_EQ(d->digest_len, 4u);
	EXPECT_EQ(memcmp(d->digest, "\xde\xad\xbe\xef", 4), 0);
	// Both borrow d's bytes, so they are usable only until d is freed. Hex digits may be of either
	// case, as DEADbeef shows, but the algorithm name has to match exactly.
	struct digest_info same = {"sha512", d->digest, 4}, upper = {"SHA512", d->digest, 4};
	EXPECT_TRUE(ipe_digest_eval(d, &same));
	EXPECT_FALSE(ipe_digest_eval(d, &upper));
	ipe_digest_free(d);
	// The name before the first colon is kept as written, even empty.
	d = ipe_digest_parse(":00");
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_STREQ(d->alg, "");
	ipe_digest_free(d);
	// Only the first colon separates; the rest, 0:0, is taken as digits and fails as such.
	EXPECT_EQ(PTR_ERR(ipe_digest_parse("sha256:0:0")), -EINVAL);
}

} // namespace

} // namespace ipe_policy_test
