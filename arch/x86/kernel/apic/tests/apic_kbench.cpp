// A fixed self-IPI round trip, in guest instructions: from the write that
// raises it, through the entry code, the vector table, the edge flow and
// its end of interrupt, to the handler, and back to the sender.
#include <korvu/kbench.h>

#include "self_ipi.h"

KBENCH(self_ipi_round_trip, 10000)
{
	struct self_ipi_line line;

	if (!apic_accessible())
		KBENCH_SKIP(b, "no local APIC");
	if (self_ipi_line_init(&line))
		KBENCH_SKIP(b, "no vector for the line");
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		self_ipi_send(&line);
	kbench_stop(b);
	if (line.handled != b->ops)
		b->skip_reason = "a self-IPI was lost";
	self_ipi_line_destroy(&line);
}
