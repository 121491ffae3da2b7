// Reading the log as text: the syslog actions, /dev/kmsg readers and
// writers, and the message dumpers, over small logs of the tests' own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/fs.h>
#include <host/log_capture.h>
#include <korvu/capability.h>
#include <korvu/dev_printk.h>
#include <korvu/errno.h>
#include <korvu/kmsg_dump.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/syslog.h>
#include <korvu/uio.h>

#include "../internal.h"
#include "test_log.h"

namespace syslog_test {

namespace {

// The current task with or without the syslog capability.
class Credentials {
public:
	explicit Credentials(bool syslog_cap)
	{
		cred_ = *init_task.cred;
		cred_.cap_effective.val = syslog_cap ? (1ULL << CAP_SYSLOG) : 0;
		saved_ = init_task.cred;
		init_task.cred = &cred_;
	}
	~Credentials() { init_task.cred = saved_; }

private:
	struct cred cred_;
	const struct cred *saved_;
};

// A fresh log with the clear position at its start and time stamps off.
struct FreshLog : SmallLog {
	FreshLog() : SmallLog(12, 5)
	{
		saved_time = printk_time;
		printk_time = false;
		latched_seq_write(&clear_seq, 0);
		syslog_seq = 0;
	}
	~FreshLog()
	{
		printk_time = saved_time;
		latched_seq_write(&clear_seq, prb_next_seq(prb));
		syslog_seq = prb_next_seq(prb);
	}
	bool saved_time;
};

std::string syslog_read(int type, int len, int *ret)
{
	std::vector<char> buf(len + 1, 0);
	*ret = do_syslog(type, buf.data(), len, SYSLOG_FROM_READER);
	return std::string(buf.data(), *ret > 0 ? *ret : 0);
}

} // namespace

TEST(Syslog, PermissionsFollowDmesgRestrictAndTheCapability)
{
	FreshLog log;
	char buf[64];
	int saved = dmesg_restrict;

	{
		Credentials plain(false);
		dmesg_restrict = 0;
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf), SYSLOG_FROM_READER), 0);
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), (int)log_buf_len);
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, buf, sizeof(buf), SYSLOG_FROM_READER), -EPERM);
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
		dmesg_restrict = 1;
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf), SYSLOG_FROM_READER), -EPERM);
		// A /proc/kmsg reader was checked at open; opening itself is not.
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 0);
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), -EPERM);
	}
	Credentials privileged(true);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(do_syslog(42, nullptr, 0, SYSLOG_FROM_READER), -EINVAL);
	dmesg_restrict = saved;
}

TEST(Syslog, ConsoleLevelActions)
{
	Credentials privileged(true);
	int saved = console_loglevel;

	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 0, SYSLOG_FROM_READER), -EINVAL);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 9, SYSLOG_FROM_READER), -EINVAL);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, 1);

	// Off, then an explicit level: "on" no longer undoes anything.
	console_loglevel = 7;
	do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER);
	EXPECT_EQ(console_loglevel, minimum_console_loglevel);
	do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 5, SYSLOG_FROM_READER);
	do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER);
	EXPECT_EQ(console_loglevel, 5);

	// Off and on restores.
	do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER);
	do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER);
	EXPECT_EQ(console_loglevel, 5);
	console_loglevel = saved;
}

TEST(Syslog, ReadAllGivesTheNewestThatFitAndClearForgetsThem)
{
	Credentials privileged(true);
	FreshLog log;
	int ret;

	printk(KERN_ERR "one\n");
	printk(KERN_WARNING "two\n");
	printk(KERN_INFO "three\n");
	EXPECT_EQ(syslog_read(SYSLOG_ACTION_READ_ALL, 64, &ret), "<3> one\n<4> two\n<6> three\n");
	// 22 bytes hold the newest two ("<4> two\n" and "<6> three\n"), whole.
	EXPECT_EQ(syslog_read(SYSLOG_ACTION_READ_ALL, 22, &ret), "<4> two\n<6> three\n");
	EXPECT_EQ(syslog_read(SYSLOG_ACTION_READ_CLEAR, 64, &ret), "<3> one\n<4> two\n<6> three\n");
	printk(KERN_ERR "four\n");
	EXPECT_EQ(syslog_read(SYSLOG_ACTION_READ_ALL, 64, &ret), "<3> four\n");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, nullptr, 8, SYSLOG_FROM_READER), -EINVAL);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, (char *)"", -1, SYSLOG_FROM_READER), -EINVAL);
}

// The destructive read continues a record cut by a small buffer where it
// stopped, and consumes what it returns.
TEST(Syslog, DestructiveReadContinuesACutRecord)
{
	Credentials privileged(true);
	FreshLog log;
	int ret;

	printk(KERN_ERR "abcdefgh\n");
	printk(KERN_ERR "next\n");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 13 + 9);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2);
	EXPECT_EQ(syslog_read(SYSLOG_ACTION_READ, 5, &ret), "<3> a");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 8 + 9);
	EXPECT_EQ(syslog_read(SYSLOG_ACTION_READ, 64, &ret), "bcdefgh\n<3> next\n");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);
	// Nothing left: the reader sleeps until a record comes or, as here, a
	// signal ends the wait.
	set_tsk_thread_flag(current, TF_SIGPENDING);
	syslog_read(SYSLOG_ACTION_READ, 64, &ret);
	clear_tsk_thread_flag(current, TF_SIGPENDING);
	EXPECT_EQ(ret, -ERESTARTSYS);
	EXPECT_EQ(READ_ONCE(current->__state), (unsigned)TASK_RUNNING);
}

// A record of two lines with time stamps takes the prefix twice.
TEST(Syslog, SizesCountEveryLinePrefix)
{
	FreshLog log;
	struct printk_info info;
	unsigned int lines;

	printk(KERN_ERR "first line\nsecond line\n");
	ASSERT_TRUE(prb_read_valid_info(prb, prb_next_seq(prb) - 1, &info, &lines));
	EXPECT_EQ(lines, 2u);
	// "<3>[    0.000000] " is 18 bytes.
	EXPECT_EQ(get_record_print_text_size(&info, lines, true, true), 2 * 18 + info.text_len + 1);
	EXPECT_EQ(get_record_print_text_size(&info, lines, false, false), info.text_len + 1u);
}

namespace {

struct KmsgFile {
	KmsgFile()
	{
		int err;
		user = devkmsg_user_open(false, &err);
		EXPECT_EQ(err, 0);
	}
	~KmsgFile() { devkmsg_user_release(user); }

	ssize_t read(std::string *out, size_t size = 2048, bool nonblock = true)
	{
		std::vector<char> buf(size);
		ssize_t r = devkmsg_user_read(user, buf.data(), size, nonblock);
		out->assign(buf.data(), r > 0 ? r : 0);
		return r;
	}

	ssize_t write(const std::string &text)
	{
		struct iov_iter it;
		iov_iter_ubuf(&it, ITER_SOURCE, (void *)text.data(), text.size());
		return devkmsg_user_write(user, &it);
	}

	struct devkmsg_user *user;
};

} // namespace

TEST(Devkmsg, WritesTakeTheirPriorityPrefixWithAUserFacility)
{
	Credentials privileged(true);
	FreshLog log;
	KmsgFile f;
	unsigned int saved = devkmsg_log;

	devkmsg_log = DEVKMSG_LOG_MASK_ON;
	struct {
		const char *text;
		const char *stored;
		int facility, level;
	} cases[] = {
		{"<13>word\n", "word", 1, 5},
		{"<8>zero\n", "zero", 1, 0},	    // facility 0 is never taken from user space
		{"<190>local\n", "local", 23, 6}, // 190 = 23 * 8 + 6
		{"<abc>text\n", "<abc>text", 1, 4},
		{"<12no close\n", "<12no close", 1, 4},
		{"plain\n", "plain", 1, 4},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(f.write(c.text), (ssize_t)strlen(c.text));
		Record r = newest();
		EXPECT_EQ(r.text, c.stored) << c.text;
		EXPECT_EQ(r.info.facility, c.facility) << c.text;
		EXPECT_EQ(r.info.level, c.level) << c.text;
	}

	EXPECT_EQ(f.write(std::string(1025, 'x')), -EINVAL);
	EXPECT_EQ(f.write(std::string(1024, 'x')), 1024);
	devkmsg_log = saved;
}

// Without "on", a burst of ten writes gets through; the rest are dropped
// but reported done, and counted when the file is closed.
TEST(Devkmsg, WritesAreRateLimitedAndTheLossIsToldOnClose)
{
	Credentials privileged(true);
	FreshLog log;
	LogCapture cap;
	u64 first = prb_next_seq(prb);
	{
		KmsgFile f;
		for (int i = 0; i < 12; i++)
			EXPECT_EQ(f.write("<6>burst\n"), 9);
	}
	EXPECT_EQ(prb_next_seq(prb) - first, 11u); // ten writes and the report
	EXPECT_NE(cap.text().find(": 2 output lines suppressed due to ratelimiting"), std::string::npos);
}

TEST(Devkmsg, ReadsGiveOneEscapedRecordAndReportGaps)
{
	Credentials privileged(true);
	FreshLog log;
	std::string rec;
	KmsgFile f;

	printk(KERN_ERR "tab\there back\\slash\n");
	printk(KERN_ERR "second\n");
	ASSERT_GT(f.read(&rec), 0);
	EXPECT_EQ(rec.substr(rec.find(';')), ";tab\\x09here back\\x5cslash\n");
	EXPECT_EQ(rec.substr(0, rec.find(',')), "3");

	// A buffer too small loses the record for this reader.
	EXPECT_EQ(f.read(&rec, 10), -EINVAL);
	EXPECT_EQ(f.read(&rec), -EAGAIN);
	// A blocking reader with nothing to read sleeps until a signal ends
	// the wait.
	set_tsk_thread_flag(current, TF_SIGPENDING);
	EXPECT_EQ(f.read(&rec, 2048, false), -ERESTARTSYS);
	clear_tsk_thread_flag(current, TF_SIGPENDING);

	// Records the ring overwrote: one -EPIPE, then the oldest left.
	for (int i = 0; i < 200; i++)
		printk(KERN_ERR "filler %d\n", i);
	EXPECT_EQ(f.read(&rec), -EPIPE);
	EXPECT_GT(f.read(&rec), 0);
	EXPECT_NE(rec.find("filler"), std::string::npos);
}

TEST(Devkmsg, SeekAndPoll)
{
	Credentials privileged(true);
	FreshLog log;
	std::string rec;
	KmsgFile f;

	printk(KERN_ERR "a\n");
	printk(KERN_ERR "b\n");
	EXPECT_EQ(devkmsg_user_poll(f.user), (unsigned)(DEVKMSG_POLLIN | DEVKMSG_POLLRDNORM));
	EXPECT_EQ(devkmsg_user_llseek(f.user, 0, SEEK_END), 0);
	EXPECT_EQ(devkmsg_user_poll(f.user), 0u);
	EXPECT_EQ(devkmsg_user_llseek(f.user, 0, SEEK_CUR), -EINVAL);
	EXPECT_EQ(devkmsg_user_llseek(f.user, 5, SEEK_SET), -ESPIPE);

	do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER);
	printk(KERN_ERR "c\n");
	EXPECT_EQ(devkmsg_user_llseek(f.user, 0, SEEK_DATA), 0);
	f.read(&rec);
	EXPECT_EQ(rec.substr(rec.find(';')), ";c\n");
	EXPECT_EQ(devkmsg_user_llseek(f.user, 0, SEEK_SET), 0);
	f.read(&rec);
	EXPECT_EQ(rec.substr(rec.find(';')), ";a\n");
}

namespace {

void emit(int facility, int level, const struct dev_printk_info *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vprintk_emit(facility, level, dev, fmt, args);
	va_end(args);
}

struct dev_printk_info device(const char *subsystem, const char *dev)
{
	struct dev_printk_info d = {};
	strncpy(d.subsystem, subsystem, sizeof(d.subsystem) - 1);
	strncpy(d.device, dev, sizeof(d.device) - 1);
	return d;
}

// The record's header up to the ';' with the time stamp left out, and the
// rest: "3,7,-" and "text\n".
void split(const std::string &rec, std::string *head, std::string *body)
{
	size_t semi = rec.find(';');
	ASSERT_NE(semi, std::string::npos) << rec;
	std::string h = rec.substr(0, semi);
	size_t c1 = h.find(','), c2 = h.find(',', c1 + 1), c3 = h.find(',', c2 + 1);
	ASSERT_NE(c3, std::string::npos) << rec;
	*head = h.substr(0, c2) + h.substr(c3);
	*body = rec.substr(semi + 1);
}

} // namespace

// What one read returns for each kind of record: the priority, sequence
// number and continuation flag of the header, the escaped text, and the
// device lines.
TEST(Devkmsg, RecordFormat)
{
	Credentials privileged(true);
	FreshLog log;
	unsigned int saved = devkmsg_log;
	devkmsg_log = DEVKMSG_LOG_MASK_ON;
	const struct dev_printk_info pci = device("pci", "+pci:0000:00:1f.2");
	const struct dev_printk_info odd = device("", "b 8:0\twith\\tab");

	struct {
		const char *name;
		void (*log)(KmsgFile *f);
		const char *head; // priority, seq (of a fresh log), flag
		const char *body;
	} cases[] = {
		{"plain", [](KmsgFile *) { printk(KERN_ERR "plain\n"); }, "3,0,-", "plain\n"},
		{"controls and high bytes",
		 [](KmsgFile *) { printk(KERN_WARNING "t\tb\\d\x7f h\x80\xff e\x1b!\n"); }, "4,1,-",
		 "t\\x09b\\x5cd\\x7f h\\x80\\xff e\\x1b!\n"},
		{"inner newline", [](KmsgFile *) { printk(KERN_INFO "two\nlines\n"); }, "6,2,-",
		 "two\\x0alines\n"},
		// A continuation of the open record joins it; one that finds the
		// record closed starts its own and says so.
		{"joined continuation",
		 [](KmsgFile *) {
			 printk(KERN_NOTICE "part one");
			 pr_cont(" and two\n");
		 },
		 "5,3,-", "part one and two\n"},
		{"orphan continuation", [](KmsgFile *) { pr_cont("orphan\n"); }, "4,4,c", "orphan\n"},
		{"user write", [](KmsgFile *f) { f->write("<14>from user\n"); }, "14,5,-", "from user\n"},
		{"user write, kernel prefix kept", [](KmsgFile *f) { f->write("<6>\0013x\n"); }, "14,6,-",
		 "\\x013x\n"},
	};

	KmsgFile f;
	std::string rec, head, body;
	for (const auto &c : cases) {
		c.log(&f);
		ASSERT_GT(f.read(&rec), 0) << c.name;
		split(rec, &head, &body);
		EXPECT_EQ(head, c.head) << c.name;
		EXPECT_EQ(body, c.body) << c.name;
	}

	// Device lines follow the text; an empty value gives no line.
	struct {
		const struct dev_printk_info *dev;
		const char *body;
	} devs[] = {
		{&pci, "probe\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:1f.2\n"},
		{&odd, "probe\n DEVICE=b 8:0\\x09with\\x5ctab\n"},
	};
	for (const auto &d : devs) {
		emit(0, 6, d.dev, "probe\n");
		ASSERT_GT(f.read(&rec), 0);
		split(rec, &head, &body);
		EXPECT_EQ(body, d.body);
	}

	// A record whose escaped form passes the read buffer's end is cut.
	std::string ctl(PRINTKRB_RECORD_MAX - 8, '\x01');
	emit(0, 3, nullptr, "%s\n", ctl.c_str());
	ssize_t n = f.read(&rec);
	ASSERT_GT(n, 0);
	EXPECT_LE(n, 2048);
	EXPECT_GT(n, 2040);
	split(rec, &head, &body);
	EXPECT_EQ(body.substr(0, 8), "\\x01\\x01");
	EXPECT_EQ(f.read(&rec), -EAGAIN);
	devkmsg_log = saved;
}

// Each gap in the sequence is told once, and the headers then go on
// from the oldest record the ring kept, one by one.
TEST(Devkmsg, SequenceGaps)
{
	Credentials privileged(true);
	FreshLog log; // 32 descriptors
	std::string rec, head, body;
	KmsgFile f;

	for (int gap = 0; gap < 2; gap++) {
		u64 start = prb_next_seq(prb);
		for (int i = 0; i < 100; i++)
			printk(KERN_ERR "gap %d record %d\n", gap, i);
		u64 first = prb_first_valid_seq(prb);
		ASSERT_GT(first, start);

		EXPECT_EQ(devkmsg_user_poll(f.user),
			  (unsigned)(DEVKMSG_POLLIN | DEVKMSG_POLLRDNORM | DEVKMSG_POLLERR | DEVKMSG_POLLPRI));
		EXPECT_EQ(f.read(&rec), -EPIPE);
		EXPECT_EQ(devkmsg_user_poll(f.user), (unsigned)(DEVKMSG_POLLIN | DEVKMSG_POLLRDNORM));
		for (u64 seq = first; seq < first + 3; seq++) {
			ASSERT_GT(f.read(&rec), 0);
			split(rec, &head, &body);
			EXPECT_EQ(head, "3," + std::to_string(seq) + ",-");
			EXPECT_EQ(body, "gap " + std::to_string(gap) + " record " + std::to_string(seq - start) + "\n");
		}
	}
}

namespace {

struct PollRecorder : poll_table {
	PollRecorder()
	{
		init_poll_funcptr(this, [](struct file *, struct wait_queue_head *wq, poll_table *pt) {
			static_cast<PollRecorder *>(pt)->queues.push_back(wq);
		});
	}
	std::vector<struct wait_queue_head *> queues;
};

} // namespace

// The operations of the file: the access mode decides whether reading
// needs permission, O_NONBLOCK whether a read waits, and poll waits on
// the log's queue.
TEST(Devkmsg, FileOperations)
{
	FreshLog log;
	int saved = dmesg_restrict;
	dmesg_restrict = 1;
	Credentials plain(false);
	struct file file = {};

	struct {
		unsigned int flags;
		int ret;
	} opens[] = {{O_RDONLY, -EPERM}, {O_RDWR, -EPERM}, {O_WRONLY, 0}};
	for (const auto &o : opens) {
		file.f_flags = o.flags;
		EXPECT_EQ(kmsg_fops.open(nullptr, &file), o.ret) << o.flags;
		if (!o.ret) {
			EXPECT_NE(file.private_data, nullptr);
			EXPECT_EQ(kmsg_fops.release(nullptr, &file), 0);
		}
	}

	dmesg_restrict = 0;
	file.f_flags = O_RDWR | O_NONBLOCK;
	ASSERT_EQ(kmsg_fops.open(nullptr, &file), 0);
	char buf[256];
	EXPECT_EQ(kmsg_fops.read(&file, buf, sizeof(buf), nullptr), -EAGAIN);

	PollRecorder pt;
	EXPECT_EQ(kmsg_fops.poll(&file, &pt), 0u);
	ASSERT_EQ(pt.queues.size(), 1u);
	EXPECT_EQ(pt.queues[0], &log_wait);

	const char msg[] = "<12>through the file\n";
	struct kiocb iocb = {};
	struct iov_iter it;
	iocb.ki_filp = &file;
	iov_iter_ubuf(&it, ITER_SOURCE, (void *)msg, sizeof(msg) - 1);
	EXPECT_EQ(kmsg_fops.write_iter(&iocb, &it), (ssize_t)sizeof(msg) - 1);
	EXPECT_EQ(kmsg_fops.poll(&file, nullptr), (unsigned)(POLLIN | POLLRDNORM));
	ssize_t n = kmsg_fops.read(&file, buf, sizeof(buf), nullptr);
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(buf, n).substr(0, 5), "12,0,");
	EXPECT_EQ(kmsg_fops.llseek(&file, 0, SEEK_SET), 0);
	EXPECT_EQ(kmsg_fops.read(&file, buf, sizeof(buf), nullptr), n);
	EXPECT_EQ(kmsg_fops.llseek(&file, 0, SEEK_CUR), -EINVAL);
	EXPECT_EQ(kmsg_fops.release(nullptr, &file), 0);
	dmesg_restrict = saved;
}

TEST(Devkmsg, PolicyFromSysctlAndCommandLine)
{
	unsigned int saved = devkmsg_log;
	int err;

	// The keyword and exactly one newline.
	struct {
		const char *text;
		int ret;
	} cases[] = {{"on\n", 0}, {"on", -EINVAL}, {"onx\n", -EINVAL}, {"on\n\n", -EINVAL},
		     {"of\n", -EINVAL}, {"off\n", 0}, {"off\n\n", -EINVAL}, {"ratelimit\n", 0}};
	for (const auto &c : cases) {
		std::string old = devkmsg_log_str;
		EXPECT_EQ(devkmsg_sysctl_write(c.text, strlen(c.text)), c.ret) << c.text;
		if (c.ret) {
			EXPECT_EQ(std::string(devkmsg_log_str), old) << c.text;
		}
	}
	EXPECT_STREQ(devkmsg_log_str, "ratelimit");
	EXPECT_EQ(devkmsg_log, 0u);

	// "off" refuses readers; the command line fixes the policy.
	char off[] = "off";
	EXPECT_EQ(control_devkmsg(off), 1);
	EXPECT_STREQ(devkmsg_log_str, "off");
	EXPECT_EQ(devkmsg_user_open(false, &err), nullptr);
	EXPECT_EQ(err, -EPERM);
	EXPECT_EQ(devkmsg_sysctl_write("on\n", 3), -EINVAL);
	char bad[] = "maybe";
	EXPECT_EQ(control_devkmsg(bad), 1);

	devkmsg_log = saved;
	strcpy(devkmsg_log_str, "ratelimit");
}

namespace {

struct Dumper {
	explicit Dumper(enum kmsg_dump_reason max)
	{
		d.dump = [](struct kmsg_dumper *dumper, struct kmsg_dump_detail *detail) {
			Dumper *self = reinterpret_cast<Dumper *>(dumper);
			self->reasons.push_back(detail->reason);
		};
		d.max_reason = max;
	}
	struct kmsg_dumper d = {};
	std::vector<int> reasons;
};

} // namespace

TEST(KmsgDump, DumpersGetTheReasonsTheyAskFor)
{
	Dumper def(KMSG_DUMP_UNDEF), all(KMSG_DUMP_SHUTDOWN);
	struct kmsg_dumper nofn = {};

	EXPECT_EQ(kmsg_dump_register(&nofn), -EINVAL);
	EXPECT_EQ(kmsg_dump_register(&def.d), 0);
	EXPECT_EQ(kmsg_dump_register(&def.d), -EBUSY);
	EXPECT_EQ(kmsg_dump_register(&all.d), 0);

	for (auto r : {KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_EMERG, KMSG_DUMP_SHUTDOWN})
		kmsg_dump(r);
	EXPECT_EQ(def.reasons, (std::vector<int>{KMSG_DUMP_PANIC, KMSG_DUMP_OOPS}));
	EXPECT_EQ(all.reasons.size(), 4u);

	EXPECT_EQ(kmsg_dump_unregister(&def.d), 0);
	EXPECT_EQ(kmsg_dump_unregister(&def.d), -EINVAL);
	kmsg_dump(KMSG_DUMP_PANIC);
	EXPECT_EQ(def.reasons.size(), 2u);
	EXPECT_EQ(kmsg_dump_unregister(&all.d), 0);

	EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_UNDEF), "Unknown");
	EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_MAX), "Unknown");
	EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_EMERG), "Emergency");
}

// Lines come oldest first; blocks come newest first, each ending where
// the previous one began.
TEST(KmsgDump, LinesAndBlocksOfTheLog)
{
	FreshLog log;
	struct kmsg_dump_iter iter;
	char buf[64];
	size_t len;

	printk(KERN_ERR "aaaa\n");
	printk(KERN_ERR "bbbb\n");
	printk(KERN_ERR "cccc\n");

	kmsg_dump_rewind(&iter);
	std::string lines;
	while (kmsg_dump_get_line(&iter, true, buf, sizeof(buf), &len))
		lines.append(buf, len);
	EXPECT_EQ(lines, "<3> aaaa\n<3> bbbb\n<3> cccc\n");

	kmsg_dump_rewind(&iter);
	ASSERT_TRUE(kmsg_dump_get_buffer(&iter, false, buf, 11, &len));
	EXPECT_EQ(std::string(buf, len), "bbbb\ncccc\n");
	ASSERT_TRUE(kmsg_dump_get_buffer(&iter, false, buf, 11, &len));
	EXPECT_EQ(std::string(buf, len), "aaaa\n");
	EXPECT_FALSE(kmsg_dump_get_buffer(&iter, false, buf, 11, &len));
	EXPECT_EQ(len, 0u);

	// Too small for even the newest record: nothing, the same every time.
	kmsg_dump_rewind(&iter);
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(kmsg_dump_get_buffer(&iter, true, buf, 5, &len));
		EXPECT_EQ(len, 0u);
	}
	EXPECT_FALSE(kmsg_dump_get_buffer(&iter, true, nullptr, 5, &len));
}

} // namespace syslog_test
