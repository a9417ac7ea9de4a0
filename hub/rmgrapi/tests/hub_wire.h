// hubd's side of the wire in tests: the builders of the scripted fake hub.
#ifndef PV_RMGRAPI_TESTS_HUB_WIRE_H
#define PV_RMGRAPI_TESTS_HUB_WIRE_H

#include <pv/testing/rm_wire.h>

#endif
