// UTS names: host and domain names through the system calls, and a new
// namespace that starts as a copy and then changes on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/nsproxy.h>
#include <korvu/sched.h>
#include <korvu/utsname.h>

#include "cred_fixture.h"

namespace utsname_test {

namespace {

class UtsTest : public cred_fixture::CredTest {
protected:
	struct new_utsname saved_;

	void SetUp() override
	{
		CredTest::SetUp();
		uts_ns_init();
		saved_ = init_uts_ns.name;
	}
	void TearDown() override
	{
		init_uts_ns.name = saved_;
		CredTest::TearDown();
	}
};

TEST_F(UtsTest, HostNameLengths)
{
	char name[80];

	memset(name, 'h', sizeof(name));
	struct {
		int len;
		long want;
	} cases[] = {{64, 0}, {65, -EINVAL}, {-1, -EINVAL}, {5, 0}, {0, 0}};
	for (auto c : cases) {
		EXPECT_EQ(ksys_sethostname(name, c.len), c.want) << c.len;
		if (!c.want) {
			EXPECT_EQ(std::string(init_uts_ns.name.nodename), std::string((size_t)c.len, 'h')) << c.len;
		}
	}
	EXPECT_EQ(ksys_setdomainname("example", 7), 0);
	EXPECT_STREQ(init_uts_ns.name.domainname, "example");
	EXPECT_EQ(ksys_setdomainname(name, 65), -EINVAL);
}

TEST_F(UtsTest, GetHostNameTruncatesWithoutTerminator)
{
	char buf[8];

	ASSERT_EQ(ksys_sethostname("(none)", 6), 0);
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(ksys_gethostname(buf, 3), 0);
	EXPECT_EQ(std::string(buf, 4), "(nox");
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(ksys_gethostname(buf, 8), 0);
	EXPECT_STREQ(buf, "(none)");
	EXPECT_EQ(ksys_gethostname(buf, -1), -EINVAL);
}

TEST_F(UtsTest, NewNamespaceCopiesThenDiverges)
{
	struct uts_namespace *same = copy_utsname(0, &init_user_ns, &init_uts_ns);
	EXPECT_EQ(same, &init_uts_ns);
	put_uts_ns(same);

	struct uts_namespace *ns = copy_utsname(CL_NEW_UTS_NS, &init_user_ns, &init_uts_ns);
	ASSERT_FALSE(IS_ERR(ns));
	EXPECT_STREQ(ns->name.sysname, "Korvu");
	EXPECT_STREQ(ns->name.nodename, init_uts_ns.name.nodename);

	// Running in a namespace set that holds the new one, the calls see
	// and change it alone.
	struct nsproxy set = init_nsproxy;
	set.uts_ns = ns;
	struct nsproxy *saved = current->nsproxy;
	current->nsproxy = &set;
	EXPECT_EQ(ksys_sethostname("inner", 5), 0);
	struct new_utsname seen;
	EXPECT_EQ(ksys_newuname(&seen), 0);
	current->nsproxy = saved;

	EXPECT_STREQ(seen.nodename, "inner");
	EXPECT_STRNE(init_uts_ns.name.nodename, "inner");
	put_uts_ns(ns);
}

} // namespace

} // namespace utsname_test
