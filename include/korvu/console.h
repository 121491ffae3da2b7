/* Consoles: the drivers that receive kernel messages. */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>

struct tty_driver;

enum cons_flags {
	CON_PRINTBUFFER = 1, /* replay the log from its start */
	CON_CONSDEV = 2,     /* the preferred console, always the list head */
	CON_ENABLED = 4,
	CON_BOOT = 8,	     /* an early console, replaced by the first real one */
	CON_ANYTIME = 16,    /* may print on a processor that is not online */
	CON_BRL = 32,	     /* a Braille console: never given kernel messages */
	CON_EXTENDED = 64,   /* wants the extended record format */
	CON_SUSPENDED = 128,
	CON_NBCON = 256,
};

struct console {
	char name[16];
	void (*write)(struct console *co, const char *s, unsigned int count);
	int (*read)(struct console *co, char *s, unsigned int count);
	struct tty_driver *(*device)(struct console *co, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *co, char *options);
	int (*exit)(struct console *co);
	int (*match)(struct console *co, char *name, int idx, char *options);
	short flags;
	short index;
	int cflag;
	unsigned int ispeed;
	unsigned int ospeed;
	u64 seq;
	unsigned long dropped;
	void *data;
	struct hlist_node node;
};

extern "C" {
extern struct hlist_head console_list;
extern struct console *early_console;

void register_console(struct console *newcon);
int unregister_console(struct console *console);
}
