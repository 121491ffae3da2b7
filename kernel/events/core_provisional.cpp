/* Until the performance-events core: a task has no counting events, so
 * switching them all off or on has nothing to do, and nobody listens for
 * programs being loaded or unloaded. */
#include <korvu/compiler.h>
#include <korvu/perf_event.h>

extern "C" {

int perf_event_task_disable(void) { return 0; }

int perf_event_task_enable(void) { return 0; }

__weak void perf_event_bpf_event(struct bpf_prog *prog, u16 type, u16 flags) {}

/* Until the performance-events core: no event records text changes. */
__weak void perf_event_text_poke(const void *addr, const void *old_bytes, size_t old_len, const void *new_bytes,
				 size_t new_len)
{
}

} // extern "C"
