/* The image's own build ID, read once at start-up from its notes. */
#include <arch/sections.h>
#include <korvu/buildid.h>
#include <korvu/init.h>

extern "C" {

unsigned char vmkorvu_build_id[BUILD_ID_SIZE_MAX];

void __init init_vmkorvu_build_id(void)
{
	build_id_parse_buf(__start_notes, vmkorvu_build_id, (u32)(__stop_notes - __start_notes));
}

} // extern "C"
