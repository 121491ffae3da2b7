// The hook table: registration, the order of the slots, each wrapper
// convention, and the blob offsets.
#include <gtest/gtest.h>

#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/flow.h>
#include <korvu/fs.h>
#include <korvu/fs_parser.h>
#include <korvu/hvk_hooks.h>
#include <korvu/namei.h>
#include <korvu/security.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../mm/slab.h"
#include "../security_internal.h"

namespace hooks_test {

namespace {

// Each case starts from an empty table and leaves the capability module
// registered again, as every host program starts.
class HookTest : public ::testing::Test {
protected:
	// Removes the capability module too, so the tests see only the hooks they add and the bare
	// defaults.
	void SetUp() override
	{
		hvk_reset_hooks();
		hvk_reset_startup();
	}
	// The table has to be emptied before capability_init, or the test's own hooks would stay
	// registered in front of the capability module.
	void TearDown() override
	{
		hvk_reset_hooks();
		hvk_reset_startup();
		capability_init();
	}
};

// Hooks are plain function pointers and cannot capture anything, so they report through globals
// and take their answers from them. Each test has to clear these before use.
std::vector<std::string> calls;
int first_result, second_result;

int first_open(struct file *) { calls.push_back("first"); return first_result; }
int second_open(struct file *) { calls.push_back("second"); return second_result; }

const struct hvk_id first_id = {"first", 1001};
const struct hvk_id second_id = {"second", 1002};

// At file scope because the table keeps pointers to the entries and TearDown runs after the test
// body has returned.
struct security_hook_list first_hooks[] = {HVK_HOOK_INIT(file_open, first_open)};
struct security_hook_list second_hooks[] = {HVK_HOOK_INIT(file_open, second_open)};

TEST_F(HookTest, FirstObjectionDecides)
{
	// Registration order is call order, which the expected call lists below depend on.
	security_add_hooks(first_hooks, 1, &first_id);
	security_add_hooks(second_hooks, 1, &second_id);

	struct Case {
		int first, second, want;
		std::vector<std::string> called;
	} cases[] = {
		{-EACCES, -EPERM, -EACCES, {"first"}},
		{0, -EPERM, -EPERM, {"first", "second"}},
		{0, 0, 0, {"first", "second"}},
		{1, -EPERM, 1, {"first"}}, // a positive answer stops the walk too
	};
	// The list of calls is compared as well as the result. With -EACCES first and -EPERM second,
	// the result alone would not show whether the second hook had run and been ignored.
	for (const Case &c : cases) {
		calls.clear();
		first_result = c.first;
		second_result = c.second;
		EXPECT_EQ(security_file_open(nullptr), c.want);
		EXPECT_EQ(calls, c.called);
	}
}

// With no module registered, each wrapper returns the default of its hook. Many allow with 0,
// while others return an error telling the caller that nobody handled the request.
TEST_F(HookTest, EmptyHooksGiveTheirDefaults)
{
	struct fs_parameter param = {};
	void *buffer = nullptr;
	// Not 0, so that the check after security_secctx_to_secid can see it being cleared.
	u32 secid = 7;

	EXPECT_EQ(security_file_open(nullptr), 0);
	// -ENOSYS here means that no module claimed the option. It is a neutral answer and not a
	// refusal, which is what the combining walk relies on.
	EXPECT_EQ(security_task_prctl(12345, 0, 0, 0, 0), -ENOSYS);
	EXPECT_EQ(security_fs_context_parse_param(nullptr, &param), -ENOPARAM);
	EXPECT_EQ(security_inode_getsecurity(nullptr, nullptr, "x", &buffer, false), -EOPNOTSUPP);
	EXPECT_EQ(security_socket_getpeersec_dgram(nullptr, nullptr, &secid), -ENOPROTOOPT);
	EXPECT_EQ(security_secid_to_secctx(1, nullptr, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(security_secctx_to_secid("x", 1, &secid), 0);
	EXPECT_EQ(secid, 0u); // cleared before any module runs
	EXPECT_EQ(security_getprocattr(nullptr, 0, "current", nullptr), -EINVAL);
	// The options pointer only has to be non-null here. Options that no module takes are an error,
	// while having no options, as in the next call, is a success.
	EXPECT_EQ(security_sb_set_mnt_opts(nullptr, &param, 0, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(security_sb_set_mnt_opts(nullptr, nullptr, 0, nullptr), 0);
	EXPECT_EQ(security_dentry_init_security(nullptr, 0, nullptr, nullptr, nullptr, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(security_inode_copy_up_xattr(nullptr, "x"), -EOPNOTSUPP);
	EXPECT_EQ(security_inode_getsecctx(nullptr, nullptr, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(security_inode_setsecctx(nullptr, nullptr, 0), 0);
	EXPECT_EQ(security_inode_notifysecctx(nullptr, nullptr, 0), 0);
	EXPECT_EQ(security_ismaclabel("x"), 0);
	EXPECT_EQ(security_perf_event_open(nullptr, 0), 0);
	// The labelled-IPsec, association, queue and port hooks allow by
	// default, and a policy without a label applies to every flow.
	struct xfrm_sec_ctx *ctx = nullptr;
	EXPECT_EQ(security_xfrm_policy_alloc(&ctx, nullptr, 0), 0);
	EXPECT_EQ(security_xfrm_policy_lookup(nullptr, 1), 0);
	EXPECT_EQ(security_xfrm_decode_session(nullptr, &secid), 0);
	EXPECT_EQ(security_inet_conn_request(nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(security_secmark_relabel_packet(1), 0);
	EXPECT_EQ(security_netlink_send(nullptr, nullptr), 0);
	EXPECT_EQ(security_tun_dev_create(), 0);
	EXPECT_EQ(security_sctp_bind_connect(nullptr, 0, nullptr, 0), 0);
	EXPECT_EQ(security_mptcp_add_subflow(nullptr, nullptr), 0);
	EXPECT_EQ(security_ib_pkey_access(nullptr, 0, 0), 0);
}

int prctl_a, prctl_b;
int prctl_first(int, unsigned long, unsigned long, unsigned long, unsigned long) { return prctl_a; }
int prctl_second(int, unsigned long, unsigned long, unsigned long, unsigned long) { return prctl_b; }
struct security_hook_list prctl_hooks_a[] = {HVK_HOOK_INIT(task_prctl, prctl_first)};
struct security_hook_list prctl_hooks_b[] = {HVK_HOOK_INIT(task_prctl, prctl_second)};

int param_a, param_b;
int param_first(struct fs_context *, struct fs_parameter *) { return param_a; }
int param_second(struct fs_context *, struct fs_parameter *) { return param_b; }
struct security_hook_list param_hooks_a[] = {HVK_HOOK_INIT(fs_context_parse_param, param_first)};
struct security_hook_list param_hooks_b[] = {HVK_HOOK_INIT(fs_context_parse_param, param_second)};

// Two hooks do not stop at the first answer that differs from 0. Their neutral value, -ENOSYS or
// -ENOPARAM, is passed over, a 0 from either module marks the request as handled, and the first
// other value wins.
TEST_F(HookTest, CombiningWalks)
{
	security_add_hooks(prctl_hooks_a, 1, &first_id);
	security_add_hooks(param_hooks_a, 1, &first_id);
	security_add_hooks(prctl_hooks_b, 1, &second_id);
	security_add_hooks(param_hooks_b, 1, &second_id);

	// Read {0, -EPERM, -EPERM} as follows: the first module handles the option, the walk goes on,
	// and the second module's refusal replaces the 0. In {5, 0, 5} the positive answer stands
	// although a 0 could follow.
	struct Case {
		int a, b, want;
	} prctl_cases[] = {
		{-ENOSYS, -ENOSYS, -ENOSYS}, {0, -ENOSYS, 0}, {-ENOSYS, 0, 0},
		{0, -EPERM, -EPERM},	     {-EINVAL, 0, -EINVAL}, {5, 0, 5},
	};
	for (const Case &c : prctl_cases) {
		prctl_a = c.a;
		prctl_b = c.b;
		EXPECT_EQ(security_task_prctl(1, 0, 0, 0, 0), c.want) << c.a << " " << c.b;
	}
	Case param_cases[] = {
		{-ENOPARAM, -ENOPARAM, -ENOPARAM}, {0, -ENOPARAM, 0}, {-ENOPARAM, 0, 0},
		{0, -EINVAL, -EINVAL},		   {-EINVAL, 0, -EINVAL},
	};
	// Left empty, since the two test hooks ignore it and return a fixed answer.
	struct fs_parameter param = {};
	for (const Case &c : param_cases) {
		param_a = c.a;
		param_b = c.b;
		EXPECT_EQ(security_fs_context_parse_param(nullptr, &param), c.want) << c.a << " " << c.b;
	}
}

std::vector<std::pair<struct dentry *, struct dentry *>> renames;
int record_rename(struct inode *, struct dentry *from, struct inode *, struct dentry *to)
{
	renames.push_back({from, to});
	return 0;
}
struct security_hook_list rename_hooks[] = {HVK_HOOK_INIT(inode_rename, record_rename)};

// An exchange moves both entries, so a module that knows only one-way renames must be asked about
// each direction. The wrapper does this by calling the hook twice, with the pairs swapped in the
// first call.
TEST_F(HookTest, ExchangeJudgesBothDirections)
{
	security_add_hooks(rename_hooks, 1, &first_id);
	struct dentry a = {}, b = {};

	renames.clear();
	EXPECT_EQ(security_inode_rename(nullptr, &a, nullptr, &b, 0), 0);
	// ASSERT, because the lines after it index the vector.
	ASSERT_EQ(renames.size(), 1u);
	EXPECT_EQ(renames[0].first, &a);

	renames.clear();
	EXPECT_EQ(security_inode_rename(nullptr, &a, nullptr, &b, RENAME_EXCHANGE), 0);
	ASSERT_EQ(renames.size(), 2u);
	EXPECT_EQ(renames[0].first, &b); // the swapped pair first
	EXPECT_EQ(renames[1].first, &a);
}

// One module may register its hooks in several arrays. Four calls with first_id must still count
// as a single module, while each hook takes a slot in its own row of the table.
TEST_F(HookTest, ModuleListedOnceForSeveralLists)
{
	// Static, because the table holds the addresses of these entries beyond the end of this
	// function. The null functions in the other lists are never called, since this test only
	// registers them.
	static struct security_hook_list l1[] = {HVK_HOOK_INIT(file_open, first_open)};
	static struct security_hook_list l2[] = {HVK_HOOK_INIT(file_permission, nullptr)};
	static struct security_hook_list l3[] = {HVK_HOOK_INIT(file_truncate, nullptr)};
	static struct security_hook_list l4[] = {HVK_HOOK_INIT(file_ioctl, nullptr)};
	// Names are listed once the heap works, as after the early start-up.
	int saved_state = slab_state;
	// Changes a global of the allocator, so the old value must be put back below. The checks in
	// between are EXPECTs, which do not leave the function early.
	slab_state = UP;

	security_add_hooks(l1, 1, &first_id);
	security_add_hooks(l2, 1, &first_id);
	security_add_hooks(l3, 1, &first_id);
	security_add_hooks(l4, 1, &first_id);
	security_add_hooks(second_hooks, 1, &second_id);
	EXPECT_EQ(hvk_active_cnt, 2u);
	EXPECT_EQ(hvk_idlist[0], &first_id);
	EXPECT_EQ(hvk_idlist[1], &second_id);
	EXPECT_STREQ(hvk_names_list(), "first,second");
	slab_state = saved_state;
	// Slots fill from 0 in registration order.
	EXPECT_EQ(static_calls_table.file_open[0].hl, &l1[0]);
	// Slot 1 and not 4: the three lists registered in between belong to other hooks and use no
	// file_open slot.
	EXPECT_EQ(static_calls_table.file_open[1].hl, &second_hooks[0]);
	EXPECT_EQ(static_calls_table.file_open[2].hl, nullptr);
}

TEST_F(HookTest, TwelfthFunctionOnOneHookPanics)
{
	// One entry more than a hook has slots, all with the same function, since the limit counts
	// entries and not distinct functions.
	static struct security_hook_list many[HVK_SLOTS + 1];
	for (auto &h : many)
		h = HVK_HOOK_INIT(file_open, first_open);
	// The death test runs the call in a child process, so the panic and the filled table do not
	// touch this one.
	EXPECT_DEATH(security_add_hooks(many, HVK_SLOTS + 1, &first_id), "Ran out of static slots");
}

TEST_F(HookTest, BlobOffsetsAlignToEight)
{
	hvk_reset_blobs();
	// Each structure goes in holding sizes and comes out holding offsets, because
	// hvk_add_blob_sizes overwrites the fields in place. A module later uses the same structure to
	// find its part of a blob.
	struct hvk_blob_sizes a = {}, b = {}, c = {}, d = {};
	a.lbs_inode = 8;
	a.lbs_cred = 8;
	b.lbs_inode = 8;
	c.lbs_inode = 1;
	c.lbs_xattr_count = 1;
	d.lbs_inode = 8;
	d.lbs_xattr_count = 1;
	d.lbs_cred = 3;
	hvk_add_blob_sizes(&a);
	hvk_add_blob_sizes(&b);
	hvk_add_blob_sizes(&c);
	hvk_add_blob_sizes(&d);
	// The inode blob leads with the framework's rcu_head.
	EXPECT_EQ(a.lbs_inode, 16);
	// The framework's head takes 16 bytes, so a covers 16 to 24 and b covers 24 to 32. c needs 1
	// byte at 32 and ends at 33, which is rounded up to 40 for d, and the total becomes 48.
	EXPECT_EQ(b.lbs_inode, 24);
	EXPECT_EQ(c.lbs_inode, 32);
	EXPECT_EQ(d.lbs_inode, 40);
	EXPECT_EQ(blob_sizes.lbs_inode, 48);
	EXPECT_EQ(a.lbs_cred, 0);
	EXPECT_EQ(d.lbs_cred, 8);
	// Only the start of a part is aligned. d takes 3 bytes from offset 8, and the total stays at
	// 11 without rounding.
	EXPECT_EQ(blob_sizes.lbs_cred, 11);
	// Slot counts follow the same rule.
	EXPECT_EQ(c.lbs_xattr_count, 0);
	EXPECT_EQ(d.lbs_xattr_count, 8);
	EXPECT_EQ(blob_sizes.lbs_xattr_count, 9);
	// Needs of 0 stay 0.
	EXPECT_EQ(b.lbs_cred, 0);
	// The fixture does not call this itself, so a test that adds blob sizes must clean up before
	// the next one starts.
	hvk_reset_blobs();
}

// IPsec labels: the first module alone judges a state against a flow;
// every module may stamp a flow's secid, a packet's or a socket's.
std::vector<std::string> flow_calls;
// Set by the test before each call, so that the same hook can play a refusal and a match.
int flow_answer;
int first_match(struct xfrm_state *, struct xfrm_policy *, const struct flowi_common *)
{
	flow_calls.push_back("first");
	return flow_answer;
}
// Returns a match but also records its name, so any call to it shows up even where its answer
// would agree with the first one.
int second_match(struct xfrm_state *, struct xfrm_policy *, const struct flowi_common *)
{
	flow_calls.push_back("second");
	return 1;
}
// Records whether ckall was set, because the flow wrapper has to ask for the last label only and
// not for agreement between all of them.
int first_decode(struct sk_buff *, u32 *secid, int ckall)
{
	flow_calls.push_back(ckall ? "decode checking all" : "decode");
	*secid = 71;
	return 0;
}
void second_sk_secid(const struct sock *, u32 *secid) { *secid = 72; }

TEST_F(HookTest, FlowLabels)
{
	struct flowi_common flic = {};
	// No module: every state matches and no secid is stamped.
	EXPECT_EQ(security_xfrm_state_pol_flow_match(nullptr, nullptr, &flic), 1);
	security_skb_classify_flow(nullptr, &flic);
	security_sk_classify_flow(nullptr, &flic);
	EXPECT_EQ(flic.flowic_secid, 0U);

	// The modules split the work so that each stamp has one source: only the first decodes
	// packets, giving 71, and only the second labels sockets, giving 72.
	static struct security_hook_list first_flow[] = {HVK_HOOK_INIT(xfrm_state_pol_flow_match, first_match),
							 HVK_HOOK_INIT(xfrm_decode_session, first_decode)};
	static struct security_hook_list second_flow[] = {HVK_HOOK_INIT(xfrm_state_pol_flow_match, second_match),
							  HVK_HOOK_INIT(sk_getsecid, second_sk_secid)};
	security_add_hooks(first_flow, 2, &first_id);
	security_add_hooks(second_flow, 2, &second_id);
	// An answer of 1 has to end the walk just as 0 does, which shows that a match is not put to
	// the second module.
	for (int answer : {0, 1}) {
		flow_calls.clear();
		flow_answer = answer;
		EXPECT_EQ(security_xfrm_state_pol_flow_match(nullptr, nullptr, &flic), answer);
		EXPECT_EQ(flow_calls, std::vector<std::string>{"first"});
	}
	flow_calls.clear();
	security_skb_classify_flow(nullptr, &flic);
	EXPECT_EQ(flow_calls, std::vector<std::string>{"decode"});
	EXPECT_EQ(flic.flowic_secid, 71U);
	// flic still holds 71 from the packet, so 72 proves that the socket's label overwrites an
	// earlier stamp.
	security_sk_classify_flow(nullptr, &flic);
	EXPECT_EQ(flic.flowic_secid, 72U);
}

// A module that needs its file part only for some files: the framework
// makes a file's blob when the module says so for the opener, when some
// other module needs every file's part, or later on the module's request.
bool demand_wanted;
// The two counters tell apart the allocation hook, which runs for each file, and the setting up of
// the module's part, which must happen once per blob.
int demand_inits, demand_alloc_hooks;
void *demand_seen_blob;
struct hvk_blob_sizes demand_sizes, eager_sizes;

bool demand_needed(const struct cred *) { return demand_wanted; }
// Called from two places: by the module's own allocation hook when a blob exists at open, and by
// the framework when it makes the blob later on request.
void demand_init(void *blob)
{
	demand_inits++;
	*hvk_blob_at<u32>(blob, demand_sizes.lbs_file) = 0x5a5a;
}
// Must cope with a file that has no blob yet and still return 0, as the open is not to fail for
// that.
int demand_file_alloc(struct file *file)
{
	demand_alloc_hooks++;
	demand_seen_blob = file->f_security;
	if (file->f_security)
		demand_init(file->f_security);
	return 0;
}

const struct hvk_id demand_id = {"demand", 1003};
struct security_hook_list demand_hooks[] = {HVK_HOOK_INIT(file_alloc_security, demand_file_alloc)};

TEST_F(HookTest, FileBlobsOnDemand)
{
	// blob_at_open is true if either of the other two is: an eager module needs its part in every
	// file, and the demand hook may want one for this opener.
	struct Case {
		bool eager_module, wanted, blob_at_open;
	} cases[] = {
		{false, false, false},
		{false, true, true},
		{true, false, true},
		{true, true, true},
	};
	for (const Case &c : cases) {
		hvk_reset_blobs();
		hvk_reset_hooks();
		// Both structures were turned from sizes into offsets in the previous round, so they are
		// cleared and filled with sizes again before being added.
		demand_sizes = {};
		eager_sizes = {};
		demand_sizes.lbs_file = 8;
		eager_sizes.lbs_file = 8;
		hvk_add_blob_sizes(&demand_sizes);
		if (c.eager_module)
			hvk_add_blob_sizes(&eager_sizes);
		// The caches depend on the final sizes, so they are created after the last
		// hvk_add_blob_sizes and before the first file is allocated.
		hvk_create_blob_caches();
		security_add_hooks(demand_hooks, 1, &demand_id);
		hvk_file_blob_on_demand(demand_needed, demand_init);

		demand_wanted = c.wanted;
		demand_inits = demand_alloc_hooks = 0;
		// A pointer that is neither null nor a real blob, so that a hook which saw null can be
		// told from one that never ran.
		demand_seen_blob = reinterpret_cast<void *>(1);
		struct file f = {};
		// demand_needed is asked about the opener's credentials, so the file must carry some.
		f.f_cred = &init_cred;
		ASSERT_EQ(security_file_alloc(&f), 0);
		EXPECT_EQ(f.f_security != nullptr, c.blob_at_open);
		// The allocation hooks run either way, and see the blob if any.
		EXPECT_EQ(demand_alloc_hooks, 1);
		EXPECT_EQ(demand_seen_blob, f.f_security);

		void *blob = hvk_file_blob_get(&f, GFP_KERNEL);
		ASSERT_NE(blob, nullptr);
		EXPECT_EQ(f.f_security, blob);
		// A second request returns the blob already there and must not make or set up another.
		EXPECT_EQ(hvk_file_blob_get(&f, GFP_KERNEL), blob);
		// Made at open or on request, the part starts the same way, once.
		EXPECT_EQ(*hvk_blob_at<u32>(blob, demand_sizes.lbs_file), 0x5a5aU);
		// With a blob at open, the allocation hook has already done the set-up and
		// hvk_file_blob_get must not repeat it. Without one, hvk_file_blob_get has to run it. Both
		// ways add up to 1.
		EXPECT_EQ(demand_inits, 1);
		security_file_free(&f);
		EXPECT_EQ(f.f_security, nullptr);
	}
	hvk_reset_blobs();
}

// TUN queues and InfiniBand contexts keep their blob in a pointer the
// caller owns: the alloc call makes it zeroed and shows it to the
// modules; a module's refusal frees it and leaves the pointer empty.
int owned_alloc_result;
void *owned_seen;
// Writes its mark before it answers, so a refusal comes when the blob is already in use by the
// module and the framework still has to free it.
int tun_alloc(void *security)
{
	owned_seen = security;
	*static_cast<u32 *>(security) = 0x7e;
	return owned_alloc_result;
}
// Leaves the contents alone, so that the test can see the zeroes the framework put there.
int ib_alloc(void *sec)
{
	owned_seen = sec;
	return owned_alloc_result;
}
struct security_hook_list owned_hooks[] = {HVK_HOOK_INIT(tun_dev_alloc_security, tun_alloc),
					   HVK_HOOK_INIT(ib_alloc_security, ib_alloc)};

TEST_F(HookTest, CallerOwnedBlobs)
{
	hvk_reset_blobs();
	struct hvk_blob_sizes sizes = {};
	sizes.lbs_tun_dev = 4;
	sizes.lbs_ib = 4;
	hvk_add_blob_sizes(&sizes);
	security_add_hooks(owned_hooks, 2, &first_id);
	for (int result : {0, -EACCES}) {
		owned_alloc_result = result;
		owned_seen = nullptr;
		// Starts as a junk pointer, so a refusal passes only if the wrapper really stores nullptr
		// in it.
		void *tun = reinterpret_cast<void *>(1);
		EXPECT_EQ(security_tun_dev_alloc_security(&tun), result);
		EXPECT_NE(owned_seen, nullptr);
		if (result) {
			EXPECT_EQ(tun, nullptr);
		} else {
			EXPECT_EQ(tun, owned_seen);
			EXPECT_EQ(*static_cast<u32 *>(tun), 0x7eU);
		}
		// After a refusal tun is nullptr, so this also checks that freeing an empty pointer is
		// accepted.
		security_tun_dev_free_security(tun);
		// Cleared again, or the pointer left by the TUN hook would satisfy the InfiniBand check.
		owned_seen = nullptr;
		void *ib = reinterpret_cast<void *>(1);
		EXPECT_EQ(security_ib_alloc_security(&ib), result);
		EXPECT_NE(owned_seen, nullptr);
		if (result)
			EXPECT_EQ(ib, nullptr);
		else
			EXPECT_EQ(*static_cast<u32 *>(ib), 0U); // zeroed for the module
		security_ib_free_security(ib);
	}
	hvk_reset_blobs();
}

// A new name is compared with the last one in the list only. The second capability in a row is
// dropped, but the one after yama is added again, and hvk_append returns 0 in both cases.
TEST_F(HookTest, NamesListSkipsARepeatedLastName)
{
	// Before anything is appended the list is an empty string and not a null pointer, so callers
	// can print it as it is.
	EXPECT_STREQ(hvk_names_list(), "");
	EXPECT_EQ(hvk_append("lockdown"), 0);
	EXPECT_EQ(hvk_append("capability"), 0);
	EXPECT_EQ(hvk_append("capability"), 0);
	EXPECT_EQ(hvk_append("yama"), 0);
	EXPECT_EQ(hvk_append("capability"), 0);
	EXPECT_STREQ(hvk_names_list(), "lockdown,capability,yama,capability");
}

} // namespace

} // namespace hooks_test
