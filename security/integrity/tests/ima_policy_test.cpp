// The policy language and rule matching on the host: rules accepted and
// refused as a table, the conditions each accepted rule carries, the
// consumed length of one written line, the first matching rule of each
// action kind deciding it, and the checks of a stored signature's header
// and of a reference value's hash algorithm made before any key is sought.
#include <gtest/gtest.h>

#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/namei.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>

#include <string>
#include <vector>

#include "../../../crypto/tests/test_manager.h"
#include "../../../kernel/tests/cred_fixture.h"
#include "../ima/ima.h"

namespace {

using namespace crypto_test_manager;

// "appraise_algos=" asks the crypto layer which digests exist: two are
// registered (they are never run).
struct shash_alg digests[2];

int no_digest_init(struct shash_desc *) { return 0; }
int no_digest_update(struct shash_desc *, const u8 *, unsigned int) { return 0; }
int no_digest_final(struct shash_desc *, u8 *) { return 0; }

void register_digests()
{
	static TestManager m;

	static_branch_enable(&__crypto_boot_test_finished);
	manager = &m;
	crypto_register_notifier(&manager_nb);
	fill(&digests[0], "sha256", "sha256-ima-test", 32, 64, 0);
	fill(&digests[1], "sha512", "sha512-ima-test", 64, 128, 0);
	for (auto &d : digests) {
		d.init = no_digest_init;
		d.update = no_digest_update;
		d.final = no_digest_final;
		ASSERT_EQ(crypto_register_shash(&d), 0);
	}
	report_pending(&m);
}

class ImaPolicyTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool started;

		if (!started) {
			cred_fixture::start_identity_records();
			ima_init_template_list();
			ASSERT_EQ(ima_init_template(), 0);
			register_digests();
			started = true;
		}
	}

	void TearDown() override
	{
		ima_delete_rules();
		ima_rules = &ima_default_rules;
	}

	// Parses one rule; its result.
	static ssize_t add(const std::string &text)
	{
		std::string copy = text;
		return ima_parse_add_rule(copy.data());
	}

	static struct ima_rule_entry *last_rule()
	{
		if (list_empty(&ima_temp_rules))
			return nullptr;
		return list_last_entry(&ima_temp_rules, struct ima_rule_entry, list);
	}
};

TEST_F(ImaPolicyTest, RulesAcceptedAndRefused)
{
	const struct {
		const char *rule;
		bool ok;
	} cases[] = {
		{"measure func=FILE_CHECK mask=MAY_READ uid=0", true},
		{"measure pcr=64", false},
		{"measure pcr=63", true},
		{"appraise pcr=11", false},
		{"measure measure", false},
		{"measure func=BPRM_CHECK func=FILE_CHECK", false},
		{"measure func=POST_SETATTR", false},
		{"measure func=NONE", false},
		{"measure func=KEY_CHECK keyrings=.ima|_evm", true},
		{"measure func=KEY_CHECK keyrings=.ima||_evm", false},
		{"measure func=KEY_CHECK keyrings=", false},
		{"measure func=KEY_CHECK mask=MAY_READ", false},
		{"measure func=CRITICAL_DATA label=kernel_info", true},
		{"appraise func=KEY_CHECK", false},
		{"appraise func=SETXATTR_CHECK appraise_algos=sha256,sha512", true},
		{"appraise func=SETXATTR_CHECK appraise_algos=sha256 uid=0", false},
		{"appraise func=SETXATTR_CHECK", false},
		{"appraise func=SETXATTR_CHECK appraise_algos=sha256,nosuch", false},
		{"measure func=SETXATTR_CHECK appraise_algos=sha256", false},
		{"appraise appraise_type=sigv3", false},
		{"appraise digest_type=verity appraise_type=sigv3", true},
		{"appraise digest_type=verity", false},
		{"appraise appraise_type=imasig digest_type=verity", false},
		{"appraise appraise_type=imasig", true},
		{"appraise appraise_type=other", false},
		{"measure appraise_type=imasig", false},
		{"measure digest_type=verity", true},
		{"appraise appraise_flag=check_blacklist", true},
		{"dont_measure fsname=tmpfs", true},
		{"measure fsuuid=6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
		{"measure fsuuid=not-a-uuid", false},
		{"measure uid=4294967296", false},
		{"measure uid=0 uid=1", false},
		{"measure uid>1000 gid=3 fowner<7 fgroup=9", true},
		{"measure euid<5 egid>2", true},
		// uid and euid share one id.
		{"measure uid=1 euid=2", false},
		{"measure mask=^MAY_EXEC", true},
		{"measure mask=MAY_EXEC mask=MAY_READ", false},
		{"measure mask=MAY_NOTHING", false},
		{"measure template=ima-ng", true},
		{"measure template=nosuch", false},
		{"appraise template=ima-ng", false},
		{"measure func=KEXEC_CMDLINE fsmagic=0x1", true},
		{"measure func=KEXEC_CMDLINE mask=MAY_READ", false},
		{"appraise func=KEXEC_CMDLINE", false},
		{"audit func=MODULE_CHECK permit_directio", true},
		{"hash", true},
		{"func=BPRM_CHECK", false},
		{"measure nosuchtoken", false},
		// No security module here builds label rules: refused under the
		// boot policy.
		{"measure obj_type=bin_t", false},
	};
	for (const auto &c : cases) {
		std::string text = c.rule;
		ssize_t rc = add(text);

		if (c.ok)
			EXPECT_EQ(rc, (ssize_t)text.size() + 1) << c.rule;
		else
			EXPECT_EQ(rc, -EINVAL) << c.rule;
	}
}

TEST_F(ImaPolicyTest, ConditionsOfParsedRules)
{
	struct ima_rule_entry *r;

	// The magic is hexadecimal with or without its prefix.
	ASSERT_GT(add("dont_measure fsmagic=0x9fa0"), 0);
	EXPECT_EQ(last_rule()->fsmagic, 0x9fa0UL);
	ASSERT_GT(add("dont_measure fsmagic=9fa0"), 0);
	EXPECT_EQ(last_rule()->fsmagic, 0x9fa0UL);
	EXPECT_EQ(last_rule()->action, DONT_MEASURE);
	EXPECT_EQ(last_rule()->flags, (unsigned int)IMA_FSMAGIC);

	ASSERT_GT(add("  \tmeasure\tfunc=PATH_CHECK  mask=^MAY_READ euid=0"), 0);
	r = last_rule();
	EXPECT_EQ(r->func, FILE_CHECK);
	EXPECT_EQ(r->mask, MAY_READ);
	EXPECT_EQ(r->flags, (unsigned int)(IMA_FUNC | IMA_INMASK | IMA_EUID));
	EXPECT_TRUE(uid_eq(r->uid, GLOBAL_ROOT_UID));

	ASSERT_GT(add("measure func=FILE_MMAP"), 0);
	EXPECT_EQ(last_rule()->func, MMAP_CHECK);

	ASSERT_GT(add("measure func=KEY_CHECK keyrings=.ima|_evm pcr=12"), 0);
	r = last_rule();
	ASSERT_NE(r->keyrings, nullptr);
	ASSERT_EQ(r->keyrings->count, 2u);
	EXPECT_STREQ(r->keyrings->items[0], ".ima");
	EXPECT_STREQ(r->keyrings->items[1], "_evm");
	EXPECT_EQ(r->pcr, 12);

	ASSERT_GT(add("appraise func=SETXATTR_CHECK appraise_algos=sha256,sha512"), 0);
	EXPECT_EQ(last_rule()->allowed_algos, (1U << HASH_ALGO_SHA256) | (1U << HASH_ALGO_SHA512));

	ASSERT_GT(add("appraise func=BPRM_CHECK appraise_type=imasig"), 0);
	EXPECT_EQ(last_rule()->flags & 0xff000000U, (unsigned int)(IMA_DIGSIG_REQUIRED | IMA_CHECK_BLACKLIST));

	// An appraise rule for modules implies the modules mode bit, kept
	// pending until the commit; discarding forgets it.
	temp_ima_appraise = 0;
	ASSERT_GT(add("appraise func=MODULE_CHECK"), 0);
	EXPECT_EQ(temp_ima_appraise, IMA_APPRAISE_MODULES);
	ima_delete_rules();
	EXPECT_EQ(temp_ima_appraise, 0);
	EXPECT_EQ(ima_check_policy(), -EINVAL);
}

TEST_F(ImaPolicyTest, OneLinePerCall)
{
	// Only the first line is taken; the count tells the writer where the
	// rest begins.
	std::string two = "measure func=BPRM_CHECK\nmeasure func=FILE_CHECK\n";
	EXPECT_EQ(add(two), (ssize_t)strlen("measure func=BPRM_CHECK") + 1);
	EXPECT_EQ(add("# a comment\nmeasure"), (ssize_t)strlen("# a comment") + 1);
	EXPECT_EQ(add("   \nmeasure"), 4);
	EXPECT_EQ(add(""), 1);
	int n = 0;
	struct ima_rule_entry *r;
	list_for_each_entry(r, &ima_temp_rules, list)
		n++;
	EXPECT_EQ(n, 1);
	EXPECT_EQ(ima_check_policy(), 0);
}

// An inode of a file system with the given magic, owned by the given user.
struct FakeFile {
	struct file_system_type type = {};
	struct super_block sb = {};
	struct inode inode = {};

	FakeFile(unsigned long magic, uid_t owner)
	{
		type.name = "fakefs";
		sb.s_magic = magic;
		sb.s_type = &type;
		sb.s_user_ns = &init_user_ns;
		inode.i_sb = &sb;
		inode.i_mode = S_IFREG | 0644;
		inode.i_uid = KUIDT_INIT(owner);
		inode.i_gid = KGIDT_INIT(owner);
	}
};

TEST_F(ImaPolicyTest, FirstMatchingRuleOfEachKindDecides)
{
	const int all = MEASURE | APPRAISE | AUDIT | HASH;
	FakeFile tmp(0x01021994, 0), other(0x1234, 1000);
	const struct cred *cred = current_cred();
	int pcr;

	ASSERT_GT(add("dont_measure fsmagic=0x01021994"), 0);
	ASSERT_GT(add("measure func=BPRM_CHECK mask=MAY_EXEC pcr=11"), 0);
	ASSERT_GT(add("audit func=BPRM_CHECK"), 0);
	ASSERT_GT(add("measure func=BPRM_CHECK pcr=12"), 0);
	ASSERT_GT(add("dont_measure fsname=fakefs"), 0);
	ASSERT_GT(add("appraise fowner>999"), 0);
	ima_rules = &ima_temp_rules;

	// Left out ahead of the measure rule.
	pcr = 10;
	EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, &tmp.inode, cred, 0, BPRM_CHECK, MAY_EXEC, all, &pcr, nullptr,
				   nullptr, nullptr),
		  AUDIT);
	EXPECT_EQ(pcr, 10);

	// Measured by the first measure rule (its register), audited by the
	// later audit rule; the later measure and dont_measure rules change
	// nothing; the owner above 999 makes it appraised as a file check.
	pcr = 10;
	EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, &other.inode, cred, 0, BPRM_CHECK, MAY_EXEC, all, &pcr, nullptr,
				   nullptr, nullptr),
		  MEASURE | AUDIT | APPRAISE | (int)IMA_FILE_APPRAISE);
	EXPECT_EQ(pcr, 11);

	// The mask must equal: the first measure rule passes a read by, the
	// second (no mask) takes it with its register.
	pcr = 10;
	EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, &other.inode, cred, 0, BPRM_CHECK, MAY_READ, MEASURE, &pcr,
				   nullptr, nullptr, nullptr),
		  MEASURE);
	EXPECT_EQ(pcr, 12);
	// A setattr check ignores masks and hooks.
	EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, &other.inode, cred, 0, POST_SETATTR, MAY_ACCESS, MEASURE, nullptr,
				   nullptr, nullptr, nullptr),
		  MEASURE);

	// Only the actions asked for are looked at.
	EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, &other.inode, cred, 0, FILE_CHECK, MAY_READ, APPRAISE | HASH,
				   nullptr, nullptr, nullptr, nullptr),
		  APPRAISE | (int)IMA_FILE_APPRAISE);
	EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, &tmp.inode, cred, 0, FILE_CHECK, MAY_READ, APPRAISE, nullptr,
				   nullptr, nullptr, nullptr),
		  0);
}

TEST_F(ImaPolicyTest, DataConditionsAndIdComparisons)
{
	FakeFile f(0x1234, 0);
	const struct cred *cred = current_cred();

	ASSERT_GT(add("measure func=KEY_CHECK keyrings=.ima|_evm"), 0);
	ASSERT_GT(add("measure func=CRITICAL_DATA"), 0);
	ASSERT_GT(add("measure uid>0"), 0);
	ASSERT_GT(add("appraise func=FILE_CHECK appraise_algos=sha512"), 0);
	ima_rules = &ima_temp_rules;

	for (const char *name : {".ima", "_evm"})
		EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, nullptr, cred, 0, KEY_CHECK, 0, MEASURE, nullptr, nullptr,
					   name, nullptr),
			  MEASURE)
			<< name;
	for (const char *name : {".imax", "", (const char *)nullptr})
		EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, nullptr, cred, 0, KEY_CHECK, 0, MEASURE, nullptr, nullptr,
					   name, nullptr),
			  0);
	// A rule without labels takes every label.
	EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, nullptr, cred, 0, CRITICAL_DATA, 0, MEASURE, nullptr, nullptr,
				   "anything", nullptr),
		  MEASURE);

	// uid>0 compares the caller's uid, here root's.
	EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, &f.inode, cred, 0, FILE_CHECK, MAY_READ, MEASURE, nullptr, nullptr,
				   nullptr, nullptr),
		  0);
	struct cred *user = prepare_creds();
	user->uid = KUIDT_INIT(1000);
	EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, &f.inode, user, 0, FILE_CHECK, MAY_READ, MEASURE, nullptr, nullptr,
				   nullptr, nullptr),
		  MEASURE);
	put_cred(user);

	// The appraise rule hands back its algorithms.
	unsigned int algos = 0;
	EXPECT_EQ(ima_match_policy(&nop_mnt_idmap, &f.inode, cred, 0, FILE_CHECK, MAY_READ, APPRAISE, nullptr, nullptr,
				   nullptr, &algos),
		  APPRAISE | (int)IMA_FILE_APPRAISE);
	EXPECT_EQ(algos, 1U << HASH_ALGO_SHA512);
}

TEST_F(ImaPolicyTest, SignatureHeaderChecks)
{
	// type, version, algorithm, key id (4), size (2, big-endian), bytes
	const struct {
		const char *what;
		std::vector<unsigned char> sig;
		int want;
	} cases[] = {
		{"header only", {3, 2, 4, 0, 0, 0xab, 0xcd, 0, 0}, -EBADMSG},
		{"size one too many", {3, 2, 4, 0, 0, 0xab, 0xcd, 0, 3, 1, 2}, -EBADMSG},
		{"size one too few", {3, 2, 4, 0, 0, 0xab, 0xcd, 0, 1, 1, 2}, -EBADMSG},
		{"algorithm 23", {3, 2, 23, 0, 0, 0xab, 0xcd, 0, 2, 1, 2}, -ENOPKG},
	};
	const char digest[32] = {};
	for (const auto &c : cases)
		EXPECT_EQ(asymmetric_verify(nullptr, (const char *)c.sig.data(), (int)c.sig.size(), digest, 32), c.want)
			<< c.what;
}

TEST_F(ImaPolicyTest, HashAlgorithmOfReferenceValue)
{
	const struct {
		const char *what;
		std::vector<unsigned char> value;
		enum hash_algo want;
	} cases[] = {
		{"md5 in 20 bytes", {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0}, HASH_ALGO_MD5},
		{"sha1", {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 1}, HASH_ALGO_SHA1},
		{"md5 in 16 bytes", {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, HASH_ALGO_MD5},
		{"ng sha512", {4, HASH_ALGO_SHA512, 0xaa}, HASH_ALGO_SHA512},
		{"ng unknown", {4, 23, 0xaa}, (enum hash_algo)ima_hash_algo},
		{"signature v2", {3, 2, HASH_ALGO_SHA384, 0, 0, 0, 0, 0, 1, 9}, HASH_ALGO_SHA384},
		{"signature v3 in a v2 type", {3, 3, HASH_ALGO_SHA384, 0, 0, 0, 0, 0, 1, 9}, (enum hash_algo)ima_hash_algo},
		{"verity v3", {6, 3, HASH_ALGO_SHA512, 0, 0, 0, 0, 0, 1, 9}, HASH_ALGO_SHA512},
		{"short signature", {3, 2, HASH_ALGO_SHA384, 0, 0, 0, 0, 0, 0}, (enum hash_algo)ima_hash_algo},
		{"one byte", {4}, (enum hash_algo)ima_hash_algo},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ima_get_hash_algo((const struct evm_ima_xattr_data *)c.value.data(), (int)c.value.size()), c.want)
			<< c.what;
	EXPECT_EQ(ima_get_hash_algo(nullptr, 0), (enum hash_algo)ima_hash_algo);
}

} // namespace
