// Labelled networking's audit identity: the requester the current task
// makes, the record prefix with and without a subject context, no record
// while auditing is off, and the configuration count at start-up.
#include <gtest/gtest.h>

#include <string>

#include <korvu/audit.h>
#include <korvu/hvk_hooks.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/uidgid.h>
#include <korvu/zaridave.h>

#include <uapi/korvu/audit.h>

#include "../../../kernel/audit_internal.h"
#include "../../../security/security_internal.h"

namespace zaridave_audit_test {

namespace {

/* A module that gives the current task secid 42 and names secids 42 and
 * 43; every other secid has no context. */
int released;

void fake_getsecid(u32 *secid) { *secid = 42; }

int fake_secctx(u32 secid, char **secdata, u32 *seclen)
{
	static char t42[] = "user_u:sys_r:net_t";
	/* Counted, not terminated: the record must take the length. */
	static char t43[] = "staff_tXXXX";
	if (secid == 42) {
		*secdata = t42;
		*seclen = sizeof(t42) - 1;
		return 0;
	}
	if (secid == 43) {
		*secdata = t43;
		*seclen = 7;
		return 0;
	}
	return -ENOENT;
}

void fake_release(char *, u32) { released++; }

const struct hvk_id fake_id = {"fakelabel", 1050};
struct security_hook_list fake_hooks[] = {
	HVK_HOOK_INIT(current_getsecid_subj, fake_getsecid),
	HVK_HOOK_INIT(secid_to_secctx, fake_secctx),
	HVK_HOOK_INIT(release_secctx, fake_release),
};

class ZaridaveAuditTest : public ::testing::Test {
protected:
	int saved_initialized_ = 0;
	u32 saved_enabled_ = 0;
	kuid_t saved_loginuid_;
	unsigned int saved_sessionid_ = 0;

	void SetUp() override
	{
		static bool ready;
		if (!ready) {
			skb_init();
			audit_buffer_cache_init();
			ready = true;
		}
		saved_initialized_ = audit_initialized;
		saved_enabled_ = audit_enabled;
		saved_loginuid_ = current->loginuid;
		saved_sessionid_ = current->sessionid;
		audit_initialized = 1;
		audit_enabled = 1;
		released = 0;
	}
	void TearDown() override
	{
		audit_initialized = saved_initialized_;
		audit_enabled = saved_enabled_;
		current->loginuid = saved_loginuid_;
		current->sessionid = saved_sessionid_;
		hvk_reset_hooks();
		hvk_reset_startup();
		capability_init();
	}

	static void add_fake_module()
	{
		hvk_reset_hooks();
		hvk_reset_startup();
		capability_init();
		security_add_hooks(fake_hooks, 3, &fake_id);
	}

	/* The record's fields after its "audit(...): " header. */
	static std::string body_of(struct audit_buffer *ab)
	{
		size_t len;
		const char *t = audit_buffer_text(ab, &len);
		std::string s(t, len);
		size_t at = s.find("): ");
		return at == std::string::npos ? s : s.substr(at + 3);
	}
};

TEST_F(ZaridaveAuditTest, RequesterIsTheCurrentTask)
{
	current->loginuid = KUIDT_INIT(1000);
	current->sessionid = 7;

	struct netlbl_audit info = {.secid = 99, .loginuid = KUIDT_INIT(5), .sessionid = 5};
	netlbl_netlink_auditinfo(&info);
	/* No module labels subjects: the secid is unknown. */
	EXPECT_EQ(info.secid, 0U);
	EXPECT_EQ(__kuid_val(info.loginuid), 1000U);
	EXPECT_EQ(info.sessionid, 7U);

	add_fake_module();
	netlbl_netlink_auditinfo(&info);
	EXPECT_EQ(info.secid, 42U);
}

TEST_F(ZaridaveAuditTest, RecordPrefix)
{
	add_fake_module();
	struct Case {
		u32 secid;
		u32 loginuid;
		unsigned int sessionid;
		const char *want;
		int releases;
	} cases[] = {
		{0, 1000, 3, "zaridave: auid=1000 ses=3", 0},
		{42, 1000, 3, "zaridave: auid=1000 ses=3 subj=user_u:sys_r:net_t", 1},
		{43, 0, 1, "zaridave: auid=0 ses=1 subj=staff_t", 1},
		/* A secid no module can name gives no subject field. */
		{77, 1000, 3, "zaridave: auid=1000 ses=3", 0},
		/* Never logged in: the unset ids as they stand. */
		{0, (u32)-1, AUDIT_SID_UNSET, "zaridave: auid=4294967295 ses=4294967295", 0},
	};
	for (const Case &c : cases) {
		released = 0;
		struct netlbl_audit info = {.secid = c.secid, .loginuid = KUIDT_INIT(c.loginuid),
					    .sessionid = c.sessionid};
		struct audit_buffer *ab = netlbl_audit_start(AUDIT_MAC_STATUS, &info);
		ASSERT_NE(ab, nullptr) << c.want;
		EXPECT_EQ(body_of(ab), c.want);
		EXPECT_EQ(released, c.releases) << c.want;
		audit_buffer_free(ab);
	}
}

TEST_F(ZaridaveAuditTest, CallersAppendTheirFields)
{
	struct netlbl_audit info = {.secid = 0, .loginuid = KUIDT_INIT(0), .sessionid = 2};
	struct audit_buffer *ab = netlbl_audit_start_common(AUDIT_MAC_STATUS, &info);
	ASSERT_NE(ab, nullptr);
	audit_log_format(ab, " nlbl_domain=%s res=%u", "web", 1);
	EXPECT_EQ(body_of(ab), "zaridave: auid=0 ses=2 nlbl_domain=web res=1");
	audit_buffer_free(ab);
}

TEST_F(ZaridaveAuditTest, NoRecordWhileAuditingIsOff)
{
	add_fake_module();
	audit_enabled = 0;
	struct netlbl_audit info = {.secid = 42, .loginuid = KUIDT_INIT(1000), .sessionid = 3};
	EXPECT_EQ(netlbl_audit_start(AUDIT_MAC_STATUS, &info), nullptr);
	EXPECT_EQ(netlbl_audit_start_common(AUDIT_MAC_STATUS, &info), nullptr);
	/* Nothing was named, so nothing is released. */
	EXPECT_EQ(released, 0);
}

TEST(ZaridaveCount, ZeroAfterStartUp) { EXPECT_EQ(atomic_read(&zaridave_mgmt_protocount), 0); }

} // namespace

} // namespace zaridave_audit_test
