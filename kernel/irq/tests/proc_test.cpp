// The lines of /proc/interrupts for lines made against a fake chip: the
// width of the number column, the per-CPU counts, the chip, number and
// handler columns, and the lines that are not shown.
#include <gtest/gtest.h>

#include <string>

#include <korvu/cpumask.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/seq_file.h>

#include "../internals.h"
#include "fake_chip.h"
#include "irq_machine.h"

namespace proc_test {

using fake_chip::Action;
using fake_chip::Line;

const struct irq_chip pic = fake_chip::make("pic");
const struct irq_chip nameless = fake_chip::make(nullptr);

/* What show_interrupts writes for one position. */
std::string shown(loff_t pos)
{
	static char buf[4096];
	struct seq_file m = {};

	m.buf = buf;
	m.size = sizeof(buf);
	EXPECT_EQ(show_interrupts(&m, &pos), 0);
	return std::string(buf, m.count);
}

/* The header for the current nr_irqs: the number column, then a column
 * per online CPU. */
std::string header_with(int blanks)
{
	std::string h(blanks, ' ');
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		char col[16];
		snprintf(col, sizeof(col), "CPU%-8u", cpu);
		h += col;
	}
	return h + "\n";
}

TEST(ProcInterrupts, NumberColumnIsAsWideAsTheLargestNumber)
{
	const struct {
		int nr_irqs;
		int blanks;
	} cases[] = {
		{16, 11}, {999, 11}, {1000, 12}, {9999, 12}, {10000, 13}, {2147483647, 18},
	};
	int saved = nr_irqs;

	for (const auto &c : cases) {
		nr_irqs = c.nr_irqs;
		std::string text = shown(0);
		EXPECT_EQ(text.substr(0, text.find('\n') + 1), header_with(c.blanks)) << c.nr_irqs;
	}
	nr_irqs = saved;
	shown(0);
}

/* The part of a line after the per-CPU counts. */
std::string tail_of(const std::string &line, int prec)
{
	size_t counts = (size_t)prec + 2 + 11 * num_online_cpus();
	return line.size() > counts ? line.substr(counts) : "";
}

int current_prec()
{
	int prec = 3;
	for (long long j = 1000; prec < 10 && j <= nr_irqs; ++prec)
		j *= 10;
	return prec;
}

TEST(ProcInterrupts, ALineShowsCountsChipAndHandlersInOrder)
{
	Action a("eth0"), b("eth0-tx"), c("usb");
	Line line(&pic, handle_edge_irq, {&a, &b, &c});
	int prec = current_prec();

	// The width is worked out with the header and kept for the lines.
	shown(0);
	{
		irq_machine::OnCpu on(1);
		line.raise();
		line.raise();
	}
	std::string text = shown(line.irq());
	char start[32];
	snprintf(start, sizeof(start), "%*u: ", prec, line.irq());
	EXPECT_EQ(text.substr(0, strlen(start)), start);
	// Ten columns and a space per online CPU: CPU 1 took two.
	unsigned int cpu;
	std::string counts;
	for_each_online_cpu(cpu) {
		char col[16];
		snprintf(col, sizeof(col), "%10u ", cpu == 1 ? 2u : 0u);
		counts += col;
	}
	EXPECT_EQ(text.substr(strlen(start), counts.size()), counts);
	// The chip's name in 8 columns; no domain, so blanks for the number
	// on the chip; then every handler, first to last.
	EXPECT_EQ(tail_of(text, prec), "      pic" + std::string(1 + prec, ' ') + "  eth0, eth0-tx, usb\n");

	// A chip without a name shows a dash; a descriptor name follows the
	// number column.
	line.locked([](struct irq_desc *d) {
		d->irq_data.chip = (struct irq_chip *)&nameless;
		d->name = "edge";
	});
	EXPECT_EQ(tail_of(shown(line.irq()), prec),
		  "        -" + std::string(1 + prec, ' ') + "-edge      eth0, eth0-tx, usb\n");
	line.locked([](struct irq_desc *d) {
		d->irq_data.chip = (struct irq_chip *)&pic;
		d->name = nullptr;
	});
}

TEST(ProcInterrupts, LinesWithoutTheirOwnHandlerAreNotShown)
{
	Action a("dev");
	Line idle(&pic, handle_level_irq);
	Line hidden(&pic, handle_level_irq, {&a});
	Line chained(&pic, handle_level_irq);

	EXPECT_EQ(shown(idle.irq()), "");
	irq_set_status_flags(hidden.irq(), IRQ_HIDDEN);
	EXPECT_EQ(shown(hidden.irq()), "");
	irq_clear_status_flags(hidden.irq(), IRQ_HIDDEN);
	EXPECT_NE(shown(hidden.irq()), "");
	chained.locked([](struct irq_desc *d) { d->action = &chained_action; });
	EXPECT_EQ(shown(chained.irq()), "");
	chained.locked([](struct irq_desc *d) { d->action = nullptr; });
	// Past the summary position: nothing.
	EXPECT_EQ(shown((loff_t)nr_irqs + 1), "");
}

} // namespace proc_test
