/*
 * Builds interrupt chips from callbacks that append text to one shared log, and sets up
 * descriptors that drive them. Chip operations and action handlers write to the same list, so
 * their relative order can be checked even across several chips. Callbacks with a configurable
 * result read it from one shared set of answers. Constructing a line resets both log and answers,
 * so a test sets its answers after the line exists, then raises the interrupt and reads the log.
 */
#include <gtest/gtest.h>

#include "fake_chip.h"

#include <korvu/irqflags.h>

#include "../internals.h"

namespace fake_chip {

namespace {

std::vector<std::string> entries;
Answers given;

void note(struct irq_data *d, const std::string &what) { entries.push_back(std::string(d->chip->name) + " " + what); }

void op_mask(struct irq_data *d) { note(d, "mask"); }
void op_unmask(struct irq_data *d) { note(d, "unmask"); }
void op_ack(struct irq_data *d) { note(d, "ack"); }
void op_eoi(struct irq_data *d) { note(d, "eoi"); }
unsigned int op_startup(struct irq_data *d)
{
	note(d, "startup");
	return 0;
}
void op_shutdown(struct irq_data *d) { note(d, "shutdown"); }
void op_enable(struct irq_data *d) { note(d, "enable"); }
void op_disable(struct irq_data *d) { note(d, "disable"); }
int op_set_type(struct irq_data *d, unsigned int type)
{
	note(d, "set_type " + std::to_string(type));
	return given.set_type;
}
int op_retrigger(struct irq_data *d)
{
	note(d, "retrigger");
	return given.retrigger;
}
// CPUs 0 and 2 with force set log "set_affinity 0,2 force". A negative answer leaves the effective
// mask untouched, as a chip that refused would; otherwise the whole requested mask is recorded,
// not one CPU picked from it.
int op_set_affinity(struct irq_data *d, const struct cpumask *dest, bool force)
{
	std::string cpus;

	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpumask_test_cpu(cpu, dest))
			cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
	note(d, "set_affinity " + cpus + (force ? " force" : ""));
	if (given.set_affinity >= 0)
		irq_data_update_effective_affinity(d, dest);
	return given.set_affinity;
}
int op_get_state(struct irq_data *d, enum irqchip_irq_state which, bool *state)
{
	note(d, "get_state " + std::to_string(which));
	*state = which == IRQCHIP_STATE_ACTIVE && given.chip_active;
	return 0;
}
// Only logs: a later op_get_state still answers from chip_active, whatever was set here.
int op_set_state(struct irq_data *d, enum irqchip_irq_state which, bool state)
{
	note(d, "set_state " + std::to_string(which) + (state ? " on" : " off"));
	return 0;
}

irqreturn_t action_handler(int irq, void *dev_id)
{
	Action *a = static_cast<Action *>(dev_id);

	entries.push_back(std::string(a->action.name) + " handler");
	// Counted and logged before the hook runs, so anything the hook triggers appears after this
	// handler's entry.
	a->runs++;
	if (a->during)
		a->during(irq_to_desc((unsigned int)irq));
	return a->result;
}

} // namespace

std::vector<std::string> &log() { return entries; }
void clear() { entries.clear(); }
Answers &answers() { return given; }

struct irq_chip make(const char *name, unsigned long flags)
{
	struct irq_chip c = {};

	c.name = name;
	c.irq_mask = op_mask;
	c.irq_unmask = op_unmask;
	c.irq_ack = op_ack;
	c.irq_eoi = op_eoi;
	c.flags = flags;
	return c;
}

struct irq_chip make_full(const char *name, unsigned long flags)
{
	struct irq_chip c = make(name, flags);

	c.irq_startup = op_startup;
	c.irq_shutdown = op_shutdown;
	c.irq_enable = op_enable;
	c.irq_disable = op_disable;
	return c;
}

struct irq_chip make_programmable(const char *name, unsigned long flags)
{
	struct irq_chip c = make(name, flags);

	// Starts from make, not make_full, so the startup, shutdown, enable and disable callbacks stay
	// null.
	c.irq_set_type = op_set_type;
	c.irq_retrigger = op_retrigger;
	c.irq_set_affinity = op_set_affinity;
	c.irq_get_irqchip_state = op_get_state;
	c.irq_set_irqchip_state = op_set_state;
	return c;
}

Action::Action(const char *name, irqreturn_t res) : result(res)
{
	action.handler = action_handler;
	// The handler finds its Action through this pointer, so a copied Action would still count its
	// runs on the original.
	action.dev_id = this;
	action.name = name;
}

Line::Line(const struct irq_chip *chip, irq_flow_handler_t flow, std::initializer_list<Action *> actions)
{
	int irq = irq_alloc_desc(NUMA_NO_NODE);

	EXPECT_GT(irq, 0);
	irq_ = (unsigned int)irq;
	irq_set_chip_and_handler(irq_, chip, flow);
	struct irqaction **tail = &desc()->action;
	// For actions a and b, the descriptor points to a and a's next to b; b's next stays null and
	// ends the chain.
	for (Action *a : actions) {
		a->action.irq = irq_;
		*tail = &a->action;
		tail = &a->action.next;
	}
	locked([](struct irq_desc *d) { irq_activate_and_startup(d, IRQ_NORESEND); });
	// Drops what activation and startup logged, so the test's log begins with its own operations.
	given = Answers();
	clear();
}

Line::~Line()
{
	// The actions belong to the caller, so they are unlinked before the descriptor is freed.
	desc()->action = nullptr;
	irq_free_desc(irq_);
	given = Answers();
}

void Line::raise() const
{
	unsigned long flags;

	local_irq_save(flags);
	EXPECT_EQ(generic_handle_irq(irq_), 0);
	local_irq_restore(flags);
}

} // namespace fake_chip
