// Non-blocking consoles: ownership by priority, hand-over at safe points,
// forced take-over in panic, and the flushing loops around them. Other
// processors are played by writing the ownership word as they would.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/console.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/printk.h>

#include "../internal.h"

namespace nbcon_test {

namespace {

// A non-blocking console that records what it is given; a hook may act in
// the middle of a write, as the hardware or another processor would.
class NbconConsole {
public:
	explicit NbconConsole(short extra_flags = 0)
	{
		strcpy(con_.name, "nbtest");
		con_.write_atomic = write;
		con_.write_thread = write;
		con_.device_lock = [](struct console *, unsigned long *flags) { *flags = 0; };
		con_.device_unlock = [](struct console *, unsigned long) {};
		con_.flags = CON_NBCON | extra_flags;
		con_.index = -1;
		con_.data = this;
		register_console(&con_);
		text_.clear();
	}
	~NbconConsole() { unregister_console(&con_); }

	struct console *con() { return &con_; }
	const std::string &text() const { return text_; }
	void clear() { text_.clear(); }
	std::function<bool(struct nbcon_write_context *)> hook; // false: print nothing

	struct nbcon_state state()
	{
		struct nbcon_state s;
		s.atom = (unsigned int)atomic_read(&con_.nbcon_state);
		return s;
	}
	void set_state(struct nbcon_state s) { atomic_set(&con_.nbcon_state, (int)s.atom); }

	std::vector<bool> takeovers; // unsafe_takeover of each write

private:
	static void write(struct console *con, struct nbcon_write_context *wctxt)
	{
		NbconConsole *self = static_cast<NbconConsole *>(con->data);

		self->takeovers.push_back(wctxt->unsafe_takeover);
		if (self->hook && !self->hook(wctxt))
			return;
		self->text_.append(wctxt->outbuf, wctxt->len);
	}

	struct console con_ {};
	std::string text_;
};

// Another processor owning the console.
struct nbcon_state owned_by(unsigned cpu, enum nbcon_prio prio, bool unsafe)
{
	struct nbcon_state s = {};
	s.cpu = cpu;
	s.prio = prio;
	s.unsafe = unsafe;
	return s;
}

struct EmergencySection {
	EmergencySection() { nbcon_cpu_emergency_enter(); }
	~EmergencySection() { nbcon_cpu_emergency_exit(); }
};

} // namespace

TEST(Nbcon, RecordsAreFlushedAtomicallyWhenLogged)
{
	NbconConsole nb;

	printk(KERN_ERR "first\n");
	printk(KERN_ERR "second\n");
	EXPECT_EQ(nb.text(), "[    0.000000] first\n[    0.000000] second\n");
	EXPECT_EQ(nbcon_seq_read(nb.con()), prb_next_seq(prb));
	EXPECT_EQ(nb.state().prio, NBCON_PRIO_NONE);
}

// The printing context meets a waiter of higher priority at a safe point:
// it hands the console over and stops; the emergency context that takes it
// prints the same record again, marked as a replay.
TEST(Nbcon, SafePointHandsOverAndTheRecordIsReplayed)
{
	NbconConsole nb;
	bool waited = false;

	nb.hook = [&](struct nbcon_write_context *wctxt) {
		if (waited)
			return true;
		waited = true;
		struct nbcon_state s = nb.state();
		s.req_prio = NBCON_PRIO_EMERGENCY;
		nb.set_state(s);
		EXPECT_FALSE(nbcon_can_proceed(wctxt));
		return false;
	};
	printk(KERN_ERR "interrupted record\n");
	EXPECT_EQ(nb.text(), "");
	EXPECT_EQ(nb.state().prio, NBCON_PRIO_NONE);
	EXPECT_EQ(nb.state().req_prio, NBCON_PRIO_EMERGENCY);

	// The waiter takes the released console (its request is consumed).
	struct nbcon_state s = nb.state();
	s.req_prio = NBCON_PRIO_NONE;
	nb.set_state(s);
	{
		EmergencySection e;
		EXPECT_EQ(__nbcon_atomic_flush_pending_con(nb.con(), prb_next_reserve_seq(prb), false), 0);
	}
	EXPECT_EQ(nb.text(), "** replaying previous printk message **\n[    0.000000] interrupted record\n");
}

// An emergency context facing an owner on another processor that stays in
// an unsafe section waits its time and gives up; only panic may force.
TEST(Nbcon, EmergencyWaitsForAnUnsafeOwnerAndGivesUp)
{
	NbconConsole nb;
	u64 seq = nbcon_seq_read(nb.con());

	nb.set_state(owned_by(1, NBCON_PRIO_NORMAL, true));
	{
		EmergencySection e;
		printk(KERN_ERR "blocked\n");
		EXPECT_EQ(__nbcon_atomic_flush_pending_con(nb.con(), prb_next_reserve_seq(prb), false), -EPERM);
	}
	EXPECT_EQ(nb.text(), "");
	EXPECT_EQ(nbcon_seq_read(nb.con()), seq);
	// The request was taken back; the owner is untouched.
	struct nbcon_state s = nb.state();
	EXPECT_EQ(s.req_prio, NBCON_PRIO_NONE);
	EXPECT_EQ(s.prio, NBCON_PRIO_NORMAL);
	EXPECT_EQ(s.cpu, 1u);
	nb.set_state(owned_by(0, NBCON_PRIO_NONE, false));
}

TEST(Nbcon, PanicTakesAnUnsafeConsoleByForceAndItStaysUnsafe)
{
	NbconConsole nb;

	nb.set_state(owned_by(1, NBCON_PRIO_NORMAL, true));
	printk(KERN_ERR "stuck\n");
	EXPECT_EQ(nb.text(), "");

	ASSERT_TRUE(panic_try_start());
	nb.takeovers.clear();
	nbcon_atomic_flush_unsafe();
	panic_reset();
	EXPECT_EQ(nb.text(), "[    0.000000] stuck\n");
	ASSERT_FALSE(nb.takeovers.empty());
	EXPECT_TRUE(nb.takeovers[0]);

	// Released, but unsafe for good: nobody below panic gets it again.
	struct nbcon_state s = nb.state();
	EXPECT_EQ(s.prio, NBCON_PRIO_NONE);
	EXPECT_TRUE(s.unsafe);
	EXPECT_TRUE(s.unsafe_takeover);
	printk(KERN_ERR "after the take-over\n");
	EXPECT_EQ(nb.text(), "[    0.000000] stuck\n");
	nb.set_state(owned_by(0, NBCON_PRIO_NONE, false));
}

// An owner inside an unsafe section that was taken over by force learns it
// when it leaves: the section does not end, the console stays unsafe.
TEST(Nbcon, LeavingUnsafeAfterAForcedTakeOverReportsTheLoss)
{
	NbconConsole nb;
	struct nbcon_write_context wctxt = {};

	wctxt.ctxt.console = nb.con();
	wctxt.ctxt.prio = NBCON_PRIO_NORMAL;
	ASSERT_TRUE(nbcon_context_try_acquire(&wctxt.ctxt, false));
	ASSERT_TRUE(nbcon_enter_unsafe(&wctxt));

	struct nbcon_state forced = owned_by(1, NBCON_PRIO_PANIC, true);
	forced.unsafe_takeover = 1;
	nb.set_state(forced);

	wctxt.outbuf = (char *)"x";
	EXPECT_FALSE(nbcon_exit_unsafe(&wctxt));
	EXPECT_EQ(wctxt.outbuf, nullptr);
	EXPECT_TRUE(nb.state().unsafe);
	nb.set_state(owned_by(0, NBCON_PRIO_NONE, false));
}

TEST(Nbcon, UnfinishedRecordEndsTheFlushInsteadOfWaiting)
{
	NbconConsole nb;
	struct prb_reserved_entry e;
	struct printk_record r;

	prb_rec_init_wr(&r, 16);
	ASSERT_TRUE(prb_reserve(&e, prb, &r));
	r.info->text_len = (u16)snprintf(r.text_buf, 16, "late");
	r.info->level = 3;
	r.info->flags = LOG_NEWLINE;

	printk(KERN_ERR "behind it\n");
	EXPECT_EQ(nb.text(), "");
	EXPECT_EQ(__nbcon_atomic_flush_pending_con(nb.con(), prb_next_reserve_seq(prb), false), -ENOENT);

	prb_final_commit(&e);
	nbcon_atomic_flush_pending();
	EXPECT_EQ(nb.text(), "[    0.000000] late\n[    0.000000] behind it\n");
}

// The driver's own access keeps printers away; what was logged meanwhile
// is printed when it lets go.
TEST(Nbcon, DeviceAccessHoldsPrintingBack)
{
	NbconConsole nb;

	ASSERT_TRUE(nbcon_device_try_acquire(nb.con()));
	printk(KERN_ERR "during device access\n");
	EXPECT_EQ(nb.text(), "");
	nbcon_device_release(nb.con());
	EXPECT_EQ(nb.text(), "[    0.000000] during device access\n");
}

// While a boot console is registered, non-blocking consoles are printed
// by the legacy loop under the console lock.
TEST(Nbcon, BootConsoleMakesTheLegacyLoopPrintThem)
{
	WithoutHostConsole quiet;
	struct console boot = {};
	static std::string boot_text;

	strcpy(boot.name, "bootcap");
	boot.write = [](struct console *, const char *s, unsigned int n) { boot_text.append(s, n); };
	boot.flags = CON_BOOT;
	boot.index = -1;
	register_console(&boot);
	{
		NbconConsole nb;
		ASSERT_TRUE(have_boot_console);
		boot_text.clear();
		printk(KERN_ERR "through the loop\n");
		EXPECT_EQ(nb.text(), "[    0.000000] through the loop\n");
		EXPECT_EQ(boot_text, "[    0.000000] through the loop\n");
	}
	unregister_console(&boot);
}

TEST(Nbcon, EmergencyExitWithoutEnterWarnsAndStaysAtZero)
{
	LogCapture cap;

	ASSERT_EQ(*nbcon_get_cpu_emergency_nesting(), 0u);
	nbcon_cpu_emergency_exit();
	EXPECT_EQ(*nbcon_get_cpu_emergency_nesting(), 0u);
	EXPECT_NE(cap.text().find("WARNING: CPU: 0 PID: 0 at kernel/printk/nbcon.cpp"), std::string::npos);
}

} // namespace nbcon_test
