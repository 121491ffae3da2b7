// File-system contexts: the common superblock-flag words, "source", unknown
// keys, option strings, the message ring, the legacy context's option
// buffer, duplication and cleaning for reuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/fs_super.h>
#include <korvu/net_namespace.h>
#include <korvu/nsproxy.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

namespace fs_context_test {

namespace {

// What the test type's parser was given, in order.
std::vector<std::string> seen;
// These counters and the list above are shared by all tests that use the type; SetUp clears them,
// so a test sees only calls made since its own start.
int init_calls;
int free_calls;

// Stands in for a type that knows every key but "bogus". Returning -ENOPARAM says the key is not
// its own, and the caller sees that as -EINVAL with an "Unknown parameter" message.
int tctx_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	if (std::string(param->key) == "bogus")
		return -ENOPARAM;
	// A string parameter is recorded as "key=value" and a flag as the bare key, so the two forms
	// can be told apart in the expected lists.
	seen.push_back(std::string(param->key) +
		       (param->type == fs_value_is_string ? "=" + std::string(param->string) : ""));
	return 0;
}

void tctx_free(struct fs_context *fc) { free_calls++; }

// Nothing hangs on the context to copy, but the entry has to be there: without a dup operation,
// duplication is refused with -EOPNOTSUPP.
int tctx_dup(struct fs_context *fc, struct fs_context *src) { return 0; }

const struct fs_context_operations tctx_ops = {
	.free = tctx_free,
	.dup = tctx_dup,
	.parse_param = tctx_parse_param,
};

// Runs when a context is created and again when a cleaned one is finished for reuse, so init_calls
// can exceed the number of contexts.
int tctx_init(struct fs_context *fc)
{
	init_calls++;
	fc->ops = &tctx_ops;
	return 0;
}

// Lists the ring from oldest to newest. The positions run on freely and only the mask turns them
// into slots: eight messages from position 1 are read from slots 1 to 7, then 0. The u8 index
// wraps along with the positions.
std::vector<std::string> log_messages(const struct fc_log *log)
{
	std::vector<std::string> out;
	for (u8 i = log->tail; i != log->head; i++)
		out.emplace_back(log->buffer[i & 7]);
	return out;
}

class FsContextTest : public ::testing::Test {
protected:
	struct file_system_type type_ = {.name = "tctx", .init_fs_context = tctx_init};
	// With no init_fs_context, a context for this type becomes a legacy one, which gathers its
	// options in a text buffer.
	struct file_system_type legacy_type_ = {.name = "tlegacy"};
	struct fs_context *fc_ = nullptr;

	void SetUp() override
	{
		seen.clear();
		init_calls = free_calls = 0;
	}

	void TearDown() override
	{
		// A test that puts its context itself must set fc_ to null, or the context would be put
		// twice.
		if (fc_)
			put_fs_context(fc_);
	}

	// Attaches a message log by hand so that tests can read the messages back. The initial usage
	// of 1 is the context's own reference; a duplicate adds another.
	struct fs_context *make(struct file_system_type *type)
	{
		struct fs_context *fc = fs_context_for_mount(type, 0);
		EXPECT_FALSE(IS_ERR(fc));
		auto *log = static_cast<struct fc_log *>(kzalloc(sizeof(struct fc_log), GFP_KERNEL));
		atomic_set(&log->usage, 1);
		fc->log.log = log;
		return fc;
	}

	std::vector<std::string> messages() const { return log_messages(fc_->log.log); }

	// A null value makes the key a flag parameter.
	int set(const char *key, const char *value)
	{
		return vfs_parse_fs_string(fc_, key, value, value ? strlen(value) : 0);
	}
};

TEST_F(FsContextTest, NewContextIsReadyForParameters)
{
	fc_ = make(&type_);
	EXPECT_EQ(init_calls, 1);
	EXPECT_EQ(fc_->purpose, FS_CONTEXT_FOR_MOUNT);
	EXPECT_EQ(fc_->phase, FS_CONTEXT_CREATE_PARAMS);
	EXPECT_TRUE(fc_->need_free);
	EXPECT_STREQ(fc_->log.prefix, "tctx");
	EXPECT_EQ(fc_->sb_flags_mask, 0u);
}

TEST_F(FsContextTest, CommonFlagWordsSetClearAndMark)
{
	// The mask keeps each flag that was mentioned, even if a later word cleared it: "ro" then "rw"
	// leaves flags 0 but mask SB_RDONLY.
	const struct {
		std::vector<const char *> keys;
		unsigned int flags, mask;
	} cases[] = {
		{{"ro", "rw"}, 0, SB_RDONLY},
		{{"rw", "ro"}, SB_RDONLY, SB_RDONLY},
		{{"sync", "dirsync"}, SB_SYNCHRONOUS | SB_DIRSYNC, SB_SYNCHRONOUS | SB_DIRSYNC},
		{{"sync", "async"}, 0, SB_SYNCHRONOUS},
		{{"mand", "lazytime", "nomand"}, SB_LAZYTIME, SB_MANDLOCK | SB_LAZYTIME},
		{{"nolazytime"}, 0, SB_LAZYTIME},
	};
	for (const auto &c : cases) {
		fc_ = make(&type_);
		for (const char *k : c.keys)
			ASSERT_EQ(set(k, nullptr), 0) << k;
		EXPECT_EQ(fc_->sb_flags, c.flags) << c.keys[0];
		EXPECT_EQ(fc_->sb_flags_mask, c.mask) << c.keys[0];
		// The words never reach the type.
		EXPECT_TRUE(seen.empty());
		put_fs_context(fc_);
		fc_ = nullptr;
	}
}

TEST_F(FsContextTest, SourceRules)
{
	fc_ = make(&legacy_type_);

	// The refused flag form leaves the source unset, so the next call still counts as the first.
	EXPECT_EQ(set("source", nullptr), -EINVAL);
	EXPECT_EQ(set("source", "/dev/one"), 0);
	EXPECT_STREQ(fc_->source, "/dev/one");
	EXPECT_EQ(set("source", "/dev/two"), -EINVAL);
	EXPECT_STREQ(fc_->source, "/dev/one");
	EXPECT_EQ(messages(), (std::vector<std::string>{"e Non-string source\n", "e Multiple sources\n"}));
}

TEST_F(FsContextTest, UnknownKeyNamesTypeAndKey)
{
	fc_ = make(&type_);
	EXPECT_EQ(set("bogus", "1"), -EINVAL);
	EXPECT_EQ(messages(), std::vector<std::string>{"e tctx: Unknown parameter 'bogus'\n"});

	// The key is null, so this must be refused before the type's parser builds a string from it.
	struct fs_parameter unnamed = {};
	unnamed.type = fs_value_is_flag;
	EXPECT_EQ(vfs_parse_fs_param(fc_, &unnamed), -EINVAL);
}

TEST_F(FsContextTest, OptionStringSkipsEmptyAndNamelessPieces)
{
	fc_ = make(&type_);
	// Only the first "=" splits a piece, so "a=b=c" is key "a" with value "b=c". "ro" ends up in
	// sb_flags and is therefore missing from the recorded list.
	char opts[] = ",,ro,=x,size=1,a=b=c,flag";
	ASSERT_EQ(generic_parse_monolithic(fc_, opts), 0);
	EXPECT_EQ(fc_->sb_flags, SB_RDONLY);
	EXPECT_EQ(seen, (std::vector<std::string>{"size=1", "a=b=c", "flag"}));

	// The first refusal stops the string.
	seen.clear();
	char bad[] = "one,bogus,two";
	EXPECT_EQ(parse_monolithic_mount_data(fc_, bad), -EINVAL);
	EXPECT_EQ(seen, std::vector<std::string>{"one"});
	EXPECT_EQ(generic_parse_monolithic(fc_, nullptr), 0);
}

TEST(FcLogTest, NinthMessagePushesTheFirstOut)
{
	struct fc_log log = {};
	// Odd messages carry a prefix and even ones do not, so the oldest survivor, 2, and the newest,
	// 9, show both formats.
	for (int i = 1; i <= 9; i++)
		logfc(&log, i % 2 ? "pfx" : nullptr, 'e', "message %d", i);
	std::vector<std::string> got = log_messages(&log);
	ASSERT_EQ(got.size(), 8u);
	EXPECT_EQ(got.front(), "e message 2\n");
	EXPECT_EQ(got.back(), "e pfx: message 9\n");
	// This log belongs to no context that would release it. A set bit in need_free marks a slot
	// whose text was allocated.
	for (unsigned i = 0; i < 8; i++)
		if (log.need_free & (1U << i))
			kfree(log.buffer[i]);

	// Without a log the message goes to the kernel log instead.
	logfc(nullptr, "pfx", 'w', "printed %s", "here");
}

TEST_F(FsContextTest, LegacyContextJoinsIndividualOptions)
{
	fc_ = make(&legacy_type_);
	// A common flag word is consumed before the legacy buffer, so "ro" does not appear in the
	// joined text.
	ASSERT_EQ(set("ro", nullptr), 0);
	ASSERT_EQ(set("a", "1"), 0);
	ASSERT_EQ(set("b", nullptr), 0);
	auto *ctx = static_cast<struct legacy_fs_context *>(fc_->fs_private);
	EXPECT_STREQ(ctx->legacy_data, "a=1,b");
	EXPECT_EQ(ctx->data_size, 5u);

	// Options are joined with commas, so a comma inside a key or value would read as a separator.
	EXPECT_EQ(set("c", "x,y"), -EINVAL);
	EXPECT_EQ(set("c,d", nullptr), -EINVAL);
	char opts[] = "e=f";
	// A whole option string is refused once single options are in, without a message and without
	// touching the buffer.
	EXPECT_EQ(parse_monolithic_mount_data(fc_, opts), -EINVAL);
	EXPECT_STREQ(ctx->legacy_data, "a=1,b");
	EXPECT_EQ(messages(), (std::vector<std::string>{"e VFS: Legacy: Option 'c' contained comma\n",
							"e VFS: Legacy: Option 'c,d' contained comma\n"}));

	// A copy owns its own buffer.
	struct fs_context *copy = vfs_dup_fs_context(fc_);
	ASSERT_FALSE(IS_ERR(copy));
	auto *copy_ctx = static_cast<struct legacy_fs_context *>(copy->fs_private);
	EXPECT_NE(copy_ctx->legacy_data, ctx->legacy_data);
	EXPECT_STREQ(copy_ctx->legacy_data, "a=1,b");
	put_fs_context(copy);
}

TEST_F(FsContextTest, LegacyOptionsHaveALimit)
{
	fc_ = make(&legacy_type_);
	std::string big(4000, 'v');
	ASSERT_EQ(set("k", big.c_str()), 0); // 4,002 bytes
	// 4,002 used; "k=" and 91 bytes plus a comma and the NUL would pass
	// 4,096, 90 bytes fill the buffer exactly.
	std::string more(91, 'w');
	EXPECT_EQ(set("k", more.c_str()), -EINVAL);
	EXPECT_EQ(messages(), std::vector<std::string>{"e VFS: Legacy: Cumulative options too large\n"});
	// 4,002 bytes, a comma, "k=", 90 bytes and the NUL make 4,096. This relies on the refused
	// option having added nothing.
	std::string fits(90, 'w');
	EXPECT_EQ(set("k", fits.c_str()), 0);
}

TEST_F(FsContextTest, LegacyMonolithicThenIndividualFails)
{
	fc_ = make(&legacy_type_);
	char opts[] = "x=1";
	ASSERT_EQ(parse_monolithic_mount_data(fc_, opts), 0);
	EXPECT_EQ(set("y", "2"), -EINVAL);
	EXPECT_EQ(messages(), std::vector<std::string>{"e VFS: Legacy: Can't mix monolithic and individual options\n"});
	EXPECT_EQ(parse_monolithic_mount_data(fc_, opts), -EINVAL);
}

TEST_F(FsContextTest, CleaningForReuse)
{
	fc_ = make(&type_);
	// Not cleaned: nothing to do.
	EXPECT_EQ(finish_clean_context(fc_), 0);
	EXPECT_EQ(init_calls, 1);
	EXPECT_EQ(fc_->phase, FS_CONTEXT_CREATE_PARAMS);

	ASSERT_EQ(set("ro", nullptr), 0);
	// The context owns its source and cleaning frees it, so it must be an allocated string.
	fc_->source = kstrdup("src", GFP_KERNEL);
	fc_->exclusive = true;
	// Cleaning calls the type's free and clears need_free; the type's init runs again only in
	// finish_clean_context, which also moves the phase on to accepting parameters.
	vfs_clean_context(fc_);
	EXPECT_EQ(free_calls, 1);
	EXPECT_FALSE(fc_->need_free);
	EXPECT_EQ(fc_->sb_flags, 0u);
	EXPECT_FALSE(fc_->exclusive);
	EXPECT_EQ(fc_->source, nullptr);
	EXPECT_EQ(fc_->purpose, FS_CONTEXT_FOR_RECONFIGURE);
	EXPECT_EQ(fc_->phase, FS_CONTEXT_AWAITING_RECONF);

	EXPECT_EQ(finish_clean_context(fc_), 0);
	EXPECT_EQ(init_calls, 2);
	EXPECT_TRUE(fc_->need_free);
	EXPECT_EQ(fc_->phase, FS_CONTEXT_RECONF_PARAMS);
}

TEST_F(FsContextTest, DuplicationNeedsTheTypesDup)
{
	fc_ = make(&type_);
	ASSERT_EQ(set("opt", "1"), 0);
	struct fs_context *copy = vfs_dup_fs_context(fc_);
	ASSERT_FALSE(IS_ERR(copy));
	EXPECT_EQ(copy->fs_type, fc_->fs_type);
	// The log is shared, not copied: each context holds one reference to it.
	EXPECT_EQ(copy->log.log, fc_->log.log);
	EXPECT_EQ(atomic_read(&fc_->log.log->usage), 2);
	put_fs_context(copy);
	EXPECT_EQ(atomic_read(&fc_->log.log->usage), 1);

	static const struct fs_context_operations no_dup = {};
	fc_->ops = &no_dup;
	EXPECT_EQ(PTR_ERR(vfs_dup_fs_context(fc_)), -EOPNOTSUPP);
	// Restored so that TearDown releases the context through the type's own operations.
	fc_->ops = &tctx_ops;
}

TEST_F(FsContextTest, ContextsHoldTheRequestersNetworkNamespace)
{
	ASSERT_NE(current->nsproxy, nullptr);
	struct net *net = current->nsproxy->net_ns;
	ASSERT_NE(net, nullptr);
	// The namespace has other holders, so only differences from this count are checked.
	unsigned int before = refcount_read(&net->ns.count);

	fc_ = make(&type_);
	EXPECT_EQ(fc_->net_ns, net);
	EXPECT_EQ(refcount_read(&net->ns.count), before + 1);
	struct fs_context *copy = vfs_dup_fs_context(fc_);
	ASSERT_FALSE(IS_ERR(copy));
	EXPECT_EQ(copy->net_ns, net);
	EXPECT_EQ(refcount_read(&net->ns.count), before + 2);
	put_fs_context(copy);
	EXPECT_EQ(refcount_read(&net->ns.count), before + 1);
	put_fs_context(fc_);
	fc_ = nullptr;
	EXPECT_EQ(refcount_read(&net->ns.count), before);
}

} // namespace

} // namespace fs_context_test
