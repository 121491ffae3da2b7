// Until memory policies: the text form of policies; the memory-policy
// code's definitions replace these weak ones. The only policy text
// understood is "default".
#include <korvu/compiler.h>
#include <korvu/mempolicy.h>
#include <korvu/string.h>

extern "C" {

/* 0 with *mpol set (NULL: the default policy), non-zero for text that
 * names no policy. */
__weak int mpol_parse_str(char *str, struct mempolicy **mpol)
{
	if (strcmp(str, "default") != 0)
		return 1;
	*mpol = nullptr;
	return 0;
}

__weak void mpol_to_str(char *buffer, int maxlen, struct mempolicy *pol)
{
	strscpy(buffer, "default", (size_t)maxlen);
}

} // extern "C"
