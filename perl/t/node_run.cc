// Runs a Perl test script against hubd on one sandbox node: the node's
// files, the controller stand-in, hubd started and answering; then the
// script's command line. The node is shut down when the script ends.
// The test class has resources and takes defines and undefines, so the
// script can drive the test manager through every command it sends.
#include <pv/mc.h>
#include <pv/testing/node.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: node_run COMMAND...\n");
        return 2;
    }
    pv::testing::Node node(pv::testing::NodeConfig::with_resources());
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
