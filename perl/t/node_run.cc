// Runs a Perl test script against hubd on one sandbox node: the node's
// files, the controller stand-in, hubd started and answering; then the
// script's command line. The node is shut down when the script ends.
// The test class has resources and takes defines and undefines, so the
// script can drive the test manager through every command it sends.
// With --product first, the node has the product's classes and managers
// instead (those of hosts, sensors, event responses and the audit log), as
// an installation has them.
#include <pv/mc.h>
#include <pv/testing/node.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    bool product = argc > 1 && std::string(argv[1]) == "--product";
    if (product) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: node_run [--product] COMMAND...\n");
        return 2;
    }
    pv::testing::NodeConfig config = pv::testing::NodeConfig::with_resources();
    if (product) {
        config = pv::testing::NodeConfig::standalone();
        config.classes = {"ZEL.Host",        "ZEL.Sensor",   "ZEL.EventResponse",   "ZEL.Condition",
                          "ZEL.Association", "ZEL.AuditLog", "ZEL.AuditLogTemplate"};
    }
    pv::testing::Node node(config);
    node.prepare();
    node.start_master();
    std::string why = node.start_hubd();
    if (!why.empty()) {
        fprintf(stderr, "hubd did not start: %s\n", why.c_str());
        return 1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        perror("exec");
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
