// Early PCI configuration access through configuration mechanism 1.
#include <arch/io.h>
#include <arch/pci-direct.h>

// Writes a mechanism 1 address to port 0xcf8 and then moves the data through the dword at 0xcfc;
// no lock is taken, so nothing else may use the two ports between those steps.
static inline u32 conf1_address(u8 bus, u8 slot, u8 func, u8 offset)
{
	return 0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | (offset & 0xfc);
}

extern "C" {

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	return inl(0xcfc);
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	// The address selects a whole dword, so the low offset bits choose the data port: offset 0x3d
	// reads port 0xcfd.
	return inb(0xcfc + (offset & 3));
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	return inw(0xcfc + (offset & 2));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	outl(val, 0xcfc);
}

void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	outb(val, 0xcfc + (offset & 3));
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	outw(val, 0xcfc + (offset & 2));
}

} // extern "C"
