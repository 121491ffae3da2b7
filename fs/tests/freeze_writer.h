// A writer that asks for a super block's write level from its own
// thread, for in-kernel cases showing that a freeze holds writers back
// until the thaw.
#pragma once

#include <korvu/atomic.h>
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/fs_super.h>
#include <korvu/kthread.h>
#include <korvu/sched.h>

namespace freeze_writer {

struct writer {
	struct super_block *sb;
	atomic_t started, done;
	struct completion finished;

	static int thread(void *arg)
	{
		auto *w = static_cast<writer *>(arg);
		atomic_set(&w->started, 1);
		sb_start_write(w->sb);
		atomic_set(&w->done, 1);
		sb_end_write(w->sb);
		complete(&w->finished);
		return 0;
	}

	/* Started and given every chance to pass: true while it still
	 * waits for its write level. */
	bool start_and_find_blocked(struct super_block *s)
	{
		sb = s;
		atomic_set(&started, 0);
		atomic_set(&done, 0);
		init_completion(&finished);
		if (IS_ERR(kthread_run(thread, this, "freeze-writer")))
			return false;
		while (!atomic_read(&started))
			schedule_timeout_uninterruptible(1);
		for (int i = 0; i < 20; i++)
			schedule_timeout_uninterruptible(1);
		return atomic_read(&done) == 0;
	}

	/* After the thaw: it got through. */
	bool finish()
	{
		wait_for_completion(&finished);
		return atomic_read(&done) == 1;
	}
};

} // namespace freeze_writer
