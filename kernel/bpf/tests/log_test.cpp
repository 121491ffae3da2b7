// The verifier log: its attribute checks, both buffer modes against a
// plain model of what each keeps (the first or the last len - 1
// characters and a zero), rewinding, and the size reported at the end.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <korvu/bpf_verifier.h>
#include <korvu/errno.h>

namespace log_test {

namespace {

struct Log {
	struct bpf_verifier_log log = {};
	std::vector<char> buf;

	Log(u32 level, u32 size) : buf(size, '#')
	{
		EXPECT_EQ(bpf_vlog_init(&log, level, size ? (char __user *)buf.data() : nullptr, size), 0);
	}
	std::string text() const { return std::string(buf.data(), strnlen(buf.data(), buf.size())); }
};

} // namespace

TEST(BpfLog, AttributesAreCheckedBeforeAnyMessage)
{
	char b[64];
	struct bpf_verifier_log log = {};
	static const struct {
		u32 level;
		bool buf;
		u32 size;
		int want;
	} cases[] = {
		{1, true, 64, 0},	    {0, false, 0, 0},	      {1, false, 0, 0},	       {1, true, 0, -EINVAL},
		{1, false, 64, -EINVAL}, {0, true, 64, -EINVAL},  {0x10, true, 64, -EINVAL},
		{15, true, 64, 0},	    {1, true, 0x3fffffff, 0}, {1, true, 0x40000000, -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(bpf_vlog_init(&log, c.level, c.buf ? (char __user *)b : nullptr, c.size), c.want)
			<< "level " << c.level << " size " << c.size;
}

TEST(BpfLog, AHundredCharactersInSixteenBytes)
{
	const std::string msg(100, 'x');
	std::string text;
	for (int i = 0; i < 100; i++)
		text += (char)('a' + i % 26);

	for (u32 level : {1u, 1u | BPF_LOG_FIXED}) {
		Log l(level, 16);
		u32 size = 0;

		bpf_log(&l.log, "%s", text.c_str());
		EXPECT_EQ(bpf_vlog_finalize(&l.log, &size), -ENOSPC);
		EXPECT_EQ(size, 101u);
		/* The ring keeps the last 15 characters, oldest first; the fixed
		 * buffer the first 15. */
		EXPECT_EQ(l.text(), level & BPF_LOG_FIXED ? text.substr(0, 15) : text.substr(85)) << level;
		EXPECT_EQ(l.buf[15], '\0');
	}
}

TEST(BpfLog, BothModesKeepWhatTheModelSays)
{
	std::mt19937 rng(96);

	for (u32 size : {2u, 7u, 16u, 64u, 333u, 1024u, 4096u}) {
		for (u32 level : {1u, 2u | BPF_LOG_FIXED}) {
			for (int round = 0; round < 20; round++) {
				Log l(level, size);
				std::string all;
				int n = (int)(rng() % 40);

				for (int i = 0; i < n; i++) {
					/* Messages longer than the formatting buffer are cut
					 * to its 1023 characters. */
					std::string m(rng() % 1100, 'a');
					for (auto &ch : m)
						ch = (char)('a' + rng() % 26);
					bpf_log(&l.log, "%s", m.c_str());
					all += m.substr(0, 1023);
				}
				u32 true_size = 0;
				int ret = bpf_vlog_finalize(&l.log, &true_size);
				bool fits = all.size() + 1 <= size;
				EXPECT_EQ(true_size, n ? all.size() + 1 : 0u);
				EXPECT_EQ(ret, n && !fits ? -ENOSPC : 0);
				if (!n)
					continue;
				std::string want = fits ? all
						   : level & BPF_LOG_FIXED ? all.substr(0, size - 1)
									   : all.substr(all.size() - (size - 1));
				ASSERT_EQ(l.text(), want) << "size " << size << " level " << level << " round " << round;
			}
		}
	}
}

TEST(BpfLog, RewindingDropsTheTraceAfterThePoint)
{
	for (u32 level : {1u, 1u | BPF_LOG_FIXED}) {
		Log l(level, 64);
		u32 size = 0;

		bpf_log(&l.log, "kept ");
		u64 pos = l.log.end_pos;
		bpf_log(&l.log, "dropped path ");
		bpf_vlog_reset(&l.log, pos);
		bpf_log(&l.log, "then this");
		EXPECT_EQ(bpf_vlog_finalize(&l.log, &size), 0);
		EXPECT_EQ(l.text(), "kept then this");
		/* The size needed remembers the longest the log ever was. */
		EXPECT_EQ(size, strlen("kept dropped path ") + 1);
	}
}

TEST(BpfLog, ALevelZeroLogAndTheConsoleModeWriteNothing)
{
	struct bpf_verifier_log log = {};
	u32 size = 1;

	ASSERT_EQ(bpf_vlog_init(&log, 0, nullptr, 0), 0);
	bpf_log(&log, "nothing");
	EXPECT_EQ(bpf_vlog_finalize(&log, &size), 0);
	EXPECT_EQ(size, 0u);

	char b[32] = {};
	log = {};
	log.level = BPF_LOG_KERNEL;
	log.ubuf = (char __user *)b;
	log.len_total = sizeof(b);
	bpf_log(&log, "to the console");
	EXPECT_EQ(b[0], '\0');
	EXPECT_EQ(bpf_vlog_finalize(&log, &size), 0);
	EXPECT_EQ(size, 0u);
}

} // namespace log_test
