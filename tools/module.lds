/* The last link of a module: the export tables and their CRCs, one
 * section per symbol in the objects, become four tables sorted by name. */
SECTIONS
{
	__ksymtab 0 : { *(SORT(___ksymtab+*)) }
	__ksymtab_gpl 0 : { *(SORT(___ksymtab_gpl+*)) }
	__kcrctab 0 : { *(SORT(___kcrctab+*)) }
	__kcrctab_gpl 0 : { *(SORT(___kcrctab_gpl+*)) }

	/DISCARD/ : {
		*(.comment)
		*(.note.GNU-stack)
		*(.note.gnu.property)
		*(.eh_frame)
	}
}
