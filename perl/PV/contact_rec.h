/* The record of a PV::PV::contact_t: the server list that PV::MC hands to
 * mc_start_session_1 as it stands. The array and its names belong to the
 * object. */
#ifndef PV_PERL_CONTACT_REC_H
#define PV_PERL_CONTACT_REC_H

#include <pv/mc.h>

typedef struct contact_rec {
    pv_contact_t *entries; /* count entries, or null */
    pv_uint32_t count;
} contact_rec;

#define CONTACT_CLASS "PV::PV::contact_t"

#endif
