// Host tests of the registry, its larvals and templates, with fake hash
// algorithms and a fake template. A test manager stands in for the
// kernel's: host threads cannot sleep on a larval for long (a host wait's
// timeout counts spins, not time), so the manager finishes its work before
// its message returns, wherever the registry holds no lock. Like the
// kernel's it works on a thread of its own, as the notifier chain is held
// while it is called: it builds template instances with the manager's own
// probe and then reports the self-tests those instances asked for, and it
// reports a self-test that a waiter starts during start-up. Self-tests
// asked for under the registry's lock (at registration) are reported by
// the fixture once registration returns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <crypto/internal/hash.h>
#include <korvu/crypto.h>
#include <korvu/jump_label.h>
#include <korvu/notifier.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../internal.h"
#include "test_manager.h"

namespace api_test {

using namespace crypto_test_manager;

// ---- fake hashes: the digest is a tag naming the implementation, then
// the sum of the data's bytes; an optional key is added to the sum ----

struct FakeHash {
	struct shash_alg alg;
	u8 tag;
};

struct FakeState {
	u32 sum;
};

struct FakeKey {
	u32 key;
};

FakeHash *fake_of(struct crypto_shash *tfm) { return container_of(crypto_shash_alg(tfm), FakeHash, alg); }

int fake_init(struct shash_desc *desc)
{
	FakeKey *k = (FakeKey *)crypto_shash_ctx(desc->tfm);

	((FakeState *)shash_desc_ctx(desc))->sum = k->key;
	return 0;
}

int fake_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	FakeState *s = (FakeState *)shash_desc_ctx(desc);

	while (len--)
		s->sum += *data++;
	return 0;
}

int fake_final(struct shash_desc *desc, u8 *out)
{
	out[0] = fake_of(desc->tfm)->tag;
	memcpy(out + 1, &((FakeState *)shash_desc_ctx(desc))->sum, 4);
	return 0;
}

int fake_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	if (keylen != 4)
		return -EINVAL;
	memcpy(&((FakeKey *)crypto_shash_ctx(tfm))->key, key, 4);
	return 0;
}

// The fakes outlive the test body: the fixture unregisters them after it.
std::vector<std::unique_ptr<FakeHash>> arena;

FakeHash *make_fake(const char *name, const char *driver, int priority, u8 tag, bool keyed = false)
{
	FakeHash *f = arena.emplace_back(std::make_unique<FakeHash>()).get();

	memset(f, 0, sizeof(*f));
	f->alg.init = fake_init;
	f->alg.update = fake_update;
	f->alg.final = fake_final;
	if (keyed)
		f->alg.setkey = fake_setkey;
	f->alg.descsize = sizeof(FakeState);
	f->alg.digestsize = 5;
	f->alg.base.cra_blocksize = 1;
	f->alg.base.cra_ctxsize = sizeof(FakeKey);
	f->alg.base.cra_priority = priority;
	strscpy(f->alg.base.cra_name, name, CRYPTO_MAX_ALG_NAME);
	strscpy(f->alg.base.cra_driver_name, driver, CRYPTO_MAX_ALG_NAME);
	f->tag = tag;
	return f;
}

// ---- a fake template "wrap": an instance hashes as its inner hash does
// and then adds one to the sum ----

struct WrapCtx {
	struct crypto_shash *inner;
};

int wrap_init(struct shash_desc *pdesc)
{
	struct shash_desc *desc = (struct shash_desc *)shash_desc_ctx(pdesc);

	desc->tfm = ((WrapCtx *)crypto_shash_ctx(pdesc->tfm))->inner;
	return crypto_shash_init(desc);
}

int wrap_update(struct shash_desc *pdesc, const u8 *data, unsigned int len)
{
	return crypto_shash_update((struct shash_desc *)shash_desc_ctx(pdesc), data, len);
}

int wrap_final(struct shash_desc *pdesc, u8 *out)
{
	u8 one = 1;

	return crypto_shash_update((struct shash_desc *)shash_desc_ctx(pdesc), &one, 1) ?:
		       crypto_shash_final((struct shash_desc *)shash_desc_ctx(pdesc), out);
}

int wrap_init_tfm(struct crypto_shash *tfm)
{
	struct crypto_shash_spawn *spawn = (struct crypto_shash_spawn *)shash_instance_ctx(shash_alg_instance(tfm));
	struct crypto_shash *inner = crypto_spawn_shash(spawn);

	if (IS_ERR(inner))
		return (int)PTR_ERR(inner);
	((WrapCtx *)crypto_shash_ctx(tfm))->inner = inner;
	tfm->descsize = sizeof(struct shash_desc) + crypto_shash_descsize(inner);
	return 0;
}

void wrap_exit_tfm(struct crypto_shash *tfm) { crypto_free_shash(((WrapCtx *)crypto_shash_ctx(tfm))->inner); }

std::atomic<int> wrap_creates;

int wrap_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct shash_instance *inst;
	struct crypto_shash_spawn *spawn;
	struct shash_alg *salg;
	u32 mask;
	int err;

	wrap_creates++;
	err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH, &mask);
	if (err)
		return err;
	inst = (struct shash_instance *)kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	spawn = (struct crypto_shash_spawn *)shash_instance_ctx(inst);
	err = crypto_grab_shash(spawn, shash_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free;
	salg = crypto_spawn_shash_alg(spawn);
	err = crypto_inst_setname(shash_crypto_instance(inst), tmpl->name, &salg->base);
	if (err)
		goto err_free;
	inst->alg.base.cra_priority = salg->base.cra_priority;
	inst->alg.base.cra_blocksize = salg->base.cra_blocksize;
	inst->alg.base.cra_ctxsize = sizeof(WrapCtx);
	inst->alg.digestsize = salg->digestsize;
	inst->alg.init = wrap_init;
	inst->alg.update = wrap_update;
	inst->alg.final = wrap_final;
	inst->alg.init_tfm = wrap_init_tfm;
	inst->alg.exit_tfm = wrap_exit_tfm;
	inst->free = shash_free_singlespawn_instance;
	err = shash_register_instance(tmpl, inst);
	if (err) {
err_free:
		shash_free_singlespawn_instance(inst);
	}
	return err;
}

struct crypto_template wrap_tmpl = {};

// ---- the fixture ----

class CryptoApi : public ::testing::Test {
protected:
	TestManager m;
	std::vector<FakeHash *> registered;

	static void SetUpTestSuite()
	{
		// Registration after start-up: each one schedules its test.
		static_branch_enable(&__crypto_boot_test_finished);
		crypto_register_notifier(&manager_nb);
		wrap_tmpl.create = wrap_create;
		strscpy(wrap_tmpl.name, "wrap", sizeof(wrap_tmpl.name));
		ASSERT_EQ(crypto_register_template(&wrap_tmpl), 0);
	}

	void SetUp() override { manager = &m; }

	void TearDown() override
	{
		for (auto it = registered.rbegin(); it != registered.rend(); ++it)
			crypto_unregister_shash(&(*it)->alg);
		manager = nullptr;
		arena.clear();
		static_branch_enable(&__crypto_boot_test_finished);
	}

	int reg(FakeHash *f)
	{
		int err = crypto_register_shash(&f->alg);

		if (!err)
			registered.push_back(f);
		report_pending(&m);
		return err;
	}

	void unreg(FakeHash *f)
	{
		crypto_unregister_shash(&f->alg);
		registered.erase(std::find(registered.begin(), registered.end(), f));
	}

	// The digest through a transform allocated by name: the tag of the
	// implementation chosen and the sum. Empty string: the error.
	static std::string digest(const char *name, const char *data, u32 type = 0, u32 mask = 0, int *err_ret = nullptr)
	{
		struct crypto_shash *tfm = crypto_alloc_shash(name, type, mask);
		u8 out[8];

		if (IS_ERR(tfm)) {
			if (err_ret)
				*err_ret = (int)PTR_ERR(tfm);
			return "";
		}
		int err = crypto_shash_tfm_digest(tfm, (const u8 *)data, (unsigned int)strlen(data), out);
		std::string r = std::string(crypto_shash_driver_name(tfm)) + ":" + std::to_string(out[0]) + ":" +
				std::to_string(out[1] | out[2] << 8);
		crypto_free_shash(tfm);
		if (err_ret)
			*err_ret = err;
		return err ? "" : r;
	}

	static int alloc_error(const char *name, u32 type = 0, u32 mask = 0)
	{
		struct crypto_shash *tfm = crypto_alloc_shash(name, type, mask);

		if (IS_ERR(tfm))
			return (int)PTR_ERR(tfm);
		crypto_free_shash(tfm);
		return 0;
	}
};

// Generic name: the highest priority; driver name: that one, even the
// lower; equal priorities: the one registered later.
TEST_F(CryptoApi, LookupByPriorityAndDriverName)
{
	auto low = make_fake("fa", "fa-100", 100, 1);
	auto high = make_fake("fa", "fa-300", 300, 2);
	auto tie = make_fake("fb", "fb-first", 50, 3);
	auto tie2 = make_fake("fb", "fb-second", 50, 4);

	ASSERT_EQ(reg(low), 0);
	ASSERT_EQ(reg(high), 0);
	ASSERT_EQ(reg(tie), 0);
	ASSERT_EQ(reg(tie2), 0);
	EXPECT_EQ(digest("fa", "ab"), "fa-300:2:195");
	EXPECT_EQ(digest("fa-100", "ab"), "fa-100:1:195");
	EXPECT_EQ(digest("fb", ""), "fb-second:4:0");
	EXPECT_EQ(crypto_has_shash("fa", 0, 0), 1);
	EXPECT_EQ(crypto_has_shash("fa-zzz", 0, CRYPTO_ALG_NOLOAD), 0);
}

TEST_F(CryptoApi, RegistrationChecks)
{
	struct {
		const char *what;
		void (*change)(struct crypto_alg *a);
	} registry[] = {
		{"block size 161", [](struct crypto_alg *a) { a->cra_blocksize = 161; }},
		{"alignment mask 6", [](struct crypto_alg *a) { a->cra_alignmask = 6; }},
		{"alignment mask 128", [](struct crypto_alg *a) { a->cra_alignmask = 128; }},
		{"negative priority", [](struct crypto_alg *a) { a->cra_priority = -1; }},
		{"no generic name", [](struct crypto_alg *a) { a->cra_name[0] = 0; }},
		{"no driver name", [](struct crypto_alg *a) { a->cra_driver_name[0] = 0; }},
		{"cipher block size 17",
		 [](struct crypto_alg *a) {
			 a->cra_flags = CRYPTO_ALG_TYPE_CIPHER;
			 a->cra_blocksize = 17;
		 }},
		{"cipher alignment mask 31",
		 [](struct crypto_alg *a) {
			 a->cra_flags = CRYPTO_ALG_TYPE_CIPHER;
			 a->cra_alignmask = 31;
		 }},
	};
	for (auto &c : registry) {
		struct crypto_alg alg = {};

		alg.cra_flags = CRYPTO_ALG_TYPE_COMPRESS;
		alg.cra_blocksize = 160;
		alg.cra_alignmask = 127;
		strscpy(alg.cra_name, "fbare", sizeof(alg.cra_name));
		strscpy(alg.cra_driver_name, "fbare-generic", sizeof(alg.cra_driver_name));
		c.change(&alg);
		EXPECT_EQ(crypto_register_alg(&alg), -EINVAL) << c.what;
	}

	struct {
		const char *what;
		void (*change)(FakeHash *f);
	} hashes[] = {
		{"descsize 369", [](FakeHash *f) { f->alg.descsize = 369; }},
		{"digestsize 65", [](FakeHash *f) { f->alg.digestsize = 65; }},
		{"alignment mask 3", [](FakeHash *f) { f->alg.base.cra_alignmask = 3; }},
		{"export without import",
		 [](FakeHash *f) { f->alg.export_ = [](struct shash_desc *, void *) { return 0; }; }},
		{"import without export",
		 [](FakeHash *f) { f->alg.import = [](struct shash_desc *, const void *) { return 0; }; }},
	};
	for (auto &c : hashes) {
		auto f = make_fake("fc", "fc-generic", 100, 1);

		c.change(f);
		EXPECT_EQ(crypto_register_shash(&f->alg), -EINVAL) << c.what;
	}
	EXPECT_TRUE(m.tests.empty()) << "nothing was registered";
}

// No name may be both a generic and a driver name; nothing registers
// twice.
TEST_F(CryptoApi, NameClashes)
{
	auto a = make_fake("fd", "fd-generic", 100, 1);
	auto b = make_fake("fe", "fd", 100, 2);
	auto c = make_fake("fd-generic", "fd-other", 100, 3);

	ASSERT_EQ(reg(a), 0);
	EXPECT_EQ(crypto_register_shash(&b->alg), -EEXIST);
	EXPECT_EQ(crypto_register_shash(&c->alg), -EEXIST);
	EXPECT_EQ(crypto_register_alg(&a->alg.base), -EEXIST);
}

// During start-up a registration only makes the test larval; the first
// lookup starts the self-test, waits on the larval and gets the
// algorithm. A second lookup finds it tested and asks for nothing.
TEST_F(CryptoApi, FirstLookupDuringStartUpRunsTheSelfTest)
{
	auto f = make_fake("ff", "ff-generic", 100, 7);

	static_branch_disable(&__crypto_boot_test_finished);
	ASSERT_EQ(reg(f), 0);
	EXPECT_TRUE(m.tests.empty()) << "no test before the first lookup";
	EXPECT_EQ(digest("ff", "a"), "ff-generic:7:97");
	EXPECT_EQ(m.tests, std::vector<std::string>{"ff-generic"});
	EXPECT_EQ(digest("ff-generic", "a"), "ff-generic:7:97");
	EXPECT_EQ(m.tests.size(), 1u);
}

// A failed self-test: the waiting lookup gets -ELIBBAD, and so does every
// later lookup by either name; another result for it is unexpected and
// changes nothing. After start-up, registration itself asks for the
// self-test.
TEST_F(CryptoApi, FailedSelfTestGivesElibbad)
{
	auto f = make_fake("fg", "fg-generic", 100, 1);
	auto later = make_fake("fp", "fp-generic", 100, 1);

	static_branch_disable(&__crypto_boot_test_finished);
	m.result = -EINVAL;
	ASSERT_EQ(reg(f), 0);
	EXPECT_EQ(alloc_error("fg"), -ELIBBAD);
	EXPECT_EQ(alloc_error("fg"), -ELIBBAD);
	EXPECT_EQ(alloc_error("fg-generic"), -ELIBBAD);
	crypto_alg_tested("fg-generic", 0);
	EXPECT_EQ(alloc_error("fg"), -ELIBBAD);

	static_branch_enable(&__crypto_boot_test_finished);
	m.report = false;
	m.result = 0;
	ASSERT_EQ(reg(later), 0);
	EXPECT_EQ(m.pending, std::vector<std::string>{"fp-generic"});
	m.report = true;
	report_pending(&m);
	EXPECT_EQ(digest("fp", "a"), "fp-generic:1:97");
}

// Internal building blocks are tested at registration and found only by
// callers that name the bit.
TEST_F(CryptoApi, InternalAlgorithmsOnlyOnRequest)
{
	auto f = make_fake("fh", "fh-generic", 100, 1);

	f->alg.base.cra_flags = CRYPTO_ALG_INTERNAL;
	ASSERT_EQ(reg(f), 0);
	EXPECT_TRUE(m.tests.empty());
	EXPECT_EQ(alloc_error("fh"), -ENOENT);
	EXPECT_EQ(digest("fh", "b", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL), "fh-generic:1:98");
}

// Nothing of a name, and no template to build it: -ENOENT, the manager
// asked once per lookup; with NOLOAD the same.
TEST_F(CryptoApi, UnknownNamesAreNotFound)
{
	EXPECT_EQ(alloc_error("no-such-hash"), -ENOENT);
	EXPECT_EQ(m.requests, 1);
	EXPECT_EQ(alloc_error("no-such-hash", 0, CRYPTO_ALG_NOLOAD), -ENOENT);
}

// Names the manager declines: no parentheses, an empty argument,
// unbalanced parentheses, text after the closing one, an unknown
// template.
TEST_F(CryptoApi, MalformedTemplateNamesAreDeclined)
{
	auto f = make_fake("fi", "fi-generic", 100, 1);

	ASSERT_EQ(reg(f), 0);
	for (const char *name : {"wrap", "wrap()", "wrap(fi", "wrap(fi)x", "wrap(,fi)", "wrap(fi(", "nosuchtmpl(fi)"}) {
		EXPECT_EQ(alloc_error(name), -ENOENT) << name;
	}
}

// A template instance is built on demand over the best implementation;
// a better implementation replaces it, a worse one leaves it, and
// unregistering the implementation takes its instances, transitively.
TEST_F(CryptoApi, TemplateInstancesFollowTheirAlgorithms)
{
	auto slow = make_fake("fj", "fj-slow", 100, 1);
	auto fast = make_fake("fj", "fj-fast", 200, 2);
	auto slower = make_fake("fj", "fj-slower", 50, 3);

	ASSERT_EQ(reg(slow), 0);
	EXPECT_EQ(digest("wrap(fj)", "a"), "wrap(fj-slow):1:98");
	EXPECT_EQ(digest("wrap(wrap(fj))", "a"), "wrap(wrap(fj-slow)):1:99");
	int creates = wrap_creates;
	EXPECT_EQ(digest("wrap(fj)", "a"), "wrap(fj-slow):1:98");
	EXPECT_EQ(wrap_creates, creates) << "the instance is reused";

	ASSERT_EQ(reg(fast), 0);
	EXPECT_EQ(digest("wrap(fj)", "a"), "wrap(fj-fast):2:98");
	EXPECT_EQ(digest("wrap(wrap(fj))", "a"), "wrap(wrap(fj-fast)):2:99");

	creates = wrap_creates;
	ASSERT_EQ(reg(slower), 0);
	EXPECT_EQ(digest("wrap(fj)", "a"), "wrap(fj-fast):2:98");
	EXPECT_EQ(wrap_creates, creates);

	unreg(fast);
	EXPECT_EQ(digest("wrap(wrap(fj))", "a"), "wrap(wrap(fj-slow)):1:99");
	EXPECT_EQ(digest("wrap(fj-slower)", "a"), "wrap(fj-slower):3:98");
}

// An instance name that outgrows 127 characters fails in the template;
// its error reaches the caller through the request larval.
TEST_F(CryptoApi, TemplateErrorsReachTheCaller)
{
	std::string driver(122, 'k');
	auto f = make_fake("fk", driver.c_str(), 100, 1);

	ASSERT_EQ(reg(f), 0);
	EXPECT_EQ(alloc_error("wrap(fk)"), -ENAMETOOLONG);
}

TEST_F(CryptoApi, KeyedHashNeedsItsKey)
{
	auto f = make_fake("fl", "fl-generic", 100, 9, true);
	auto opt = make_fake("fm", "fm-generic", 100, 9, true);
	u8 out[8];

	opt->alg.base.cra_flags = CRYPTO_ALG_OPTIONAL_KEY;
	ASSERT_EQ(reg(f), 0);
	ASSERT_EQ(reg(opt), 0);

	struct crypto_shash *tfm = crypto_alloc_shash("fl", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_shash_tfm_digest(tfm, (const u8 *)"a", 1, out), -ENOKEY);
	u32 key = 1000;
	EXPECT_EQ(crypto_shash_setkey(tfm, (const u8 *)&key, 4), 0);
	EXPECT_EQ(crypto_shash_tfm_digest(tfm, (const u8 *)"a", 1, out), 0);
	EXPECT_EQ(out[1] | out[2] << 8, 1097);
	EXPECT_EQ(crypto_shash_setkey(tfm, (const u8 *)&key, 3), -EINVAL);
	EXPECT_EQ(crypto_shash_tfm_digest(tfm, (const u8 *)"a", 1, out), -ENOKEY) << "a failed re-key";
	crypto_free_shash(tfm);

	EXPECT_EQ(digest("fm", "a"), "fm-generic:9:97");
}

// Without export and import of its own, an algorithm's state is its
// descriptor: exporting midway and importing into a fresh descriptor
// continues the computation.
TEST_F(CryptoApi, DefaultExportImportContinues)
{
	auto f = make_fake("fn", "fn-generic", 100, 5);

	ASSERT_EQ(reg(f), 0);
	struct crypto_shash *tfm = crypto_alloc_shash("fn", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_shash_statesize(tfm), sizeof(FakeState));

	SHASH_DESC_ON_STACK(d1, tfm);
	SHASH_DESC_ON_STACK(d2, tfm);
	u8 state[HASH_MAX_STATESIZE], out[8];
	d1->tfm = tfm;
	d2->tfm = tfm;
	ASSERT_EQ(crypto_shash_init(d1), 0);
	ASSERT_EQ(crypto_shash_update(d1, (const u8 *)"abc", 3), 0);
	ASSERT_EQ(crypto_shash_export(d1, state), 0);
	ASSERT_EQ(crypto_shash_import(d2, state), 0);
	ASSERT_EQ(crypto_shash_finup(d2, (const u8 *)"d", 1, out), 0);
	EXPECT_EQ(out[1] | out[2] << 8, 'a' + 'b' + 'c' + 'd');
	crypto_free_shash(tfm);
}

// An unkeyed transform is shared by its clone; each destroy drops one
// reference.
TEST_F(CryptoApi, CloningAnUnkeyedTransformShares)
{
	auto f = make_fake("fo", "fo-generic", 100, 5);

	ASSERT_EQ(reg(f), 0);
	struct crypto_shash *tfm = crypto_alloc_shash("fo", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct crypto_shash *clone = crypto_clone_shash(tfm);
	EXPECT_EQ(clone, tfm);
	EXPECT_EQ(refcount_read(&tfm->base.refcnt), 2u);
	crypto_free_shash(clone);
	EXPECT_EQ(refcount_read(&tfm->base.refcnt), 1u);
	crypto_free_shash(tfm);
}

TEST(CryptoTransforms, SizesAndEmptyDestroys)
{
	struct crypto_alg alg = {};

	alg.cra_alignmask = 63;
	alg.cra_ctxsize = 100;
	EXPECT_EQ(crypto_alg_extsize(&alg), 156u);
	crypto_destroy_tfm(nullptr, nullptr);
	crypto_destroy_tfm(ERR_PTR(-ENOMEM), nullptr);
}

// An -EINPROGRESS notice only says a backlogged request started; the
// final result wakes the waiter once.
TEST(CryptoTransforms, RequestDoneWakesOnceWithTheResult)
{
	DECLARE_CRYPTO_WAIT(wait);

	crypto_req_done(&wait, -EINPROGRESS);
	EXPECT_FALSE(completion_done(&wait.completion));
	crypto_req_done(&wait, 0);
	EXPECT_EQ(crypto_wait_req(-EINPROGRESS, &wait), 0);
	EXPECT_FALSE(completion_done(&wait.completion));
}

} // namespace api_test
