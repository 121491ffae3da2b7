/* The alternate signal stack: a handler asking for it runs on it and sees
 * SS_ONSTACK, may not change it while there, nests on it below the first
 * frame; other handlers stay on the normal stack; SS_AUTODISARM takes
 * it away for the handler's length only. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdlib.h>
#include <ucontext.h>

#include "sigtest.h"
#include "utest.h"

#define ALT_SIZE (64 * 1024)

static char *alt, *alt2;
/* What the handler asks sigaltstack for while it runs. */
static stack_t request;
static volatile uintptr_t where[2];
static stack_t inside, ctx_stack;
static volatile int change_err, nested;

static int on_alt(uintptr_t a) { return a >= (uintptr_t)alt && a < (uintptr_t)alt + ALT_SIZE; }

static void on_usr2(int sig, siginfo_t *si, void *uc)
{
	volatile char here;

	(void)sig;
	(void)si;
	(void)uc;
	where[1] = (uintptr_t)&here;
}

static void on_usr1(int sig, siginfo_t *si, void *uc)
{
	volatile char here;

	(void)sig;
	(void)si;
	where[0] = (uintptr_t)&here;
	sigaltstack(NULL, &inside);
	ctx_stack = ((ucontext_t *)uc)->uc_stack;
	errno = 0;
	change_err = sigaltstack(&request, NULL) == 0 ? 0 : errno;
	if (nested)
		raise(SIGUSR2);
}

int main(void)
{
	stack_t ss, cur;

	CHECK_EQ(sigaltstack(NULL, &cur), 0);
	CHECK(cur.ss_flags & SS_DISABLE);

	alt = malloc(ALT_SIZE);
	alt2 = malloc(ALT_SIZE);
	ss = (stack_t){.ss_sp = alt, .ss_size = 2047, .ss_flags = 0};
	CHECK_ERR(sigaltstack(&ss, NULL), ENOMEM);
	ss = (stack_t){.ss_sp = alt, .ss_size = ALT_SIZE, .ss_flags = 0x40};
	CHECK_ERR(sigaltstack(&ss, NULL), EINVAL);
	ss.ss_flags = 0;
	CHECK_EQ(sigaltstack(&ss, NULL), 0);
	CHECK_EQ(sigaltstack(NULL, &cur), 0);
	CHECK_EQ(cur.ss_flags, 0);
	CHECK(cur.ss_sp == alt);
	CHECK_EQ(cur.ss_size, ALT_SIZE);

	/* On the alternate stack, and nested on it below the first frame.
	 * Even a request that repeats the current stack is refused there. */
	request = (stack_t){.ss_sp = alt, .ss_size = ALT_SIZE, .ss_flags = 0};
	CHECK_EQ(set_action(SIGUSR1, on_usr1, SA_ONSTACK), 0);
	CHECK_EQ(set_action(SIGUSR2, on_usr2, SA_ONSTACK), 0);
	nested = 1;
	raise(SIGUSR1);
	CHECK(on_alt(where[0]));
	CHECK(on_alt(where[1]));
	CHECK(where[1] < where[0]);
	CHECK_EQ(inside.ss_flags, SS_ONSTACK);
	CHECK_EQ(change_err, EPERM);
	CHECK(ctx_stack.ss_sp == alt);
	CHECK_EQ(ctx_stack.ss_size, ALT_SIZE);
	CHECK_EQ(ctx_stack.ss_flags, 0);
	CHECK_EQ(sigaltstack(NULL, &cur), 0);
	CHECK_EQ(cur.ss_flags, 0);
	nested = 0;

	/* Without SA_ONSTACK the handler stays on the normal stack. */
	CHECK_EQ(set_action(SIGUSR1, on_usr1, 0), 0);
	raise(SIGUSR1);
	CHECK(!on_alt(where[0]));
	CHECK_EQ(inside.ss_flags, 0);
	CHECK_EQ(change_err, 0);

	/* SS_AUTODISARM: inside, no alternate stack is set, so another may
	 * be; the handler's return puts the first back. */
	request = (stack_t){.ss_sp = alt2, .ss_size = ALT_SIZE, .ss_flags = 0};
	ss = (stack_t){.ss_sp = alt, .ss_size = ALT_SIZE, .ss_flags = SS_AUTODISARM};
	CHECK_EQ(sigaltstack(&ss, NULL), 0);
	CHECK_EQ(set_action(SIGUSR1, on_usr1, SA_ONSTACK), 0);
	raise(SIGUSR1);
	CHECK(on_alt(where[0]));
	CHECK(inside.ss_flags & SS_DISABLE);
	CHECK_EQ(change_err, 0);
	CHECK_EQ((unsigned)ctx_stack.ss_flags, SS_AUTODISARM);
	CHECK_EQ(sigaltstack(NULL, &cur), 0);
	CHECK_EQ((unsigned)cur.ss_flags, SS_AUTODISARM);
	CHECK(cur.ss_sp == alt);

	/* Disabled: SA_ONSTACK handlers run on the normal stack. */
	ss.ss_flags = SS_DISABLE;
	CHECK_EQ(sigaltstack(&ss, NULL), 0);
	raise(SIGUSR1);
	CHECK(!on_alt(where[0]));
	CHECK_EQ(sigaltstack(NULL, &cur), 0);
	CHECK(cur.ss_flags & SS_DISABLE);
	return utest_result();
}
