// zid4's mount options, one at a time through the parameter hook: the bits
// each sets or clears in the value and mask words, the scalar values and
// their limits with the exact refusal texts, the reversed meaning of a
// zero value, the DAX choices, removed options, the remount rules, and
// the consistency checks and apply that follow parsing.
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/errno.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/dcache.h>
#include <korvu/jiffies.h>
#include <korvu/quotaops.h>
#include <korvu/seq_file.h>
#include <korvu/user_namespace.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../zid4.h"

namespace zid4_options_test {

// Starts zeroed, so a non-zero field in ctx was set by the options. ctx can own the heap strings
// in s_qf_names, while copying or assigning a Parsed copies bare pointers: call free_ctx before
// reusing a variable whose context still holds names.
struct Parsed {
	int err = 0;
	struct zid4_fs_context ctx = {};
	std::string log;
};

// Parses `opts` in order ("name" for a flag, "name=value" otherwise).
Parsed parse(const std::vector<std::string> &opts, bool remount = false)
{
	Parsed p;
	LogCapture log;
	struct fs_context fc = {};
	fc.fs_private = &p.ctx;
	fc.purpose = remount ? FS_CONTEXT_FOR_RECONFIGURE : FS_CONTEXT_FOR_MOUNT;
	fc.log.prefix = "zid4";
	for (const std::string &o : opts) {
		// Only the first '=' splits the option. With none, eq is npos and substr(0, npos) yields
		// the whole string as the key.
		size_t eq = o.find('=');
		std::string key = o.substr(0, eq);
		struct fs_parameter param = {};
		param.key = key.c_str();
		std::string value;
		if (eq == std::string::npos) {
			param.type = fs_value_is_flag;
		} else {
			// "usrjquota=" lands here with an empty value and stays a string of size 0. That is a
			// different parameter from the bare flag, and the tests that clear a quota name rely
			// on it.
			value = o.substr(eq + 1);
			param.type = fs_value_is_string;
			param.string = kstrdup(value.c_str(), GFP_KERNEL);
			param.size = value.size();
		}
		p.err = zid4_parse_param(&fc, &param);
		// Frees whatever pointer param.string holds after the hook returns, so a hook that keeps
		// the string has to null the field first. For a flag the pointer is still null and kfree
		// does nothing.
		kfree(param.string);
		// Parsing stops at the first refusal; ctx then keeps what the earlier options recorded,
		// and the log keeps their messages too.
		if (p.err)
			break;
	}
	p.log = log.text();
	return p;
}

// Releases the quota file names a context still owns. Each pointer is nulled after the free, so a
// second call, or a call on a context whose names were moved away, does no harm.
void free_ctx(Parsed &p)
{
	for (char *&n : p.ctx.s_qf_names) {
		kfree(n);
		n = nullptr;
	}
}

// The mask says which bits an option speaks about, and vals says what they become. "bsddf" gives
// vals 0 with mask 0x80, an explicit clear, which differs from mask 0, where the bit is not
// mentioned. Rows that leave out vals2 and mask2 get zeros, so they also demand that the second
// word stays untouched.
struct BitCase {
	const char *option;
	unsigned vals, mask;   // s_mount_opt after parsing
	unsigned vals2, mask2; // s_mount_opt2
};

class OptionBits : public ::testing::TestWithParam<BitCase> {};

TEST_P(OptionBits, SetAndClearTheirBits)
{
	const BitCase &c = GetParam();
	Parsed p = parse({c.option});
	EXPECT_EQ(p.err, 0) << p.log;
	// Whole words are compared, not single bits, so an option that touches one extra bit fails
	// here.
	EXPECT_EQ(p.ctx.vals_s_mount_opt, c.vals);
	EXPECT_EQ(p.ctx.mask_s_mount_opt, c.mask);
	EXPECT_EQ(p.ctx.vals_s_mount_opt2, c.vals2);
	EXPECT_EQ(p.ctx.mask_s_mount_opt2, c.mask2);
	free_ctx(p);
}

// Choices that exclude each other mask their whole field: errors=panic is 0x40 within 0x70, so an
// earlier 0x10 or 0x20 is dropped. The quota options share 0x40000 and add a bit of their own
// (0x80000, 0x100000 or 0x200000); noquota clears the union, 0x3C0000. auto_da_alloc is inverted,
// because bit 0x10000 means off: the plain flag clears it and "=0" sets it. delalloc and
// journal_checksum also leave a mark in the second word, which their negated forms do not touch.
INSTANTIATE_TEST_SUITE_P(
	Table, OptionBits,
	::testing::Values(BitCase{"minixdf", 0x80, 0x80}, BitCase{"bsddf", 0, 0x80}, BitCase{"grpid", 0x4, 0x4},
			  BitCase{"bsdgroups", 0x4, 0x4}, BitCase{"sysvgroups", 0, 0x4}, BitCase{"nouid32", 0x2000, 0x2000},
			  BitCase{"debug", 0x8, 0x8}, BitCase{"user_xattr", 0x4000, 0x4000}, BitCase{"acl", 0x8000, 0x8000},
			  BitCase{"noload", 0x100, 0x100}, BitCase{"norecovery", 0x100, 0x100},
			  BitCase{"errors=remount-ro", 0x20, 0x70}, BitCase{"errors=panic", 0x40, 0x70},
			  BitCase{"errors=continue", 0x10, 0x70}, BitCase{"data=journal", 0x400, 0xC00},
			  BitCase{"data=ordered", 0x800, 0xC00}, BitCase{"data=writeback", 0xC00, 0xC00},
			  BitCase{"data_err=abort", 0x10000000, 0x10000000}, BitCase{"data_err=ignore", 0, 0x10000000},
			  BitCase{"quota", 0xC0000, 0xC0000}, BitCase{"usrquota", 0xC0000, 0xC0000},
			  BitCase{"grpquota", 0x140000, 0x140000}, BitCase{"prjquota", 0x240000, 0x240000},
			  BitCase{"noquota", 0, 0x3C0000}, BitCase{"barrier", 0x20000, 0x20000},
			  BitCase{"barrier=1", 0x20000, 0x20000}, BitCase{"barrier=0", 0, 0x20000},
			  BitCase{"nobarrier", 0, 0x20000}, BitCase{"auto_da_alloc", 0, 0x10000},
			  BitCase{"auto_da_alloc=0", 0x10000, 0x10000}, BitCase{"noauto_da_alloc", 0x10000, 0x10000},
			  BitCase{"delalloc", 0x8000000, 0x8000000, 0x1, 0x1}, BitCase{"nodelalloc", 0, 0x8000000},
			  BitCase{"journal_checksum", 0x800000, 0x800000, 0x8, 0x8},
			  BitCase{"nojournal_checksum", 0, 0x800000},
			  BitCase{"journal_async_commit", 0x1800000, 0x1800000, 0x8, 0x8},
			  BitCase{"dioread_nolock", 0x400000, 0x400000}, BitCase{"dioread_lock", 0, 0x400000},
			  BitCase{"nodioread_nolock", 0, 0x400000}, BitCase{"discard", 0x40000000, 0x40000000},
			  BitCase{"nodiscard", 0, 0x40000000}, BitCase{"warn_on_error", 0x2000000, 0x2000000},
			  BitCase{"nowarn_on_error", 0, 0x2000000}, BitCase{"block_validity", 0x20000000, 0x20000000},
			  BitCase{"noblock_validity", 0, 0x20000000}, BitCase{"init_itable", 0x80000000u, 0x80000000u},
			  BitCase{"noinit_itable", 0, 0x80000000u}, BitCase{"nombcache", 0x1, 0x1},
			  BitCase{"no_mbcache", 0x1, 0x1}, BitCase{"no_prefetch_block_bitmaps", 0x4000000, 0x4000000},
			  BitCase{"abort", 0, 0, 0x100, 0x100}, BitCase{"dax", 0x200, 0x200, 0, 0x20},
			  BitCase{"dax=always", 0x200, 0x200, 0, 0x20}, BitCase{"dax=never", 0, 0x200, 0x20, 0x20},
			  BitCase{"dax=inode", 0, 0x200, 0x40, 0x60}, BitCase{"mb_optimize_scan=1", 0, 0, 0x80, 0x80},
			  BitCase{"mb_optimize_scan=0", 0, 0, 0, 0x80}),
	[](const auto &info) {
		// Test names may hold only letters, digits and underscores, and must differ within the
		// suite: "errors=remount-ro" becomes errors_remount_ro, and "barrier=1" becomes barrier_1,
		// distinct from barrier.
		std::string n = info.param.option;
		for (char &ch : n)
			if (ch == '=' || ch == '-')
				ch = '_';
		return n;
	});

// Valued options: accepted values and the refusals at their limits.
TEST(Options, CommitInterval)
{
	// Zero does not mean no interval: it selects the default of 5 seconds. The value is stored in
	// jiffies, hence the HZ factor, and the spec bit is set as for any other value.
	Parsed p = parse({"commit=0"});
	EXPECT_EQ(p.err, 0);
	EXPECT_EQ(p.ctx.s_commit_interval, 5ul * HZ);
	EXPECT_TRUE(p.ctx.spec & ZID4_SPEC_s_commit_interval);
	// 8589934 is itself accepted; 8589935 is the first value refused.
	p = parse({"commit=8589934"});
	EXPECT_EQ(p.err, 0);
	EXPECT_EQ(p.ctx.s_commit_interval, 8589934ul * HZ);
	p = parse({"commit=8589935"});
	EXPECT_EQ(p.err, -EINVAL);
	EXPECT_NE(p.log.find("ZID4-fs: Invalid commit interval 8589935, must be smaller than 8589934\n"),
		  std::string::npos)
		<< p.log;
}

// err and message are independent: a removed option returns 0 and still logs a notice, so a row
// can have a message without an error.
struct ValueCase {
	const char *option;
	int err;
	const char *message; // "" for none
};

class ValuedOptions : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValuedOptions, AcceptOrRefuse)
{
	const ValueCase &c = GetParam();
	Parsed p = parse({c.option});
	EXPECT_EQ(p.err, c.err) << p.log;
	if (*c.message) {
		// The trailing newline pins the end of the message, so a longer text that merely begins
		// the same way does not match.
		EXPECT_NE(p.log.find(std::string("ZID4-fs: ") + c.message + "\n"), std::string::npos) << p.log;
	} else {
		// An accepted value with no message must be silent: any line with the file system's prefix
		// fails the case.
		EXPECT_EQ(p.log.find("ZID4-fs"), std::string::npos) << p.log;
	}
	free_ctx(p);
}

// The limits are tested from both sides. For inode_readahead_blks, 0 and 2^30 (1073741824) pass,
// while 3 is no power of two and 2^31 (2147483648) is too large. For debug_want_extra_isize, 3 and
// 2 are both refused, so being even is not enough. The two readahead refusals carry the prefix in
// their own text, so it stands twice in the log line.
INSTANTIATE_TEST_SUITE_P(
	Table, ValuedOptions,
	::testing::Values(ValueCase{"inode_readahead_blks=0", 0, ""},
			  ValueCase{"inode_readahead_blks=1073741824", 0, ""},
			  ValueCase{"inode_readahead_blks=3", -EINVAL,
				    "ZID4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31"},
			  ValueCase{"inode_readahead_blks=2147483648", -EINVAL,
				    "ZID4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31"},
			  ValueCase{"journal_ioprio=7", 0, ""},
			  ValueCase{"journal_ioprio=8", -EINVAL, "Invalid journal IO priority (must be 0-7)"},
			  ValueCase{"debug_want_extra_isize=32", 0, ""},
			  ValueCase{"debug_want_extra_isize=3", -EINVAL, "Invalid want_extra_isize 3"},
			  ValueCase{"debug_want_extra_isize=2", -EINVAL, "Invalid want_extra_isize 2"},
			  ValueCase{"mb_optimize_scan=2", -EINVAL, "mb_optimize_scan should be set to 0 or 1."},
			  ValueCase{"oldalloc", 0, "Ignoring removed oldalloc option"},
			  ValueCase{"nobh", 0, "Ignoring removed nobh option"},
			  ValueCase{"journal=5", 0, "Ignoring removed journal option"},
			  ValueCase{"check=none", 0, "Ignoring removed check option"},
			  ValueCase{"inlinecrypt", 0, "inline encryption not supported"},
			  ValueCase{"usrjquota=a/b", -EINVAL, "quotafile must be on filesystem root"},
			  ValueCase{"stripe=16", 0, ""}, ValueCase{"max_dir_size_kb=100", 0, ""}),
	[](const auto &info) {
		std::string n = info.param.option;
		for (char &ch : n)
			if (!isalnum((unsigned char)ch))
				ch = '_';
		return n;
	});

TEST(Options, ScalarsAreRecordedWithTheirSpecBits)
{
	Parsed p = parse({"journal_ioprio=7", "init_itable=0", "stripe=16", "min_batch_time=3", "max_batch_time=9",
			  "journal_dev=2049", "sb=8193"});
	ASSERT_EQ(p.err, 0) << p.log;
	// The given priority 7 sits in the low bits, with 0x4000 added above it, so the field does not
	// hold the bare number.
	EXPECT_EQ(p.ctx.journal_ioprio, 0x4007u);
	// An explicit 0 is kept as 0. Only its spec bit, checked below, tells it from an option that
	// was never given.
	EXPECT_EQ(p.ctx.s_li_wait_mult, 0u);
	EXPECT_EQ(p.ctx.s_stripe, 16ul);
	EXPECT_EQ(p.ctx.s_min_batch_time, 3u);
	EXPECT_EQ(p.ctx.s_max_batch_time, 9u);
	EXPECT_EQ(p.ctx.journal_devnum, 2049ul);
	EXPECT_EQ(p.ctx.s_sb_block, 8193ull);
	// Compared for equality, so each option must set its own spec bit and no other.
	EXPECT_EQ(p.ctx.spec, (unsigned)(ZID4_SPEC_JOURNAL_IOPRIO | ZID4_SPEC_s_li_wait_mult | ZID4_SPEC_s_stripe |
					 ZID4_SPEC_s_min_batch_time | ZID4_SPEC_s_max_batch_time |
					 ZID4_SPEC_JOURNAL_DEV | ZID4_SPEC_s_sb_block));
	// Without a value the multiplier becomes 10, not 0.
	p = parse({"init_itable"});
	EXPECT_EQ(p.ctx.s_li_wait_mult, 10u);
}

TEST(Options, LaterOptionsOverrideEarlierOnes)
{
	Parsed p = parse({"errors=panic", "data=journal", "errors=continue", "barrier", "nobarrier", "data=writeback"});
	ASSERT_EQ(p.err, 0);
	// Traced: errors=panic sets 0x40, then errors=continue clears the 0x70 field and sets 0x10;
	// data=journal sets 0x400, then data=writeback fills the 0xC00 field; barrier sets 0x20000 and
	// nobarrier clears it again.
	EXPECT_EQ(p.ctx.vals_s_mount_opt, 0x10u | 0xC00u);
	// The mask only grows. 0x20000 stays in it although the barrier value ended at 0, which
	// records that the barrier is to be turned off rather than left as it was.
	EXPECT_EQ(p.ctx.mask_s_mount_opt, 0x70u | 0xC00u | 0x20000u);
}

TEST(Options, RemountRules)
{
	// The two options differ on remount: sb is accepted with a notice but sets no spec bit, so
	// nothing is recorded as given, whereas journal_dev fails the parse.
	Parsed p = parse({"sb=5"}, true);
	EXPECT_EQ(p.err, 0);
	EXPECT_FALSE(p.ctx.spec & ZID4_SPEC_s_sb_block);
	EXPECT_NE(p.log.find("ZID4-fs: Ignoring sb option on remount\n"), std::string::npos) << p.log;
	p = parse({"journal_dev=5"}, true);
	EXPECT_EQ(p.err, -EINVAL);
	EXPECT_NE(p.log.find("ZID4-fs: Cannot specify journal on remount\n"), std::string::npos) << p.log;
}

TEST(Options, JournalledQuotaNames)
{
	// Giving the same name twice is harmless; only a different name for the same quota type is
	// refused, as the next case shows.
	Parsed p = parse({"usrjquota=aquota.user", "usrjquota=aquota.user"});
	ASSERT_EQ(p.err, 0) << p.log;
	ASSERT_NE(p.ctx.s_qf_names[USRQUOTA], nullptr);
	EXPECT_STREQ(p.ctx.s_qf_names[USRQUOTA], "aquota.user");
	free_ctx(p);
	p = parse({"usrjquota=a", "usrjquota=b"});
	EXPECT_EQ(p.err, -EINVAL);
	EXPECT_NE(p.log.find("ZID4-fs: user quota file already specified\n"), std::string::npos) << p.log;
	free_ctx(p);
	// An empty name clears one recorded before.
	p = parse({"grpjquota=aquota.group", "grpjquota="});
	ASSERT_EQ(p.err, 0) << p.log;
	EXPECT_EQ(p.ctx.s_qf_names[GRPQUOTA], nullptr);
	// The pointer is null again, just as if no name had been given. The bit in qname_spec is what
	// records a request to remove the name, and a later remount depends on that difference.
	EXPECT_EQ(p.ctx.qname_spec, 1u << GRPQUOTA);
	EXPECT_TRUE(p.ctx.spec & ZID4_SPEC_JQUOTA);
}

TEST(Options, UnknownOptionsAreRefused)
{
	Parsed p = parse({"no_such_option"});
	// Only the sign is checked, so the exact error code is not pinned. The second case has a known
	// key with a value outside its list.
	EXPECT_LT(p.err, 0);
	p = parse({"errors=sometimes"});
	EXPECT_LT(p.err, 0);
}

// The consistency check and apply over a per-mount record.
// A super block with no device behind it, enough for the consistency
// check and apply.
struct BareSb {
	// The constructor links the three records by address, sb to sbi and sbi to es. A copy would
	// still point into the original, so keep the object in place.
	struct zid4_super_block es = {};
	struct zid4_sb_info sbi = {};
	struct super_block sb = {};
	BareSb()
	{
		sb.s_fs_info = &sbi;
		sbi.s_es = &es;
		// Bounds the extra inode size: with 256, a request for 130 is refused and one for 32 is
		// accepted.
		sbi.s_inode_size = 256;
	}
};

TEST(Options, ConsistencyAndApply)
{
	BareSb bare;
	struct zid4_sb_info &sbi = bare.sbi;
	struct super_block &sb = bare.sb;
	// Both bits start set so that the final apply has something to clear: nobarrier must remove
	// the first and errors=panic must replace the second.
	sbi.s_mount_opt = ZID4_MOUNT_BARRIER | ZID4_MOUNT_ERRORS_RO;

	// 130 passes the parser, which has no inode size to compare it with; the refusal comes from
	// the consistency check, which is given the super block.
	Parsed p = parse({"debug_want_extra_isize=130"});
	ASSERT_EQ(p.err, 0);
	struct fs_context fc = {};
	fc.fs_private = &p.ctx;
	{
		LogCapture log;
		EXPECT_EQ(zid4_check_opt_consistency(&fc, &sb), -EINVAL);
		EXPECT_NE(log.text().find("ZID4-fs: Invalid want_extra_isize 130\n"), std::string::npos) << log.text();
	}
	p = parse({"prjquota"});
	fc.fs_private = &p.ctx;
	{
		// Each check gets its own capture in its own scope, so a message from an earlier one
		// cannot satisfy this search.
		LogCapture log;
		EXPECT_EQ(zid4_check_opt_consistency(&fc, &sb), -EINVAL);
		EXPECT_NE(log.text().find("Project quota feature not enabled. Cannot enable project quota enforcement."),
			  std::string::npos);
	}
	// The user file name and the old usrquota option are for the same type, so the check gets past
	// mixing and stops at the missing jqfmt.
	p = parse({"usrjquota=aquota.user", "usrquota"});
	fc.fs_private = &p.ctx;
	{
		LogCapture log;
		EXPECT_EQ(zid4_check_opt_consistency(&fc, &sb), -EINVAL);
		EXPECT_NE(log.text().find("ZID4-fs: journaled quota format not specified\n"), std::string::npos)
			<< log.text();
	}
	free_ctx(p);

	p = parse({"nobarrier", "errors=panic", "commit=7", "debug_want_extra_isize=32", "resuid=5"});
	fc.fs_private = &p.ctx;
	EXPECT_EQ(zid4_check_opt_consistency(&fc, &sb), 0);
	zid4_apply_options(&fc, &sb);
	// Equality proves both halves: barrier and the remount-ro bit are gone, and panic is the only
	// bit left. The refused contexts above were never applied, so the starting value was still in
	// place.
	EXPECT_EQ(sbi.s_mount_opt, (unsigned)ZID4_MOUNT_ERRORS_PANIC);
	EXPECT_EQ(sbi.s_commit_interval, 7ul * HZ);
	EXPECT_EQ(sbi.s_want_extra_isize, 32u);
	EXPECT_EQ(__kuid_val(sbi.s_resuid), 5u);
}

// Quota file names against those of the mount: while quotas are on the
// names and the format stay as mounted, the old quota options do not mix
// with a mounted name, and a mounted format stands for a missing one; the
// quota feature makes the names ignored. Apply moves the names into the
// mount, which counts as journalled quota from then on.
TEST(Options, JournalledQuotaAgainstTheMount)
{
	// Each row is checked against a mount that already has the user file "aquota.user" in format
	// vfsv1. loaded marks quotas as running, feature sets the on-disk quota feature, and err and
	// message are what the check must give.
	struct Case {
		const char *what;
		std::vector<std::string> opts;
		bool loaded, feature;
		int err;
		const char *message;
	} cases[] = {
		{"name dropped while on", {"usrjquota="}, true, false, -EINVAL,
		 "Cannot change journaled quota options when quota turned on"},
		{"name given while on", {"grpjquota=aquota.group"}, true, false, -EINVAL,
		 "Cannot change journaled quota options when quota turned on"},
		{"another name", {"usrjquota=other"}, false, false, -EINVAL, "user quota file already specified"},
		{"another format while on", {"jqfmt=vfsv0"}, true, false, -EINVAL,
		 "Cannot change journaled quota options when quota turned on"},
		{"quota off while on", {"noquota"}, true, false, -EINVAL, "Cannot change quota options when quota turned on"},
		{"old options beside a mounted name", {"grpquota"}, false, false, -EINVAL, "old and new quota format mixing"},
		{"the same name, the mounted format", {"usrjquota=aquota.user"}, true, false, 0, ""},
		{"the quota feature", {"grpjquota=g", "usrquota"}, false, true, 0,
		 "Journaled quota options ignored when QUOTA feature is enabled"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		BareSb bare;
		struct zid4_sb_info &sbi = bare.sbi;
		struct super_block &sb = bare.sb;
		// Must come from the kernel allocator, since the mount owns its names and
		// zid4_replace_qf_names releases them at the end of the loop.
		sbi.s_qf_names[USRQUOTA] = kstrdup("aquota.user", GFP_KERNEL);
		sbi.s_jquota_fmt = QFMT_VFS_V1;
		sbi.s_mount_opt = ZID4_MOUNT_QUOTA;
		// Only user quota is marked as on, yet the row that gives a group file is refused as well:
		// one running type freezes the names of both.
		if (c.loaded)
			sb.s_dquot.flags = dquot_state_flag(DQUOT_USAGE_ENABLED, USRQUOTA);
		if (c.feature)
			bare.es.s_feature_ro_compat = cpu_to_le32(ZID4_FEATURE_RO_COMPAT_QUOTA);
		Parsed p = parse(c.opts, true);
		// Each row parses without error, because the parser sees only the context; the refusals
		// come from the check below.
		ASSERT_EQ(p.err, 0) << p.log;
		struct fs_context fc = {};
		fc.fs_private = &p.ctx;
		LogCapture log;
		EXPECT_EQ(zid4_check_opt_consistency(&fc, &sb), c.err);
		// For a row without a message the search text is empty, which is found in any log, so this
		// line then passes by itself.
		EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		if (c.err == 0) {
			zid4_apply_options(&fc, &sb);
			// The feature keeps names out of the mount.
			EXPECT_EQ(sbi.s_qf_names[GRPQUOTA], nullptr);
			EXPECT_STREQ(sbi.s_qf_names[USRQUOTA], "aquota.user");
		}
		free_ctx(p);
		// A null source with a bit for each quota type clears all the names the mount holds.
		// free_ctx only covers those still in the context, so both calls are needed.
		zid4_replace_qf_names(&sbi, nullptr, (1u << ZID4_MAXQUOTAS) - 1);
	}

	BareSb bare;
	struct zid4_sb_info &sbi = bare.sbi;
	struct super_block &sb = bare.sb;
	Parsed p = parse({"usrjquota=aquota.user", "grpjquota=aquota.group", "jqfmt=vfsv1"});
	ASSERT_EQ(p.err, 0) << p.log;
	struct fs_context fc = {};
	fc.fs_private = &p.ctx;
	ASSERT_EQ(zid4_check_opt_consistency(&fc, &sb), 0);
	// The check alone does not alter the mount; journalled quota begins with the apply that
	// follows.
	EXPECT_FALSE(zid4_journalled_quota(&sb));
	zid4_apply_options(&fc, &sb);
	EXPECT_STREQ(sbi.s_qf_names[USRQUOTA], "aquota.user");
	EXPECT_STREQ(sbi.s_qf_names[GRPQUOTA], "aquota.group");
	// The pointer was moved, not copied. The context no longer owns the name, so p can be
	// reassigned below without free_ctx.
	EXPECT_EQ(p.ctx.s_qf_names[USRQUOTA], nullptr);
	EXPECT_EQ(sbi.s_jquota_fmt, QFMT_VFS_V1);
	// No quota option was given here: the file names are enough to turn quota on.
	EXPECT_TRUE(sbi.s_mount_opt & ZID4_MOUNT_QUOTA);
	EXPECT_TRUE(zid4_journalled_quota(&sb));
	// An empty name on remount takes the user file away.
	p = parse({"usrjquota="}, true);
	fc.fs_private = &p.ctx;
	ASSERT_EQ(zid4_check_opt_consistency(&fc, &sb), 0);
	zid4_apply_options(&fc, &sb);
	// The remount context holds a null user name with its qname_spec bit set, so the user file
	// goes. The group type was not mentioned, so its name stays.
	EXPECT_EQ(sbi.s_qf_names[USRQUOTA], nullptr);
	EXPECT_STREQ(sbi.s_qf_names[GRPQUOTA], "aquota.group");
	zid4_replace_qf_names(&sbi, nullptr, (1u << ZID4_MAXQUOTAS) - 1);
	EXPECT_FALSE(zid4_journalled_quota(&sb));
}

// A mount whose options are its defaults: barrier, delalloc, inode-table
// initialisation, user attributes, ACLs, data=ordered and remount-ro on
// errors, as the superblock records them.
struct Shown {
	// Holds pointers into itself (sb to sbi, seq to buf and sb), so it must not be copied. Each
	// case changes one copy of a setting after construction, which makes it differ from the
	// recorded default.
	struct zid4_super_block es = {};
	struct zid4_sb_info sbi = {};
	struct super_block sb = {};
	char buf[4096];
	struct seq_file seq = {};

	Shown()
	{
		sb.s_fs_info = &sbi;
		sbi.s_es = &es;
		sbi.s_sb_block = 1;
		// The errors behaviour is compared with this on-disk field, not with s_def_mount_opt, so
		// it has to agree with ZID4_MOUNT_ERRORS_RO below or "errors=" would be listed.
		es.s_errors = cpu_to_le16(ZID4_ERRORS_RO);
		sbi.s_def_mount_opt = ZID4_MOUNT_XATTR_USER | ZID4_MOUNT_POSIX_ACL | ZID4_MOUNT_BARRIER |
				      ZID4_MOUNT_DELALLOC | ZID4_MOUNT_ORDERED_DATA | ZID4_MOUNT_ERRORS_RO |
				      ZID4_MOUNT_INIT_INODE_TABLE;
		sbi.s_mount_opt = sbi.s_def_mount_opt;
		sbi.s_def_mount_opt2 = sbi.s_mount_opt2 = ZID4_MOUNT2_MB_OPTIMIZE_SCAN;
		// Enough groups for the optimised scan to count as the default; with 4 groups the same
		// setting is listed as mb_optimize_scan=1.
		sbi.s_groups_count = 16;
		sbi.s_commit_interval = ZID4_DEF_COMMIT_SECONDS * HZ;
		sbi.s_max_batch_time = 15000;
		sbi.s_inode_readahead_blks = 32;
		sbi.s_li_wait_mult = ZID4_DEF_LI_WAIT_MULT;
		seq.buf = buf;
		seq.size = sizeof(buf);
		seq.private_ = &sb;
	}
	std::string mount_table()
	{
		// Rewinds the buffer so that a second call does not append to the first. The result is cut
		// by count, not by a terminator.
		seq.count = 0;
		EXPECT_EQ(zid4_show_options(&seq, &root()), 0);
		return std::string(buf, seq.count);
	}
	std::string proc_file()
	{
		seq.count = 0;
		EXPECT_EQ(zid4_seq_options_show(&seq, nullptr), 0);
		return std::string(buf, seq.count);
	}
	struct dentry &root()
	{
		// One dentry is shared by all Shown objects and pointed at the current super block on each
		// call, so a reference kept from another object would follow the latest caller.
		static struct dentry d;
		d.d_sb = &sb;
		return d;
	}
};

struct ShowCase {
	const char *name;
	// A plain function pointer, so the lambdas in the table cannot capture anything; they reach
	// the mount through s.
	void (*change)(Shown &s);
	const char *mount_table;
};

class MountTable : public ::testing::TestWithParam<ShowCase> {};

// The mount table shows what differs from the defaults, comma-separated.
TEST_P(MountTable, ShowsWhatDiffersFromTheDefaults)
{
	Shown s;
	GetParam().change(s);
	EXPECT_EQ(s.mount_table(), GetParam().mount_table);
}

// A difference counts in both directions: a default bit cleared in the mount gives ",nodelalloc",
// and a bit set only in the defaults gives ",auto_da_alloc". Where names share a bit the first is
// printed, as with norecovery, but quota and usrquota are separate rows that both match. An
// unknown quota format still prints "jqfmt=" with nothing after it.
INSTANTIATE_TEST_SUITE_P(
	Table, MountTable,
	::testing::Values(
		ShowCase{"defaults", [](Shown &) {}, ""},
		ShowCase{"async_commit_shows_both_bits",
			 [](Shown &s) { s.sbi.s_mount_opt |= ZID4_MOUNT_JOURNAL_CHECKSUM | ZID4_MOUNT_JOURNAL_ASYNC_COMMIT; },
			 ",journal_checksum,journal_async_commit"},
		ShowCase{"checksum_alone", [](Shown &s) { s.sbi.s_mount_opt |= ZID4_MOUNT_JOURNAL_CHECKSUM; },
			 ",journal_checksum"},
		ShowCase{"cleared_default", [](Shown &s) { s.sbi.s_mount_opt &= ~ZID4_MOUNT_DELALLOC; }, ",nodelalloc"},
		ShowCase{"flag_name_not_the_valued_one",
			 [](Shown &s) { s.sbi.s_def_mount_opt |= ZID4_MOUNT_NO_AUTO_DA_ALLOC; }, ",auto_da_alloc"},
		ShowCase{"noload_by_its_first_name", [](Shown &s) { s.sbi.s_mount_opt |= ZID4_MOUNT_NOLOAD; },
			 ",norecovery"},
		ShowCase{"quota_rows_sharing_bits",
			 [](Shown &s) { s.sbi.s_mount_opt |= ZID4_MOUNT_QUOTA | ZID4_MOUNT_USRQUOTA; }, ",quota,usrquota"},
		ShowCase{"abort", [](Shown &s) { s.sbi.s_mount_opt2 |= ZID4_MOUNT2_ABORT; }, ",abort"},
		ShowCase{"errors_against_the_superblock",
			 [](Shown &s) { s.es.s_errors = cpu_to_le16(ZID4_ERRORS_CONTINUE); }, ",errors=remount-ro"},
		ShowCase{"errors_changed",
			 [](Shown &s) {
				 // The old choice is masked out first; otherwise the remount-ro and panic bits
				 // would both be set in one field.
				 s.sbi.s_mount_opt = (s.sbi.s_mount_opt & ~ZID4_MOUNT_ERRORS_MASK) | ZID4_MOUNT_ERRORS_PANIC;
			 },
			 ",errors=panic"},
		ShowCase{"sb_block_first_and_scalars",
			 [](Shown &s) {
				 // Output order is fixed by the printing code, not by these assignments: sb comes
				 // first and resuid precedes commit.
				 s.sbi.s_sb_block = 8193;
				 s.sbi.s_commit_interval = 30 * HZ;
				 s.sbi.s_stripe = 16;
				 s.sbi.s_resuid = make_kuid(&init_user_ns, 1000);
			 },
			 ",sb=8193,resuid=1000,commit=30,stripe=16"},
		ShowCase{"data_mode",
			 [](Shown &s) {
				 s.sbi.s_mount_opt = (s.sbi.s_mount_opt & ~ZID4_MOUNT_DATA_FLAGS) | ZID4_MOUNT_JOURNAL_DATA;
			 },
			 ",data=journal"},
		ShowCase{"itable_wait_and_data_err",
			 [](Shown &s) {
				 s.sbi.s_li_wait_mult = 3;
				 s.sbi.s_mount_opt |= ZID4_MOUNT_DATA_ERR_ABORT;
			 },
			 ",init_itable=3,data_err=abort"},
		ShowCase{"dax_inode", [](Shown &s) { s.sbi.s_mount_opt2 |= ZID4_MOUNT2_DAX_INODE; }, ",dax=inode"},
		ShowCase{"small_fs_with_optimised_scan", [](Shown &s) { s.sbi.s_groups_count = 4; }, ",mb_optimize_scan=1"},
		ShowCase{"large_fs_without", [](Shown &s) { s.sbi.s_mount_opt2 = 0; s.sbi.s_def_mount_opt2 = 0; },
			 ",mb_optimize_scan=0"},
		ShowCase{"quota_files_escaped_last",
			 [](Shown &s) {
				 // Static, because the mount keeps the pointers after the lambda returns; they are
				 // not heap strings and must not be freed. Separators are written in octal so they
				 // cannot split the line: comma is \054, space \040 and backslash \134.
				 static char user[] = "a,b q\\", group[] = "aquota.group";
				 s.sbi.s_jquota_fmt = QFMT_VFS_V1;
				 s.sbi.s_qf_names[USRQUOTA] = user;
				 s.sbi.s_qf_names[GRPQUOTA] = group;
				 s.sbi.s_mount_opt &= ~ZID4_MOUNT_DELALLOC;
			 },
			 ",nodelalloc,jqfmt=vfsv1,usrjquota=a\\054b\\040q\\134,grpjquota=aquota.group"},
		ShowCase{"unnamed_format", [](Shown &s) { s.sbi.s_jquota_fmt = 3; }, ",jqfmt="}),
	[](const auto &info) { return std::string(info.param.name); });

// The proc file lists every option, one per line, after "rw".
TEST(Options, ProcFileListsEveryOption)
{
	Shown s;
	// Defaults appear here too, unlike in the mount table, and cleared flags appear under their
	// "no" form. The commit interval is stored in jiffies but printed in seconds.
	EXPECT_EQ(s.proc_file(), "rw\nbsddf\nnogrpid\nnoblock_validity\nnodioread_nolock\nnodiscard\ndelalloc\n"
				 "nowarn_on_error\nnojournal_checksum\nbarrier\nauto_da_alloc\nuser_xattr\nacl\nnoquota\n"
				 "resuid=0\nresgid=0\nerrors=remount-ro\ncommit=5\nmin_batch_time=0\nmax_batch_time=15000\n"
				 "stripe=0\ndata=ordered\ninode_readahead_blks=32\ninit_itable=10\nmax_dir_size_kb=0\n");
	s.sb.s_flags |= SB_RDONLY;
	EXPECT_EQ(s.proc_file().substr(0, 3), "ro\n");
}

// An option string from the superblock: empty items and items that
// start with "=" are skipped, the rest applied in order.
TEST(Options, OptionStringsSkipEmptyItems)
{
	struct zid4_fs_context ctx = {};
	struct fs_context fc = {};
	fc.fs_private = &ctx;
	fc.purpose = FS_CONTEXT_FOR_MOUNT;
	fc.log.prefix = "zid4";
	// A writable array, since parse_options takes a char pointer. Split at commas it gives
	// nobarrier, an empty item, "=junk", commit=9, errors=panic and a last empty item.
	char opts[] = "nobarrier,,=junk,commit=9,errors=panic,";
	EXPECT_EQ(parse_options(&fc, opts), 0);
	EXPECT_EQ(ctx.mask_s_mount_opt & ZID4_MOUNT_BARRIER, (unsigned)ZID4_MOUNT_BARRIER);
	EXPECT_EQ(ctx.vals_s_mount_opt & ZID4_MOUNT_BARRIER, 0u);
	EXPECT_EQ(ctx.vals_s_mount_opt & ZID4_MOUNT_ERRORS_MASK, (unsigned)ZID4_MOUNT_ERRORS_PANIC);
	EXPECT_EQ(ctx.s_commit_interval, 9ul * HZ);
	// A null string counts as no options and succeeds.
	EXPECT_EQ(parse_options(&fc, nullptr), 0);

	struct zid4_fs_context bad = {};
	fc.fs_private = &bad;
	char unknown[] = "barrier,no_such_option,debug";
	EXPECT_LT(parse_options(&fc, unknown), 0);
	// Parsing stops at the unknown name, so debug after it never takes effect.
	EXPECT_EQ(bad.vals_s_mount_opt & ZID4_MOUNT_DEBUG, 0u);

	// Journalled quota names replace the old quota options.
	struct zid4_fs_context mixed = {};
	fc.fs_private = &mixed;
	// usrquota gives way to the user file name, but grpquota has no group file to replace it, so
	// old and new styles remain mixed.
	char quota[] = "usrjquota=aquota.user,usrquota,grpquota";
	{
		LogCapture log;
		EXPECT_EQ(parse_options(&fc, quota), -EINVAL);
		EXPECT_NE(log.text().find("old and new quota format mixing"), std::string::npos) << log.text();
	}
	// The name recorded before the refusal is still in the context, so it is freed here even
	// though the call failed.
	kfree(mixed.s_qf_names[USRQUOTA]);
	struct zid4_fs_context named = {};
	fc.fs_private = &named;
	char replaced[] = "usrquota,usrjquota=aquota.user";
	EXPECT_EQ(parse_options(&fc, replaced), 0);
	// The old option came first and was still dropped, so the name wins whatever the order.
	EXPECT_EQ(named.vals_s_mount_opt & ZID4_MOUNT_USRQUOTA, 0u);
	kfree(named.s_qf_names[USRQUOTA]);
}

} // namespace zid4_options_test
