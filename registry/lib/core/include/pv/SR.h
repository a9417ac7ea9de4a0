// The registry core: strings and paths, resources and their guards, locks,
// byte maps, the table files of the two-copy commit, the table data, tables,
// trees (local, persistent, transient, nested) and the registry root.
#ifndef PV_SR_H
#define PV_SR_H

#include <pv/SRLock.h>
#include <pv/SRMap.h>
#include <pv/SRNestedTree.h>
#include <pv/SRRegistry.h>
#include <pv/SRResource.h>
#include <pv/SRString.h>
#include <pv/SRTable.h>
#include <pv/SRTableDat.h>
#include <pv/SRTableFormat.h>
#include <pv/SRTableMaps.h>
#include <pv/SRTopologyTable.h>
#include <pv/SRTransaction.h>
#include <pv/SRTree.h>
#include <pv/SRio.h>

#endif
