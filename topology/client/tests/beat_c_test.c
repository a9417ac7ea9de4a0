#define _POSIX_C_SOURCE 200809L
/* The public header as C11: the records keep their sizes and an operation
 * without a daemon fails cleanly with the connection error. */
#include <stdlib.h>

#include <pv/beat.h>
#include <pv/testing/c_check.h>

int main(void) {
    CHECK(sizeof(Beat_Subscription_Group) == 4148);
    CHECK(sizeof(Beat_Source_Route) == 44);
    CHECK(sizeof(Beat_Adapter) == 16);
    CHECK(sizeof(Beat_Security_Status) == 148);
    CHECK(sizeof(Beat_Key_Cache) == 124);
    setenv("BEAT_SERVER_SOCKET", "/nonexistent/beat/socket", 1);
    short node = 0;
    CHECK(beat_get_my_node_number(&node) == Beat_Failure);
    CHECK(beat_get_errno() == 15);
    CHECK(beat_terminate() == Beat_Success);
    return pv_c_check_failed;
}
