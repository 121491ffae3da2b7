/* The port-I/O delay's kinds and choice, for start-up and its tests. */
#pragma once

#define IO_DELAY_TYPE_0X80 0
#define IO_DELAY_TYPE_0XED 1
#define IO_DELAY_TYPE_UDELAY 2
#define IO_DELAY_TYPE_NONE 3

extern "C" {
extern int io_delay_type;
/* Set when "io_delay=" chose the type: the board table is not read. */
extern int io_delay_override;
void io_delay_init(void);
int io_delay_param(char *s);
}
