/* A fake interrupt controller for the interrupt-core tests: every chip
 * operation appends "<chip name> <operation>" to one log, so that a test
 * sees the exact sequence of controller accesses of a flow handler, and
 * actions that log their runs into the same sequence. */
#pragma once

#include <string>
#include <vector>

#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>

namespace fake_chip {

/* The operations seen since the last clear, in order. */
std::vector<std::string> &log();
void clear();

/* What the chips answer. */
struct Answers {
	int set_type = 0;      /* result of irq_set_type */
	int retrigger = 0;     /* result of irq_retrigger */
	int set_affinity = 0;  /* result of irq_set_affinity */
	bool chip_active = false; /* IRQCHIP_STATE_ACTIVE */
};
Answers &answers();

/* A chip with mask, unmask, ack and eoi, and the given flags. The name
 * must live as long as the chip. */
struct irq_chip make(const char *name, unsigned long flags = 0);
/* The same with irq_startup, irq_shutdown, irq_enable and irq_disable. */
struct irq_chip make_full(const char *name, unsigned long flags = 0);
/* The same with irq_set_type, irq_retrigger, irq_set_affinity and the
 * chip-state calls as well. */
struct irq_chip make_programmable(const char *name, unsigned long flags = 0);

/* An action whose handler logs "<name> handler" and returns result. */
struct Action {
	struct irqaction action = {};
	irqreturn_t result = IRQ_HANDLED;
	void (*during)(struct irq_desc *desc) = nullptr; /* runs inside the handler */
	int runs = 0;
	explicit Action(const char *name, irqreturn_t res = IRQ_HANDLED);
};

/* A fresh line with chip and flow handler, activated and started, with
 * actions linked in order; freed by the destructor. */
class Line {
public:
	Line(const struct irq_chip *chip, irq_flow_handler_t flow, std::initializer_list<Action *> actions = {});
	~Line();
	Line(const Line &) = delete;
	Line &operator=(const Line &) = delete;

	unsigned int irq() const { return irq_; }
	struct irq_desc *desc() const { return irq_to_desc(irq_); }
	/* Delivers the interrupt as interrupt entry does: interrupts off. */
	void raise() const;
	/* Runs fn with the descriptor lock held, interrupts off. */
	template <typename Fn> void locked(Fn fn) const
	{
		unsigned long flags;

		raw_spin_lock_irqsave(&desc()->lock, flags);
		fn(desc());
		raw_spin_unlock_irqrestore(&desc()->lock, flags);
	}

private:
	unsigned int irq_;
};

} // namespace fake_chip
