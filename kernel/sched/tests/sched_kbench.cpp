// Context switches between two kernel threads, in guest instructions: the
// running thread completes the other's completion and waits on its own, so
// every hand-off is one wake-up and one switch.
#include <korvu/completion.h>
#include <korvu/kbench.h>
#include <korvu/kthread.h>

namespace {

struct token {
	struct completion ping, pong, done;
	unsigned long rounds;
};

int pong_thread(void *arg)
{
	auto *tk = (struct token *)arg;

	for (unsigned long i = 0; i < tk->rounds; i++) {
		wait_for_completion(&tk->ping);
		complete(&tk->pong);
	}
	complete(&tk->done);
	return 0;
}

} // namespace

/* One operation is one switch: a round trip is two. */
KBENCH(context_switch, 20000)
{
	static struct token tk;

	init_completion(&tk.ping);
	init_completion(&tk.pong);
	init_completion(&tk.done);
	/* One round more than measured: the first also starts the thread. */
	tk.rounds = b->ops / 2 + 1;
	if (IS_ERR(kthread_run(pong_thread, &tk, "kbench_pong")))
		KBENCH_SKIP(b, "no thread");

	complete(&tk.ping);
	wait_for_completion(&tk.pong);

	kbench_start(b);
	for (unsigned long i = 1; i < tk.rounds; i++) {
		complete(&tk.ping);
		wait_for_completion(&tk.pong);
	}
	kbench_stop(b);
	wait_for_completion(&tk.done);
}
