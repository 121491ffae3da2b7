/* In-kernel tests: one terminal of an unregistered one-line driver, on a
 * port of its own that receives its input, with its discipline open.
 * Images without the standard discipline get a stand-in as discipline 0
 * for the life of the record. */
#pragma once

#include <korvu/err.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_ldisc.h>
#include <korvu/tty_port.h>

/* The /proc/tty/ldiscs line of one slot, empty if it holds nothing. */
struct LdiscLine {
	char text[32];
};

inline LdiscLine ldisc_listing(int disc)
{
	LdiscLine l = {};
	loff_t pos = disc;
	struct seq_file m = {};

	m.buf = l.text;
	m.size = sizeof(l.text) - 1;
	tty_ldiscs_seq_show(&m, &pos);
	l.text[m.count] = 0;
	return l;
}

inline struct tty_ldisc_ops test_stand_in_n_tty = {.name = "kt_n_tty", .num = N_TTY};

struct TestTerminal {
	struct tty_driver *drv = nullptr;
	struct tty_struct *tty = nullptr;
	struct tty_port port;
	bool own_n_tty = false;

	TestTerminal(const char *name, const struct tty_operations *ops, unsigned long flags = 0)
	{
		tty_port_init(&port);
		if (!ldisc_listing(N_TTY).text[0])
			own_n_tty = tty_register_ldisc(&test_stand_in_n_tty) == 0;

		drv = tty_alloc_driver(1, flags);
		if (IS_ERR(drv)) {
			drv = nullptr;
			return;
		}
		drv->driver_name = name;
		drv->name = name;
		drv->type = TTY_DRIVER_TYPE_SYSTEM;
		drv->init_termios = tty_std_termios;
		tty_set_operations(drv, ops);

		tty = alloc_tty_struct(drv, 0);
		if (!tty)
			return;
		tty->termios = drv->init_termios;
		tty->port = &port;
		tty->count = 1;
		port.itty = tty;
		if (tty_ldisc_setup(tty, nullptr)) {
			tty_ldisc_deinit(tty);
			kfree(tty);
			tty = nullptr;
		}
	}

	~TestTerminal()
	{
		if (port.tty)
			tty_port_tty_set(&port, nullptr);
		if (tty) {
			port.itty = nullptr;
			tty_buffer_cancel_work(&port);
			tty_ldisc_release(tty);
			tty_ldisc_deinit(tty);
			kfree(tty);
		}
		tty_port_destroy(&port);
		if (drv)
			tty_driver_kref_put(drv);
		if (own_n_tty)
			tty_unregister_ldisc(&test_stand_in_n_tty);
	}

	TestTerminal(const TestTerminal &) = delete;
	TestTerminal &operator=(const TestTerminal &) = delete;

	bool ok() const { return tty != nullptr; }
	int disc() const { return tty->ldisc ? tty->ldisc->ops->num : -1; }

	/* Input arriving from the line, handed on before return. */
	void receive(const char *s)
	{
		tty_insert_flip_string(&port, (const u8 *)s, strlen(s));
		tty_flip_buffer_push(&port);
		tty_buffer_flush_work(&port);
	}
};
