/* Drives tykcim for one case in a process of its own (a process creates at
 * most one Java virtual machine) and prints what each export answered:
 *   LIST <export> <name>...   (the names; "LIST <export>" alone: empty)
 *   KEY <result>   INIT <result>
 * It is also the C caller of the public header. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <pv/tykcim.h>

static void print_list(const char *what, strent *list) {
    printf("LIST %s", what);
    for (strent *e = list; e; e = e->next) printf(" [%s]", e->str);
    printf("\n");
    freestrlst(list);
}

static void *active_on_thread(void *arg) {
    (void)arg;
    print_list("thread-active", getActivePartitionList());
    print_list("thread-cecs", getCECList());
    return NULL;
}

int main(int argc, char **argv) {
    const char *c = argc > 1 ? argv[1] : "";
    openTraceFile();
    if (strcmp(c, "before") == 0) {
        print_list("active", getActivePartitionList());
        return 0;
    }
    printf("INIT %d\n", tykcim_init());
    printf("CREATED %d\n", javaEnvironmentCreated);
    if (strcmp(c, "again") == 0) {
        tykcim_fini();
        printf("INIT %d\n", tykcim_init());
        return 0;
    }
    if (strcmp(c, "thread") == 0) {
        pthread_t t;
        if (pthread_create(&t, NULL, active_on_thread, NULL) != 0 || pthread_join(t, NULL) != 0)
            return 2;
    } else {
        print_list("cecs", getCECList());
        print_list("partitions", getPartitionList());
        print_list("active", getActivePartitionList());
        printf("KEY %d\n", setKeyOnCEC("cec1", "abc", 3));
    }
    tykcim_fini();
    printf("FINI %s\n", javaJVM == NULL && javaEnv == NULL ? "cleared" : "kept");
    return 0;
}
