// Line disciplines on a terminal of a small test driver: switching and its
// rollback when the new discipline will not open, input waiting in the
// flip buffers going to the new discipline, the change lock's time limit,
// hang-up, the null discipline, and the mode ioctls.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_ldisc.h>
#include <korvu/tty_port.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>

#include "test_terminal.h"

namespace tty_ldisc_ktest {
namespace {

/* Free slots of the discipline table for the test's own disciplines. */
constexpr int DISC_A = 28, DISC_B = 29;

/* A discipline that records what happens to it. */
struct Recorder {
	int opens, closes, sets;
	int open_result; /* what the next open returns */
	size_t accept;   /* how much of each receive it takes */
	char got[64];
	size_t got_len;
};
Recorder rec[2];

Recorder &rec_of(struct tty_struct *tty) { return rec[tty->ldisc->ops->num == DISC_A ? 0 : 1]; }

int rec_open(struct tty_struct *tty)
{
	Recorder &r = rec_of(tty);
	r.opens++;
	return r.open_result;
}

void rec_close(struct tty_struct *tty) { rec_of(tty).closes++; }
void rec_set_termios(struct tty_struct *tty, const struct ktermios *old) { rec_of(tty).sets++; }

size_t rec_receive(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	Recorder &r = rec_of(tty);
	size_t n = min(min(count, r.accept), sizeof(r.got) - r.got_len);
	memcpy(r.got + r.got_len, cp, n);
	r.got_len += n;
	return n;
}

struct tty_ldisc_ops ops_a = {
	.name = "kt_a",
	.num = DISC_A,
	.open = rec_open,
	.close = rec_close,
	.set_termios = rec_set_termios,
	.receive_buf2 = rec_receive,
};
struct tty_ldisc_ops ops_b = {
	.name = "kt_b",
	.num = DISC_B,
	.open = rec_open,
	.close = rec_close,
	.set_termios = rec_set_termios,
	.receive_buf2 = rec_receive,
};

/* What the driver was asked to do. */
struct DriverLog {
	int ldisc_ok_calls, set_ldisc_calls, set_termios_calls, flushes;
	int refuse_ldisc; /* ldisc_ok's answer */
	bool drop_clocal; /* set_termios clears CLOCAL */
	unsigned int queued; /* chars_in_buffer */
} drv_log;

int drv_ldisc_ok(struct tty_struct *tty, int ldisc)
{
	drv_log.ldisc_ok_calls++;
	return drv_log.refuse_ldisc;
}
void drv_set_ldisc(struct tty_struct *tty) { drv_log.set_ldisc_calls++; }
void drv_set_termios(struct tty_struct *tty, const struct ktermios *old)
{
	drv_log.set_termios_calls++;
	if (drv_log.drop_clocal)
		tty->termios.c_cflag &= ~CLOCAL;
}
void drv_flush(struct tty_struct *tty) { drv_log.flushes++; }
unsigned int drv_chars(struct tty_struct *tty) { return drv_log.queued; }

const struct tty_operations drv_ops = {
	.chars_in_buffer = drv_chars,
	.set_termios = drv_set_termios,
	.flush_buffer = drv_flush,
	.ldisc_ok = drv_ldisc_ok,
	.set_ldisc = drv_set_ldisc,
};

/* A driver without set_termios: only the soft control bits may change. */
const struct tty_operations plain_ops = {};

/* A test terminal with the recording disciplines registered. */
struct Terminal : TestTerminal {
	bool registered = false;

	explicit Terminal(const struct tty_operations *ops = &drv_ops, unsigned long flags = 0)
		: TestTerminal("ktld", ops, flags)
	{
		memset(rec, 0, sizeof(rec));
		rec[0].accept = rec[1].accept = SIZE_MAX;
		drv_log = {};
		registered = !tty_register_ldisc(&ops_a) && !tty_register_ldisc(&ops_b);
	}
	~Terminal()
	{
		tty_unregister_ldisc(&ops_a);
		tty_unregister_ldisc(&ops_b);
	}
	bool ok() const { return registered && TestTerminal::ok(); }
};

KTEST(tty_ldisc, the_listing_shows_registered_disciplines_only)
{
	KTEST_EXPECT_STREQ(t, ldisc_listing(N_NULL).text, "n_null     27\n");
	KTEST_EXPECT_STREQ(t, ldisc_listing(30).text, "");

	/* The sequence covers the 31 slots. */
	loff_t pos = 0;
	int n = 0;
	for (void *v = tty_ldiscs_seq_start(nullptr, &pos); v; v = tty_ldiscs_seq_next(nullptr, v, &pos))
		n++;
	KTEST_EXPECT_EQ(t, n, NR_LDISCS);
	pos = NR_LDISCS;
	KTEST_EXPECT(t, tty_ldiscs_seq_start(nullptr, &pos) == nullptr);
}

KTEST(tty_ldisc, switching_closes_the_old_opens_the_new_and_hands_over_waiting_input)
{
	Terminal term;
	KTEST_ASSERT(t, term.ok());
	struct tty_struct *tty = term.tty;

	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, DISC_A), 0);
	KTEST_EXPECT_EQ(t, term.disc(), DISC_A);
	KTEST_EXPECT_EQ(t, (int)tty->termios.c_line, DISC_A);
	KTEST_EXPECT_EQ(t, rec[0].opens, 1);
	KTEST_EXPECT_EQ(t, drv_log.ldisc_ok_calls, 1);
	KTEST_EXPECT_EQ(t, drv_log.set_ldisc_calls, 1);
	KTEST_EXPECT(t, test_bit(TTYF_LDISC_OPEN, &tty->flags));

	/* The same number again changes nothing. */
	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, DISC_A), 0);
	KTEST_EXPECT_EQ(t, rec[0].opens, 1);
	KTEST_EXPECT_EQ(t, rec[0].closes, 0);
	KTEST_EXPECT_EQ(t, drv_log.set_ldisc_calls, 1);

	/* Input the discipline cannot take waits in the flip buffers... */
	rec[0].accept = 0;
	term.receive("waiting");
	KTEST_EXPECT_EQ(t, rec[0].got_len, (size_t)0);

	/* ...and goes to the next discipline, whose state starts afresh. */
	tty->disc_data = &rec[0];
	tty->receive_room = 77;
	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, DISC_B), 0);
	tty_buffer_flush_work(&term.port);
	KTEST_EXPECT_EQ(t, rec[0].closes, 1);
	KTEST_EXPECT_EQ(t, rec[1].opens, 1);
	KTEST_EXPECT_EQ(t, (int)tty->termios.c_line, DISC_B);
	KTEST_EXPECT(t, tty->disc_data == nullptr);
	KTEST_EXPECT_EQ(t, tty->receive_room, 0u);
	KTEST_EXPECT_EQ(t, rec[1].got_len, (size_t)7);
	KTEST_EXPECT(t, memcmp(rec[1].got, "waiting", 7) == 0);
	KTEST_EXPECT(t, !test_bit(TTYF_LDISC_CHANGING, &tty->flags));
	KTEST_EXPECT(t, !test_bit(TTYF_LDISC_HALTED, &tty->flags));

	/* A driver that refuses keeps the current one. */
	drv_log.refuse_ldisc = -EINVAL;
	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, DISC_A), -EINVAL);
	KTEST_EXPECT_EQ(t, term.disc(), DISC_B);
	KTEST_EXPECT_EQ(t, rec[1].closes, 0);
}

KTEST(tty_ldisc, a_failed_open_puts_the_old_discipline_back)
{
	Terminal term;
	KTEST_ASSERT(t, term.ok());
	struct tty_struct *tty = term.tty;

	KTEST_ASSERT_EQ(t, tty_set_ldisc(tty, DISC_A), 0);
	rec[1].open_result = -ENOSPC;
	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, DISC_B), -ENOSPC);
	KTEST_EXPECT_EQ(t, term.disc(), DISC_A);
	KTEST_EXPECT_EQ(t, (int)tty->termios.c_line, DISC_A);
	KTEST_EXPECT_EQ(t, rec[0].closes, 1);
	KTEST_EXPECT_EQ(t, rec[0].opens, 2);
	KTEST_EXPECT(t, test_bit(TTYF_LDISC_OPEN, &tty->flags));
	KTEST_EXPECT(t, !test_bit(TTYF_LDISC_CHANGING, &tty->flags));
	KTEST_EXPECT(t, !test_bit(TTYF_LDISC_HALTED, &tty->flags));

	/* The old one will not reopen either: discipline 0 takes over. */
	rec[0].open_result = -EIO;
	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, DISC_B), -ENOSPC);
	KTEST_EXPECT_EQ(t, term.disc(), N_TTY);
	KTEST_EXPECT_EQ(t, (int)tty->termios.c_line, N_TTY);
	KTEST_EXPECT(t, test_bit(TTYF_LDISC_OPEN, &tty->flags));

	/* References still work after all this. */
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	KTEST_ASSERT(t, ld);
	KTEST_EXPECT_EQ(t, ld->ops->num, N_TTY);
	tty_ldisc_deref(ld);
}

KTEST(tty_ldisc, numbers_out_of_range_or_unregistered_are_refused)
{
	Terminal term;
	KTEST_ASSERT(t, term.ok());

	struct tty_ldisc_ops bad = {.name = "bad", .num = NR_LDISCS};
	KTEST_EXPECT_EQ(t, tty_register_ldisc(&bad), -EINVAL);
	bad.num = -1;
	KTEST_EXPECT_EQ(t, tty_register_ldisc(&bad), -EINVAL);
	KTEST_EXPECT_EQ(t, tty_set_ldisc(term.tty, NR_LDISCS), -EINVAL);
	KTEST_EXPECT_EQ(t, tty_set_ldisc(term.tty, -1), -EINVAL);

	/* Slot 30 is empty: without the module capability loading on demand
	 * must be allowed, else the answer is -EPERM. */
	const int saved = tty_ldisc_autoload;
	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_SYS_MODULE);
	const struct cred *old = override_creds(weak);
	tty_ldisc_autoload = 0;
	KTEST_EXPECT_EQ(t, tty_set_ldisc(term.tty, 30), -EPERM);
	tty_ldisc_autoload = 1;
	KTEST_EXPECT_EQ(t, tty_set_ldisc(term.tty, 30), -EINVAL);
	revert_creds(old);
	put_cred(weak);
	tty_ldisc_autoload = saved;
	KTEST_EXPECT_EQ(t, term.disc(), N_TTY);
}

/* A user inside the discipline for longer than the change is willing to
 * wait makes the change fail and leaves everything as it was. */
KTEST(tty_ldisc, a_change_gives_up_after_five_seconds)
{
	Terminal term;
	KTEST_ASSERT(t, term.ok());
	struct tty_struct *tty = term.tty;

	KTEST_ASSERT_EQ(t, tty_set_ldisc(tty, DISC_A), 0);
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	KTEST_ASSERT(t, ld);
	const unsigned long start = jiffies;
	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, DISC_B), -EBUSY);
	KTEST_EXPECT_GE(t, jiffies - start, (unsigned long)TTY_LDISC_CHANGE_TIMEOUT);
	tty_ldisc_deref(ld);

	KTEST_EXPECT_EQ(t, term.disc(), DISC_A);
	KTEST_EXPECT_EQ(t, rec[0].closes, 0);
	KTEST_EXPECT_EQ(t, rec[1].opens, 0);
	KTEST_EXPECT(t, !test_bit(TTYF_LDISC_CHANGING, &tty->flags));
	KTEST_EXPECT(t, !test_bit(TTYF_LDISC_HALTED, &tty->flags));
	/* The semaphore is free again. */
	ld = tty_ldisc_ref(tty);
	KTEST_ASSERT(t, ld);
	tty_ldisc_deref(ld);
}

KTEST(tty_ldisc, hang_up_kills_or_reopens_the_discipline)
{
	{
		Terminal term;
		KTEST_ASSERT(t, term.ok());
		KTEST_ASSERT_EQ(t, tty_set_ldisc(term.tty, DISC_A), 0);
		tty_ldisc_hangup(term.tty, false);
		KTEST_EXPECT_EQ(t, rec[0].closes, 1);
		KTEST_EXPECT(t, tty_ldisc_ref(term.tty) == nullptr);
		KTEST_EXPECT(t, tty_ldisc_ref_wait(term.tty) == nullptr);
		KTEST_EXPECT_EQ(t, drv_log.flushes, 1);
		/* Hung up without a discipline, no change is possible. */
		set_bit(TTYF_HUNG_UP, &term.tty->flags);
		KTEST_EXPECT_EQ(t, tty_set_ldisc(term.tty, DISC_B), -EIO);
	}
	/* Re-initialised with the number the mode records; a driver that
	 * asks for it gets its initial mode back first, and with it the
	 * discipline that mode names. */
	static const struct {
		unsigned long flags;
		int disc;
		tcflag_t lflag;
	} cases[] = {
		{0, DISC_A, 0},
		{TTYDRV_RESET_TERMIOS, N_TTY, tty_std_termios.c_lflag},
	};
	for (const auto &c : cases) {
		Terminal term(&drv_ops, c.flags);
		KTEST_ASSERT(t, term.ok());
		KTEST_ASSERT_EQ(t, tty_set_ldisc(term.tty, DISC_A), 0);
		term.tty->termios.c_lflag = 0;
		tty_ldisc_hangup(term.tty, true);
		KTEST_EXPECT_EQ(t, term.disc(), c.disc);
		KTEST_EXPECT_EQ(t, (int)term.tty->termios.c_line, c.disc);
		KTEST_EXPECT_EQ(t, term.tty->termios.c_lflag, c.lflag);
		KTEST_EXPECT_EQ(t, rec[0].closes, 1);
		KTEST_EXPECT_EQ(t, rec[0].opens, c.disc == DISC_A ? 2 : 1);
		KTEST_EXPECT(t, test_bit(TTYF_LDISC_OPEN, &term.tty->flags));
		KTEST_EXPECT(t, !test_bit(TTYF_LDISC_HALTED, &term.tty->flags));
	}
}

/* The null discipline refuses reads and writes and takes no input, which
 * waits in the flip buffers. */
KTEST(tty_ldisc, the_null_discipline_refuses_everything)
{
	Terminal term;
	KTEST_ASSERT(t, term.ok());
	struct tty_struct *tty = term.tty;

	KTEST_ASSERT_EQ(t, tty_set_ldisc(tty, N_NULL), 0);
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	KTEST_ASSERT(t, ld);
	u8 buf[4] = {};
	void *cookie = nullptr;
	KTEST_EXPECT_STREQ(t, ld->ops->name, "n_null");
	KTEST_EXPECT_EQ(t, ld->ops->read(tty, nullptr, buf, sizeof(buf), &cookie, 0), (ssize_t)-EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, ld->ops->write(tty, nullptr, buf, sizeof(buf)), (ssize_t)-EOPNOTSUPP);
	KTEST_EXPECT(t, ld->ops->poll == nullptr);
	tty_ldisc_deref(ld);

	const unsigned int room = tty_buffer_space_avail(&term.port);
	term.receive("dropped?");
	KTEST_EXPECT_LT(t, tty_buffer_space_avail(&term.port), room);
	KTEST_EXPECT_EQ(t, term.port.buf.head->read, 0u);

	/* Moving on, the waiting input reaches the next discipline. */
	KTEST_ASSERT_EQ(t, tty_set_ldisc(tty, DISC_B), 0);
	tty_buffer_flush_work(&term.port);
	KTEST_EXPECT_EQ(t, rec[1].got_len, (size_t)8);
}

/* --- mode ioctls --- */

struct ModeCase {
	struct ktest *t;
	Terminal *term;
};

void mode_requests(struct mm_struct *mm, void *arg)
{
	auto *mc = (ModeCase *)arg;
	struct ktest *t = mc->t;
	struct tty_struct *tty = mc->term->tty;
	unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	void __user *u = (void __user *)addr;

	/* Output 38400 with input "as output": both speeds 38400. */
	struct termios tio;
	KTEST_ASSERT_EQ(t, tty_mode_ioctl(tty, TCGETS, addr), 0);
	KTEST_ASSERT(t, copy_from_user(&tio, u, sizeof(tio)) == 0);
	KTEST_EXPECT_EQ(t, tio.c_lflag, tty_std_termios.c_lflag);
	tio.c_cflag = (tio.c_cflag & ~(CBAUD | CIBAUD)) | B38400;
	tio.c_cc[VMIN] = 7;
	KTEST_ASSERT(t, copy_to_user(u, &tio, sizeof(tio)) == 0);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TCSETS, addr), 0);
	KTEST_EXPECT_EQ(t, rec[0].sets, 1);
	KTEST_EXPECT_EQ(t, tty->termios.c_cc[VMIN], 7);

	struct termios2 t2;
	KTEST_ASSERT_EQ(t, tty_mode_ioctl(tty, TCGETS2, addr), 0);
	KTEST_ASSERT(t, copy_from_user(&t2, u, sizeof(t2)) == 0);
	KTEST_EXPECT_EQ(t, t2.c_ispeed, 38400u);
	KTEST_EXPECT_EQ(t, t2.c_ospeed, 38400u);

	/* A free speed through the long form. */
	t2.c_cflag = (t2.c_cflag & ~CBAUD) | BOTHER;
	t2.c_ospeed = 100000;
	KTEST_ASSERT(t, copy_to_user(u, &t2, sizeof(t2)) == 0);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TCSETSW2, addr), 0);
	KTEST_EXPECT_EQ(t, tty_termios_baud_rate(&tty->termios), 100000u);

	/* The short form keeps the high halves of the flag words. */
	tty->termios.c_lflag |= EXTPROC;
	tty->termios.c_cflag |= CRTSCTS;
	struct termio tn = {};
	KTEST_ASSERT(t, copy_to_user(u, &tn, sizeof(tn)) == 0);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TCSETA, addr), 0);
	KTEST_EXPECT_EQ(t, tty->termios.c_lflag, (tcflag_t)EXTPROC);
	KTEST_EXPECT(t, tty->termios.c_cflag & CRTSCTS);
	KTEST_EXPECT_EQ(t, tty->termios.c_cc[VMIN], 0);
	KTEST_EXPECT_EQ(t, tty->termios.c_iflag, 0u);
	tty->termios.c_iflag = 0x12345;
	KTEST_ASSERT_EQ(t, tty_mode_ioctl(tty, TCGETA, addr), 0);
	KTEST_ASSERT(t, copy_from_user(&tn, u, sizeof(tn)) == 0);
	KTEST_EXPECT_EQ(t, tn.c_iflag, (unsigned short)0x2345);

	/* A lock mask with CLOCAL set pins it against mode records; the
	 * CLOCAL request itself passes the mask. */
	struct termios mask = {};
	mask.c_cflag = CLOCAL;
	KTEST_ASSERT(t, copy_to_user(u, &mask, sizeof(mask)) == 0);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TIOCSLCKTRMIOS, addr), 0);
	tty->termios.c_cflag |= CLOCAL;
	KTEST_ASSERT_EQ(t, tty_mode_ioctl(tty, TCGETS, addr), 0);
	KTEST_ASSERT(t, copy_from_user(&tio, u, sizeof(tio)) == 0);
	tio.c_cflag &= ~CLOCAL;
	KTEST_ASSERT(t, copy_to_user(u, &tio, sizeof(tio)) == 0);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TCSETS, addr), 0);
	KTEST_EXPECT(t, tty->termios.c_cflag & CLOCAL);
	int zero = 0;
	KTEST_ASSERT(t, copy_to_user(u, &zero, sizeof(zero)) == 0);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TIOCSSOFTCAR, addr), 0);
	KTEST_EXPECT(t, !(tty->termios.c_cflag & CLOCAL));
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TIOCGSOFTCAR, addr), 0);
	int got = -1;
	KTEST_ASSERT(t, copy_from_user(&got, u, sizeof(got)) == 0);
	KTEST_EXPECT_EQ(t, got, 0);

	/* A driver that will not take CLOCAL. */
	drv_log.drop_clocal = true;
	int one = 1;
	KTEST_ASSERT(t, copy_to_user(u, &one, sizeof(one)) == 0);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TIOCSSOFTCAR, addr), -EINVAL);
	drv_log.drop_clocal = false;

	/* Replacing the mask takes privilege. */
	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_SYS_ADMIN);
	cap_lower(weak->cap_effective, CAP_CHECKPOINT_RESTORE);
	const struct cred *old = override_creds(weak);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TIOCSLCKTRMIOS, addr), -EPERM);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TIOCGLCKTRMIOS, addr), 0);
	revert_creds(old);
	put_cred(weak);

	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TCSETX, addr), -ENOTTY);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, 0x5499, addr), -ENOIOCTLCMD);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TCGETS, 16), -EFAULT);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, TCSETS, 16), -EFAULT);
	KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(tty, TCFLSH, 7), -EINVAL);
	KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(tty, TCXONC, 9), -EINVAL);
}

KTEST(tty_ldisc, mode_requests_read_and_change_the_mode)
{
	Terminal term;
	KTEST_ASSERT(t, term.ok());
	KTEST_ASSERT_EQ(t, tty_set_ldisc(term.tty, DISC_A), 0);
	ModeCase mc = {t, &term};
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(mode_requests, &mc));
}

/* Without the driver's set_termios nothing but HUPCL, CREAD and CLOCAL
 * changes in the control word, and the speeds stay. */
KTEST(tty_ldisc, a_plain_driver_keeps_its_hardware_settings)
{
	Terminal term(&plain_ops);
	KTEST_ASSERT(t, term.ok());
	struct tty_struct *tty = term.tty;
	struct ktermios want = tty->termios;

	want.c_cflag = B115200 | CS7 | PARENB | HUPCL | CLOCAL;
	want.c_ispeed = want.c_ospeed = 115200;
	want.c_lflag = 0;
	tty_set_termios(tty, &want);
	KTEST_EXPECT_EQ(t, tty->termios.c_cflag, (tty_std_termios.c_cflag & ~CREAD) | HUPCL | CLOCAL);
	KTEST_EXPECT_EQ(t, tty->termios.c_ospeed, tty_std_termios.c_ospeed);
	KTEST_EXPECT_EQ(t, tty->termios.c_lflag, 0u);
	KTEST_EXPECT_EQ(t, tty_write_room(tty), 2048u);
	KTEST_EXPECT_EQ(t, tty_chars_in_buffer(tty), 0u);
}

} // namespace
} // namespace tty_ldisc_ktest
