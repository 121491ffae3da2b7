#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/console.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>

#include "../internal.h"
#include "test_log.h"

namespace printk_test {

TEST(PrintkStore, PrefixGivesLevelAndContinuation)
{
	struct {
		const char *text;
		int level;
		bool cont;
		u16 prefix_len;
	} cases[] = {
		{"\0013\0016text", 3, false, 4}, // the first level wins
		{"\001cmore", LOGLEVEL_DEFAULT, true, 2},
		{"\0017\001cx", 7, true, 4},
		{"\001xtext", LOGLEVEL_DEFAULT, false, 0}, // not a prefix
		{"\001", LOGLEVEL_DEFAULT, false, 0},
		{"plain", LOGLEVEL_DEFAULT, false, 0},
	};
	for (const auto &c : cases) {
		int level = LOGLEVEL_DEFAULT;
		auto flags = (enum printk_info_flags)0;

		EXPECT_EQ(printk_parse_prefix(c.text, &level, &flags), c.prefix_len) << c.text + 1;
		EXPECT_EQ(level, c.level) << c.text + 1;
		EXPECT_EQ(!!(flags & LOG_CONT), c.cont) << c.text + 1;
	}
}

TEST(PrintkStore, RecordKeepsLevelWithoutPrefixOrNewline)
{
	printk(KERN_ERR KERN_INFO "text\n");
	Record r = newest();
	EXPECT_EQ(r.text, "text");
	EXPECT_EQ(r.info.level, 3);
	EXPECT_EQ(r.info.facility, 0);
	EXPECT_TRUE(r.info.flags & LOG_NEWLINE);

	printk("no level\n");
	EXPECT_EQ(newest().info.level, MESSAGE_LOGLEVEL_DEFAULT);
}

TEST(PrintkStore, ContinuationExtendsTheOpenRecord)
{
	u64 before = prb_next_seq(prb);

	pr_info("first");
	pr_cont(" second");
	pr_cont(" third\n");
	Record r = newest();
	EXPECT_EQ(r.text, "first second third");
	EXPECT_EQ(r.info.level, 6);
	EXPECT_TRUE(r.info.flags & LOG_NEWLINE);
	EXPECT_EQ(prb_next_seq(prb), before + 1);

	// After the newline a continuation starts a record of its own.
	pr_cont("orphan\n");
	EXPECT_EQ(newest().text, "orphan");
	EXPECT_EQ(prb_next_seq(prb), before + 2);
}

// An interrupt's continuation does not extend the task's open line: the
// caller differs (the processor's ID outside task context), so it starts a
// record of its own; the task's own record keeps only what the task wrote.
TEST(PrintkStore, ContinuationFromAnInterruptStartsItsOwnRecord)
{
	const int contexts[] = {(int)HARDIRQ_OFFSET, (int)SOFTIRQ_OFFSET, (int)(NMI_OFFSET + HARDIRQ_OFFSET)};

	for (int context : contexts) {
		u64 before = prb_next_seq(prb);

		pr_info("task");
		__preempt_count += context;
		pr_cont(" irq\n");
		__preempt_count -= context;
		pr_cont(" more\n");
		EXPECT_EQ(prb_next_seq(prb), before + 3) << context;
		Record task = newest(3), irq = newest(2), more = newest(1);
		EXPECT_EQ(task.text, "task") << context;
		EXPECT_EQ(task.info.caller_id, 0u) << context; // the initial task, PID 0
		EXPECT_EQ(irq.text, " irq") << context;
		EXPECT_EQ(irq.info.caller_id, 0x80000000u) << context; // processor 0
		EXPECT_EQ(more.text, " more") << context;
		EXPECT_EQ(more.info.caller_id, 0u) << context;
	}
}

TEST(PrintkStore, LongMessageIsCutToTheRecordSize)
{
	std::string s(5000, 'x');

	EXPECT_EQ(printk("%s\n", s.c_str()), 1023);
	// The newline was cut off too: the record stays open until the next.
	printk("next\n");
	EXPECT_EQ(newest(2).text, std::string(1023, 'x'));
}

TEST(PrintkStore, MessageThatFitsNowhereIsTruncatedAndMarked)
{
	WithoutHostConsole quiet;
	SmallLog log(9, 4); // 512 bytes: a quarter is 128
	std::string s(600, 'y');

	int n = printk(KERN_WARNING "%s\n", s.c_str());
	printk("next\n");
	Record r = newest(2);
	// 117 bytes for the formatted text, its prefix and terminator included.
	EXPECT_EQ(r.text, std::string(117 - 2 - 1, 'y') + "<truncated>");
	EXPECT_EQ(n, (int)r.text.size());
	EXPECT_EQ(r.info.level, 4);
}

TEST(PrintkFormat, PlainLinesGetPriorityAndTime)
{
	struct {
		const char *text;
		bool syslog, time;
		size_t buf_size;
		const char *out;
	} cases[] = {
		{"a\nb", true, true, 128, "<6>[    1.000000] a\n<6>[    1.000000] b\n"},
		{"a\n", false, true, 128, "[    1.000000] a\n[    1.000000] \n"},
		{"a\nb", false, false, 128, "a\nb\n"},
		{"abc", true, false, 128, "<6> abc\n"},
		// Cut at a line boundary, then inside the only line.
		{"aaaa\nbbbb", false, true, 30, "[    1.000000] aaaa\n"},
		{"aaaa\nbbbbbbbbbb", false, true, 30, "[    1.000000] aaaa\n"},
		// A line that fits nowhere is dropped.
		{"aaaaaaaaaaaaaaaaaaaa", false, true, 24, ""},
	};
	for (const auto &c : cases) {
		struct printk_info info = {};
		struct printk_record r;
		char buf[128] = {};

		info.level = 6;
		info.ts_nsec = 1000000000ULL;
		info.text_len = strlen(c.text);
		memcpy(buf, c.text, info.text_len);
		prb_rec_init_rd(&r, &info, buf, c.buf_size);
		size_t len = record_print_text(&r, c.syslog, c.time);
		EXPECT_EQ(std::string(buf, len), c.out) << c.text;
		EXPECT_EQ(buf[len], '\0');
	}
}

TEST(PrintkFormat, ExtendedTextIsEscaped)
{
	char buf[64];
	size_t len = msg_add_ext_text(buf, sizeof(buf), "a\\b\x07", 4, '\n');
	EXPECT_EQ(std::string(buf, len), "a\\x5cb\\x07\n");

	// An empty value gives no line at all.
	EXPECT_EQ(msg_add_dict_text(buf, sizeof(buf), "DEVICE", ""), 0u);
	len = msg_add_dict_text(buf, sizeof(buf), "SUBSYSTEM", "pci");
	EXPECT_EQ(std::string(buf, len), " SUBSYSTEM=pci\n");

	// Output stops where the buffer ends.
	EXPECT_EQ(msg_add_ext_text(buf, 3, "\x01\x02", 2, '\n'), 3u);
}

TEST(PrintkFormat, NextMessageReportsDroppedRecordsAndExtendedHeader)
{
	WithoutHostConsole quiet;
	SmallLog log(10, 3); // 8 descriptors
	static struct printk_buffers pbufs;
	struct printk_message pmsg = {.pbufs = &pbufs};

	for (int i = 0; i < 20; i++)
		printk(KERN_INFO "msg %d\n", i);

	ASSERT_TRUE(printk_get_next_message(&pmsg, 0, false, true));
	EXPECT_EQ(pmsg.seq, 12u);
	EXPECT_EQ(pmsg.dropped, 12u);
	EXPECT_EQ(std::string(pbufs.outbuf, pmsg.outbuf_len), "[    0.000000] msg 12\n");

	ASSERT_TRUE(printk_get_next_message(&pmsg, 19, true, true));
	EXPECT_EQ(std::string(pbufs.outbuf, pmsg.outbuf_len), "6,19,0,-;msg 19\n");

	// Debug records are there for readers but not for consoles.
	printk(KERN_DEBUG "hidden\n");
	ASSERT_TRUE(printk_get_next_message(&pmsg, 20, false, true));
	EXPECT_EQ(pmsg.outbuf_len, 0u);
	ASSERT_TRUE(printk_get_next_message(&pmsg, 20, false, false));
	EXPECT_EQ(std::string(pbufs.outbuf, pmsg.outbuf_len), "[    0.000000] hidden\n");
	EXPECT_FALSE(printk_get_next_message(&pmsg, 21, false, true));
}

TEST(PrintkConsole, EveryConsoleGetsEachRecordOnce)
{
	LogCapture a, b;

	a.clear(); // b's registration was announced to a
	printk(KERN_NOTICE "to both\n");
	printk(KERN_DEBUG "to neither\n");
	EXPECT_EQ(a.text(), "[    0.000000] to both\n");
	EXPECT_EQ(b.text(), a.text());

	// A console level of 8 lets the debug level through.
	console_loglevel = 8;
	printk(KERN_DEBUG "now shown\n");
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
	EXPECT_EQ(a.text(), "[    0.000000] to both\n[    0.000000] now shown\n");
}

TEST(PrintkConsole, OfflineProcessorPrintsOnlyOnAnytimeConsoles)
{
	LogCapture plain, anytime;

	anytime.console()->flags |= CON_ANYTIME;
	plain.clear();
	anytime.clear();
	set_cpu_online(0, false);
	printk(KERN_ERR "while offline\n");
	set_cpu_online(0, true);
	EXPECT_EQ(plain.text(), "");
	EXPECT_EQ(anytime.text(), "[    0.000000] while offline\n");

	// Back online, the other console catches up.
	printk(KERN_ERR "online again\n");
	EXPECT_EQ(plain.text(), "[    0.000000] while offline\n[    0.000000] online again\n");
}

TEST(PrintkConsole, ConsoleThatFellBehindSaysHowMuchIsLost)
{
	WithoutHostConsole quiet;
	SmallLog log(12, 3);
	LogCapture cap;

	// With the console lock held nothing prints; the ring keeps only the
	// newest eight.
	console_lock();
	for (int i = 0; i < 13; i++)
		printk(KERN_INFO "line %d\n", i);
	EXPECT_EQ(cap.text(), "");
	console_unlock();

	const std::string head = "** 5 printk messages dropped **\n[    0.000000] line 5\n";
	EXPECT_EQ(cap.text().substr(0, head.size()), head);
	EXPECT_NE(cap.text().find("line 12\n"), std::string::npos);
	// Reported once.
	EXPECT_EQ(cap.text().find("dropped", head.size()), std::string::npos);
}

TEST(PrintkConsole, DroppedNoticeCutsALongRecord)
{
	static struct printk_buffers pbufs;
	struct printk_message pmsg = {.pbufs = &pbufs};

	memset(pbufs.outbuf, 'r', 2040);
	pbufs.outbuf[2040] = '\0';
	pmsg.outbuf_len = 2040;
	console_prepend_dropped(&pmsg, 3);

	const std::string notice = "** 3 printk messages dropped **\n";
	EXPECT_EQ(pmsg.outbuf_len, 2047u);
	EXPECT_EQ(std::string(pbufs.outbuf, notice.size()), notice);
	EXPECT_EQ(strlen(pbufs.outbuf), 2047u);
}

class ConsoleSelection : public ::testing::Test {
protected:
	void SetUp() override { reset(); }
	void TearDown() override { reset(); }
	static void reset()
	{
		memset(console_cmdline, 0, sizeof(console_cmdline));
		preferred_console = -1;
		console_set_on_cmdline = 0;
	}
	int setup(const char *value)
	{
		strcpy(buf[used], value);
		return console_setup(buf[used++]);
	}
	char buf[16][40];
	int used = 0;
};

TEST_F(ConsoleSelection, CommandLineFormsFillTheTable)
{
	struct {
		const char *value;
		const char *name;
		int index;
		const char *options;
	} cases[] = {
		{"ttyS1,115200n8", "ttyS", 1, "115200n8"},
		{"0", "ttyS", 0, nullptr},
		{"tty", "tty", 0, nullptr},
		{"brl,ttyS0", "brl", 0, "ttyS0"},
		{"", "ttynull", 0, nullptr},
	};
	for (const auto &c : cases) {
		reset();
		EXPECT_EQ(setup(c.value), 1);
		EXPECT_STREQ(console_cmdline[0].name, c.name) << c.value;
		EXPECT_EQ(console_cmdline[0].index, c.index) << c.value;
		if (c.options)
			EXPECT_STREQ(console_cmdline[0].options, c.options) << c.value;
		else
			EXPECT_EQ(console_cmdline[0].options, nullptr) << c.value;
		EXPECT_TRUE(console_cmdline[0].user_specified);
		EXPECT_EQ(preferred_console, 0);
	}
}

TEST_F(ConsoleSelection, DeviceNamesAndRepeatsAndTheLimit)
{
	setup("pci:0000:00:01.0,9600");
	EXPECT_STREQ(console_cmdline[0].devname, "pci:0000:00:01.0");
	EXPECT_EQ(console_cmdline[0].index, -1);
	EXPECT_STREQ(console_cmdline[0].options, "9600");
	EXPECT_EQ(console_cmdline[0].name[0], '\0');

	setup("ttyS0");
	setup("tty1");
	EXPECT_EQ(preferred_console, 2);
	// Naming an earlier one again makes it preferred, without a new entry.
	setup("ttyS0,57600");
	EXPECT_EQ(preferred_console, 1);
	EXPECT_EQ(console_cmdline[3].name[0], '\0');
	EXPECT_EQ(console_cmdline[1].options, nullptr);

	for (int i = 2; i < 7; i++) {
		char v[8];
		snprintf(v, sizeof(v), "ttyS%d", i);
		setup(v);
	}
	// A ninth distinct console finds no room and changes nothing.
	EXPECT_EQ(add_preferred_console("hvc", 0, nullptr), -E2BIG);
	EXPECT_EQ(preferred_console, 7);
}

// A console whose match callback accepts an entry, one with index -1 that
// takes the entry's index, and the refusal of a late boot console.
struct TestConsole {
	explicit TestConsole(const char *name, short index = -1)
	{
		strcpy(con.name, name);
		con.index = index;
		con.write = [](struct console *c, const char *s, unsigned int n) {};
		con.data = this;
	}
	struct console con {};
	std::string setup_options;
	int setup_calls = 0;
};

TEST_F(ConsoleSelection, RegistrationMatchesTheTable)
{
	static TestConsole *setting_up;

	setup("other3,opt");
	setup("mine2");

	TestConsole matched("matcher");
	matched.con.match = [](struct console *c, char *name, int idx, char *options) {
		return strcmp(name, "mine") == 0 && idx == 2 ? 0 : -ENODEV;
	};
	matched.con.setup = [](struct console *c, char *options) {
		static_cast<TestConsole *>(c->data)->setup_calls++;
		return 0;
	};
	matched.con.device = [](struct console *c, int *index) { return (struct tty_driver *)nullptr; };
	register_console(&matched.con);
	EXPECT_TRUE(matched.con.flags & CON_ENABLED);
	EXPECT_TRUE(matched.con.flags & CON_CONSDEV); // the preferred entry
	EXPECT_EQ(matched.setup_calls, 0);
	EXPECT_EQ(hlist_entry(console_list.first, struct console, node), &matched.con);

	TestConsole named("other");
	setting_up = &named;
	named.con.setup = [](struct console *c, char *options) {
		setting_up->setup_options = options ? options : "";
		return 0;
	};
	register_console(&named.con);
	EXPECT_TRUE(named.con.flags & CON_ENABLED);
	EXPECT_EQ(named.con.index, 3);
	EXPECT_EQ(named.setup_options, "opt");
	EXPECT_FALSE(named.con.flags & CON_CONSDEV);

	// Not in the table, and a console was chosen on the command line.
	TestConsole unchosen("nobody");
	register_console(&unchosen.con);
	EXPECT_FALSE(unchosen.con.flags & CON_ENABLED);
	EXPECT_EQ(unregister_console(&unchosen.con), -ENODEV);

	EXPECT_EQ(unregister_console(&named.con), 0);
	EXPECT_EQ(unregister_console(&matched.con), 0);
	EXPECT_FALSE(matched.con.flags & CON_ENABLED);
}

TEST(PrintkConsole, BootConsoleAfterARealOneIsRefused)
{
	LogCapture log;
	TestConsole boot("lateboot");

	boot.con.flags = CON_BOOT;
	register_console(&boot.con);
	EXPECT_FALSE(boot.con.flags & CON_ENABLED);
	EXPECT_NE(log.text().find("printk: Too late to register bootconsole lateboot-1\n"), std::string::npos);
}

TEST(PrintkConsole, DoubleRegistrationWarnsAndChangesNothing)
{
	TestConsole c("twice");
	LogCapture log;

	register_console(&c.con);
	log.clear();
	register_console(&c.con);
	EXPECT_NE(log.text().find("] console 'twice0' already registered\n"), std::string::npos);
	EXPECT_NE(log.text().find("] WARNING: CPU: 0 PID: 0 at kernel/printk/console.cpp:"), std::string::npos);
	EXPECT_EQ(unregister_console(&c.con), 0);
	EXPECT_EQ(unregister_console(&c.con), -ENODEV);
}

TEST(PrintkLogBuf, SizeOptionMovesTheLogToALargerBuffer)
{
	char small[] = "100000";
	char big[] = "1M";
	LogCapture log;

	printk(KERN_INFO "logged before the move\n");
	u64 before = prb_next_seq(prb);

	// Rounded up to 131,072: not larger than the static buffer.
	log_buf_len_setup(small);
	setup_log_buf(1);
	EXPECT_EQ(prb, &printk_rb_static);

	EXPECT_EQ(log_buf_len_setup(nullptr), -EINVAL);
	log_buf_len_setup(big);
	setup_log_buf(0);
	ASSERT_EQ(prb, &printk_rb_dynamic);
	EXPECT_EQ(log_buf_len, 1048576u);
	EXPECT_EQ(printk_rb_dynamic.desc_ring.count_bits, 15u); // 32,768 descriptors
	EXPECT_EQ(printk_rb_dynamic.text_data_ring.size_bits, 20u);
	EXPECT_TRUE(printk_percpu_data_ready());
	EXPECT_NE(log.text().find("printk: log_buf_len: 1048576 bytes\n"), std::string::npos);

	// The records came along, renumbered from 0.
	bool found = false;
	for (u64 seq = 0; seq < before; seq++) {
		struct printk_info info;
		struct printk_record r;
		char buf[64];

		prb_rec_init_rd(&r, &info, buf, sizeof(buf));
		if (prb_read_valid(prb, seq, &r) &&
		    std::string(buf, std::min<size_t>(info.text_len, sizeof(buf))) == "logged before the move")
			found = true;
	}
	EXPECT_TRUE(found);

	// Switched once for good.
	log_buf_len_update(4u << 20);
	setup_log_buf(0);
	EXPECT_EQ(log_buf_len, 1048576u);
}

TEST(PrintkLogBuf, OverTwoGigabytesIsCapped)
{
	LogCapture log;

	log_buf_len_update(3ULL << 30);
	EXPECT_NE(log.text().find("printk: log_buf over 2G is not supported.\n"), std::string::npos);
}

// "boot_delay" takes milliseconds and turns values above 10 s off; its
// report of the numbers is a debug message, compiled out here.
TEST(PrintkOptions, BootDelayIsBounded)
{
	struct {
		const char *value;
		int delay;
	} cases[] = {
		{"20", 20}, {"10000", 10000}, {"10001", 0}, {"20000", 0}, {"0", 0}, {"7", 7},
	};
	for (const auto &c : cases) {
		char value[16];
		strcpy(value, c.value);
		EXPECT_EQ(boot_delay_setup(value), 0);
		EXPECT_EQ(boot_delay, c.delay) << c.value;
		EXPECT_EQ(newest().text.find("boot_delay:"), std::string::npos) << c.value;
	}
	boot_delay = 0;
}

} // namespace printk_test
