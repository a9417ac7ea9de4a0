/* The Sorbane header used from C11. */
#include <pv/sorbane.h>

int sorbane_c_md5_abc(uint8_t *digest);
int sorbane_c_bad_key(void);

int sorbane_c_md5_abc(uint8_t *digest) {
    Quib_md5_t st;
    if (Quib_md5Init(&st) != &st) return -1;
    Quib_md5(&st, "abc", 3, digest);
    return 0;
}

/* Returns 1 if the 20-byte key is accepted, otherwise the error code that Quib_aesKey left in the
   variable cleared just before. */
int sorbane_c_bad_key(void) {
    static const uint8_t key[20] = {0};
    Quib_errno = 0;
    if (Quib_aesKey(key, sizeof key, NULL, 16) != NULL) return 1;
    return Quib_errno;
}
