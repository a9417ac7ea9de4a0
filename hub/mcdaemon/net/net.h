// Room net/ of hubd: stream socket reading and writing with the local
// listeners (stream.h), and the node list maps (nlm.h). It uses loop/ and
// core/; the rooms that own connections (clients/, rm/) and peers call it.
//
// Threads: the main thread only.
#ifndef HUBD_NET_NET_H
#define HUBD_NET_NET_H

#include "net/nlm.h"
#include "net/stream.h"

#endif
