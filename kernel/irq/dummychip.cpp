// The placeholder chips. no_irq_chip is the chip of every line nobody has
// configured: acknowledging it reports the line. dummy_irq_chip is for
// lines that need no controller work at all.
#include <korvu/jiffies.h>

#include "internals.h"

static void ack_bad(struct irq_data *data)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 5 * HZ, 5);

	print_irq_desc(data->irq, irq_data_to_desc(data), &ratelimit);
	ack_bad_irq(data->irq);
}

static void noop(struct irq_data *data) {}
static unsigned int noop_ret(struct irq_data *data) { return 0; }

extern "C" {

const struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

const struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

} // extern "C"
