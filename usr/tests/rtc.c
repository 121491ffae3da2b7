/* The real-time clock device and the alarm clocks: /dev/rtc0 opens once
 * at a time, reads the time, wakes a blocked read with its alarm, its
 * update and its periodic events, and checks its arguments; a POSIX timer
 * and a sleep on the boot-time alarm clock fire, and the alarm clocks
 * need the wake-alarm capability. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include <uapi/korvu/rtc.h>

#include "utest.h"

#ifndef CLOCK_REALTIME_ALARM
#define CLOCK_REALTIME_ALARM 8
#endif
#ifndef CLOCK_BOOTTIME_ALARM
#define CLOCK_BOOTTIME_ALARM 9
#endif

/* Every blocking read below has an event coming; this ends a hang. */
static void on_alarm(int sig) { _exit(100); }

static const char *rtc_node(void)
{
	/* The runner mounts no devtmpfs on /dev. */
	if (access("/dev/rtc0", F_OK) == 0)
		return "/dev/rtc0";
	mkdir("/tmp/rtcdev", 0755);
	if (mount("devtmpfs", "/tmp/rtcdev", "devtmpfs", 0, NULL) && errno != EBUSY)
		return "/dev/rtc0";
	return "/tmp/rtcdev/rtc0";
}

static long long secs_of(const struct rtc_time *tm)
{
	struct tm t = {.tm_sec = tm->tm_sec, .tm_min = tm->tm_min, .tm_hour = tm->tm_hour, .tm_mday = tm->tm_mday,
		       .tm_mon = tm->tm_mon, .tm_year = tm->tm_year};

	return (long long)timegm(&t);
}

static void to_rtc(long long secs, struct rtc_time *tm)
{
	time_t s = (time_t)secs;
	struct tm t;

	gmtime_r(&s, &t);
	memset(tm, 0, sizeof(*tm));
	tm->tm_sec = t.tm_sec;
	tm->tm_min = t.tm_min;
	tm->tm_hour = t.tm_hour;
	tm->tm_mday = t.tm_mday;
	tm->tm_mon = t.tm_mon;
	tm->tm_year = t.tm_year;
}

/* One event word: 4 or 8 bytes as asked. */
static unsigned long read_event(int fd, size_t count)
{
	unsigned long word = 0;

	alarm(10);
	CHECK_EQ(read(fd, &word, count), count == 4 ? 4 : 8);
	alarm(0);
	return word;
}

static void check_device(const char *node)
{
	struct rtc_time tm, got;
	struct rtc_wkalrm wk;
	struct rtc_param param;
	unsigned long freq = 0, word;
	char small[8];
	int fd;

	fd = open(node, O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	/* One opener at a time. */
	CHECK_ERR(open(node, O_RDONLY), EBUSY);

	CHECK_EQ(ioctl(fd, RTC_RD_TIME, &tm), 0);
	CHECK(tm.tm_year + 1900 >= 2024 && tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1);
	CHECK_ERR(read(fd, small, 2), EINVAL);
	CHECK_ERR(read(fd, small, 6), EINVAL);
	CHECK_ERR(ioctl(fd, RTC_SET_TIME, NULL), EFAULT);

	/* An alarm a second ahead wakes a blocked read with one alarm event
	 * (one that passes while it is set fires at once); the alarm stays
	 * readable. */
	long long now = secs_of(&tm);
	to_rtc(now + 1, &tm);
	CHECK_EQ(ioctl(fd, RTC_ALM_SET, &tm), 0);
	CHECK_EQ(ioctl(fd, RTC_ALM_READ, &got), 0);
	CHECK_EQ(secs_of(&got), now + 1);
	CHECK_EQ(ioctl(fd, RTC_AIE_ON, 0), 0);
	word = read_event(fd, 4);
	CHECK_EQ(word & 0xff, RTC_IRQF | RTC_AF);
	CHECK_EQ(word >> 8, 1);
	CHECK_EQ(ioctl(fd, RTC_RD_TIME, &tm), 0);
	CHECK(secs_of(&tm) >= now + 1);
	CHECK_EQ(ioctl(fd, RTC_AIE_OFF, 0), 0);

	/* Nothing pending now: a non-blocking read says so. */
	int fl = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, fl | O_NONBLOCK);
	CHECK_ERR(read(fd, small, 8), EAGAIN);
	fcntl(fd, F_SETFL, fl);

	/* The same through the wake-alarm requests. */
	CHECK_EQ(ioctl(fd, RTC_RD_TIME, &tm), 0);
	now = secs_of(&tm);
	memset(&wk, 0, sizeof(wk));
	wk.enabled = 1;
	to_rtc(now + 2, &wk.time);
	CHECK_EQ(ioctl(fd, RTC_WKALM_SET, &wk), 0);
	memset(&wk, 0, sizeof(wk));
	CHECK_EQ(ioctl(fd, RTC_WKALM_RD, &wk), 0);
	/* Two seconds ahead: still armed when read back. */
	CHECK_EQ(wk.enabled, 1);
	CHECK_EQ(secs_of(&wk.time), now + 2);
	word = read_event(fd, 16);
	CHECK_EQ(word & 0xff, RTC_IRQF | RTC_AF);

	/* Update events once a second. */
	CHECK_EQ(ioctl(fd, RTC_UIE_ON, 0), 0);
	word = read_event(fd, 8);
	CHECK_EQ(word & 0xff, RTC_IRQF | RTC_UF);
	CHECK_EQ(ioctl(fd, RTC_UIE_OFF, 0), 0);

	/* Periodic events: the rate's bounds, then events at 64 Hz. */
	CHECK_ERR(ioctl(fd, RTC_IRQP_SET, 0), EINVAL);
	CHECK_ERR(ioctl(fd, RTC_IRQP_SET, 8193), EINVAL);
	CHECK_EQ(ioctl(fd, RTC_IRQP_SET, 64), 0);
	CHECK_EQ(ioctl(fd, RTC_IRQP_READ, &freq), 0);
	CHECK_EQ(freq, 64);
	CHECK_EQ(ioctl(fd, RTC_PIE_ON, 0), 0);
	word = read_event(fd, 8);
	CHECK_EQ(word & 0xff, RTC_IRQF | RTC_PF);
	CHECK(word >> 8 >= 1);
	CHECK_EQ(ioctl(fd, RTC_PIE_OFF, 0), 0);

	/* Parameters: the feature word is read-only and has no index. */
	memset(&param, 0, sizeof(param));
	param.param = RTC_PARAM_FEATURES;
	CHECK_EQ(ioctl(fd, RTC_PARAM_GET, &param), 0);
	CHECK(param.uvalue & (1u << RTC_FEATURE_ALARM));
	CHECK(param.uvalue & (1u << RTC_FEATURE_UPDATE_INTERRUPT));
	param.index = 1;
	CHECK_ERR(ioctl(fd, RTC_PARAM_GET, &param), EINVAL);
	param.index = 0;
	CHECK_ERR(ioctl(fd, RTC_PARAM_SET, &param), EINVAL);
	/* The CMOS clock has no frequency correction. */
	param.param = RTC_PARAM_CORRECTION;
	CHECK_ERR(ioctl(fd, RTC_PARAM_GET, &param), EINVAL);
	CHECK_ERR(ioctl(fd, 0x7099, 0), ENOTTY);

	close(fd);
	/* Free again after close. */
	fd = open(node, O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
}

static void check_alarm_clocks(void)
{
	struct sigevent sev = {.sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGUSR1};
	struct itimerspec its = {.it_value = {0, 100 * 1000 * 1000}};
	struct timespec res, before, after, req = {0, 50 * 1000 * 1000};
	sigset_t set;
	timer_t id;
	int sig = 0;

	CHECK_EQ(clock_getres(CLOCK_REALTIME_ALARM, &res), 0);
	CHECK_EQ(clock_gettime(CLOCK_BOOTTIME_ALARM, &before), 0);

	/* A timer on the boot-time alarm clock delivers its signal. */
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigprocmask(SIG_BLOCK, &set, NULL);
	CHECK_EQ(timer_create(CLOCK_BOOTTIME_ALARM, &sev, &id), 0);
	CHECK_EQ(timer_settime(id, 0, &its, NULL), 0);
	alarm(10);
	CHECK_EQ(sigwait(&set, &sig), 0);
	alarm(0);
	CHECK_EQ(sig, SIGUSR1);
	CHECK_EQ(timer_delete(id), 0);
	CHECK_EQ(clock_gettime(CLOCK_BOOTTIME_ALARM, &after), 0);
	CHECK((after.tv_sec - before.tv_sec) * 1000000000LL + after.tv_nsec - before.tv_nsec >= 100 * 1000 * 1000);

	/* A sleep on it, and its flags. */
	CHECK_EQ(clock_nanosleep(CLOCK_BOOTTIME_ALARM, 0, &req, NULL), 0);
	CHECK_EQ(clock_nanosleep(CLOCK_REALTIME_ALARM, 2, &req, NULL), EINVAL);

	/* Without the wake-alarm capability: EPERM. */
	pid_t pid = fork();
	if (pid == 0) {
		/* Bit 35 of the effective set, through capset's second word. */
		struct {
			uint32_t version;
			int pid;
		} hdr = {0x20080522, 0};
		struct {
			uint32_t effective, permitted, inheritable;
		} data[2];
		syscall(SYS_capget, &hdr, data);
		data[1].effective &= ~(1u << (35 - 32));
		if (syscall(SYS_capset, &hdr, data))
			_exit(2);
		errno = 0;
		if (timer_create(CLOCK_BOOTTIME_ALARM, &sev, &id) != -1 || errno != EPERM)
			_exit(3);
		if (clock_nanosleep(CLOCK_BOOTTIME_ALARM, 0, &req, NULL) != EPERM)
			_exit(4);
		_exit(0);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

int main(void)
{
	signal(SIGALRM, on_alarm);
	const char *node = rtc_node();

	check_device(node);
	/* Leave the mount table as it was for the programs after this one. */
	if (strcmp(node, "/dev/rtc0"))
		CHECK_EQ(umount("/tmp/rtcdev"), 0);
	check_alarm_clocks();
	return utest_result();
}
