// The management server's shared pieces: string lists and the editors of
// the access control file and of the configuration file manager's files.
#ifndef PV_VOK_COMMON_H
#define PV_VOK_COMMON_H

#include <pv/vok_aclfile.h>
#include <pv/vok_cfmfile.h>
#include <pv/vok_strent.h>

#endif
