// Asks the subsystem controller to refresh hubd ("pvhub" on this host),
// which then reads its access control file again.
#ifndef PV_DMSRM_REFRESH_H
#define PV_DMSRM_REFRESH_H

// 0 when the controller's final reply carries return code 0, else -1.
int refreshhub();

#endif
