// The context mount options on the host: a legacy option string loses
// the module's options and keeps the others in order, quoted values may
// hold commas, and conflicting or repeated options are refused.
#include <gtest/gtest.h>

#include <string>

#include <korvu/slab.h>

#include "../include/mntopts.h"
#include "../include/objsec.h"
#include "server_fixture.h"
#include "te_policy.h"

namespace {

struct MountOptions : ::testing::Test {
	Server server;
	void SetUp() override
	{
		std::string text = "class process { transition dyntransition }\nclass file { read }\n"
				   "type a_t;\ntype b_t;\nuser u roles object_r;\n"
				   "allow a_t a_t:file read;\nsid unlabeled u:object_r:a_t;\n";
		te::Policy p;
		std::string error;
		ASSERT_TRUE(te::compile(text, &p, &error)) << error;
		ASSERT_EQ(server.load(p), 0);
	}
};

struct EatCase {
	const char *options;
	int result;
	const char *kept; /* the string afterwards, on success */
	const char *context, *fscontext, *defcontext, *rootcontext;
};

TEST_F(MountOptions, LegacyStringsLoseTheModuleOptions)
{
	const EatCase cases[] = {
		{"size=1m", 0, "size=1m", nullptr, nullptr, nullptr, nullptr},
		{"context=u:object_r:a_t", 0, "", "u:object_r:a_t", nullptr, nullptr, nullptr},
		{"size=1m,context=u:object_r:a_t,mode=700", 0, "size=1m,mode=700", "u:object_r:a_t", nullptr, nullptr,
		 nullptr},
		{"context=u:object_r:a_t,size=1m", 0, "size=1m", "u:object_r:a_t", nullptr, nullptr, nullptr},
		{"a,fscontext=u:object_r:b_t,b,rootcontext=u:object_r:a_t,c", 0, "a,b,c", nullptr, "u:object_r:b_t",
		 nullptr, "u:object_r:a_t"},
		/* A quoted value is one option, without its quotes. */
		{"defcontext=\"u:object_r:b_t\",x=\"1,2\"", 0, "x=\"1,2\"", nullptr, nullptr, "u:object_r:b_t", nullptr},
		{"seclabel,size=1m", 0, "size=1m", nullptr, nullptr, nullptr, nullptr},
		/* Names that only begin like an option stay. */
		{"contexts=1,seclabel2", 0, "contexts=1,seclabel2", nullptr, nullptr, nullptr, nullptr},
		{"context=u:object_r:a_t,defcontext=u:object_r:b_t", -EINVAL},
		{"context=u:object_r:a_t,context=u:object_r:a_t", -EINVAL},
		{"rootcontext=u:object_r:a_t,rootcontext=u:object_r:b_t", -EINVAL},
		{"context=nobody:object_r:a_t", -EINVAL},
		{"context", 0, "context", nullptr, nullptr, nullptr, nullptr},
	};
	for (const EatCase &c : cases) {
		std::string buf = c.options;
		void *opts = nullptr;
		int rc = sekorvu_sb_eat_hvk_opts(buf.data(), &opts);
		EXPECT_EQ(rc, c.result) << c.options;
		if (rc) {
			EXPECT_EQ(opts, nullptr) << c.options;
			continue;
		}
		EXPECT_STREQ(buf.c_str(), c.kept) << c.options;
		const auto *o = static_cast<const struct sekorvu_mnt_opts *>(opts);
		auto sid_of = [](const char *text) { return text ? Server::sid(text) : 0u; };
		u32 none = 0;
		EXPECT_EQ(o ? o->context_sid : none, sid_of(c.context)) << c.options;
		EXPECT_EQ(o ? o->fscontext_sid : none, sid_of(c.fscontext)) << c.options;
		EXPECT_EQ(o ? o->defcontext_sid : none, sid_of(c.defcontext)) << c.options;
		EXPECT_EQ(o ? o->rootcontext_sid : none, sid_of(c.rootcontext)) << c.options;
		sekorvu_free_mnt_opts(opts);
	}
}

TEST_F(MountOptions, OptionsNeedAPolicyAndAValue)
{
	void *opts = nullptr;
	EXPECT_EQ(sekorvu_add_opt(0, nullptr, &opts), -EINVAL);
	EXPECT_EQ(sekorvu_add_opt(4, nullptr, &opts), 0); /* seclabel takes none and records nothing */
	EXPECT_EQ(opts, nullptr);
	Server::reset();
	EXPECT_EQ(sekorvu_add_opt(0, "u:object_r:a_t", &opts), -EINVAL);
	EXPECT_EQ(opts, nullptr);
}

} // namespace
