/* The control ABI header must compile as C, with the same layout as in C++. */
#include "snvdriver.h"

#include <stddef.h>

size_t snv_c_sizeof_snap_shot_request(void)
{
	return sizeof(struct snap_shot_request);
}
size_t snv_c_offsetof_nsec_froze(void)
{
	return offsetof(struct snap_shot_request, nsec_froze);
}
size_t snv_c_sizeof_session_list(void)
{
	return sizeof(struct session_list);
}
size_t snv_c_sizeof_change_record_usr(void)
{
	return sizeof(struct change_record_usr);
}
unsigned int snv_c_code_getversion(void)
{
	return IOCTL_GetVersion;
}
unsigned int snv_c_code_getchangedrecordsv2(void)
{
	return IOCTL_GetChangedRecordsV2;
}
