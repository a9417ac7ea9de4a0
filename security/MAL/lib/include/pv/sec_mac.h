/* Message signatures under a shared DES key.
 *
 * Two programs that share a secret 8-byte key sign a message and check a
 * signature: sec_generate_key makes a key (every byte of odd parity, never a
 * weak or semi-weak key), sec_prepare_message signs, sec_process_message
 * checks. A signature is 24 bytes: DES-CBC, under the key and with a fixed
 * initial vector, of the message's MD5 digest followed by the key itself,
 * so that a signature made with another key is told apart from a changed
 * message.
 *
 * These calls take no status block and record no trace; each returns a
 * major status and, on failure, sets the thread's error record (catalog
 * "pvsec.cat"): 4 bad arguments or flags, 6 no memory, 7 the signature is
 * not valid, 27 the key is not a DES key, 28 the key or the message does not
 * match the signature, 29 the cipher refused the key. A key and a signature
 * are freed with sec_release_buffer.
 *
 * This header compiles as C11 and as C++. */
#ifndef PV_SEC_MAC_H
#define PV_SEC_MAC_H

#include <pv/sec.h>

PV_EXTERN_C_BEGIN

PV_EXPORT int sec_generate_key(sec_buffer_t key);
/* flags: exactly one of 0x100000 (sign) and 0x200000 (no signature is made).
 * An empty message gets an empty signature. */
PV_EXPORT int sec_prepare_message(sec_buffer_t key, pv_uint32_t flags, sec_buffer_t message,
                                  sec_buffer_t signature);
/* flags: 0x100000 (check); 0x200000 is refused, a check is never skipped.
 * An empty message passes only with an empty signature. */
PV_EXPORT int sec_process_message(sec_buffer_t key, pv_uint32_t flags, sec_buffer_t message,
                                  sec_buffer_t signature);

PV_EXTERN_C_END

#endif
