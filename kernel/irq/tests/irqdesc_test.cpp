#include <gtest/gtest.h>

#include <korvu/irqdesc.h>

#include "irq_machine.h"

namespace irqdesc_test {

TEST(IrqBoot, LegacyDescriptorsExist)
{
	EXPECT_NE(irq_machine::boot_log().find("NR_IRQS: 524544, nr_irqs: 524544, preallocated irqs: 16\n"),
		  std::string::npos)
		<< irq_machine::boot_log();
	for (unsigned int i = 0; i < 16; i++)
		EXPECT_NE(irq_to_desc(i), nullptr) << i;
}

} // namespace irqdesc_test
