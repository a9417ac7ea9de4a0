// How ffdc_report runs outside programs, on this node or on another one.
//
// ffdc_report runs as root: programs are started from an argument vector,
// never through a shell; their output goes to unnamed temporary files or
// pipes. On another node a program runs through the remote shell (the
// setting FFDCRSH, by default "ssh -o BatchMode=yes"), which hands its
// command line to a shell there: every word of it is quoted, and only
// locale values of plain characters are passed on.
#ifndef PV_FFDC_BIN_REPORT_RUN_H
#define PV_FFDC_BIN_REPORT_RUN_H

#include <cstdio>
#include <string>
#include <vector>

namespace pv::ffdc {

// A program to run: its argument vector and the environment entries
// ("NAME=value") set on top of this process's own.
struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// The remote shell's words.
std::vector<std::string> remote_shell();

// The caller's locale settings that are set and made only of letters,
// digits and "_.@-", as "NAME=value" entries.
std::vector<std::string> locale_words();

// cmd as it runs on node: unchanged for this node (node empty); through the
// remote shell for another, with its environment entries put before it on
// the remote command line.
Command on_node(const std::string &node, const Command &cmd);

// Runs a command with standard input and standard error on /dev/null and
// standard output on out_fd (-1: /dev/null). Its exit status, or -1 when it
// could not be started or did not end normally.
int run_command(const Command &cmd, int out_fd);

// A temporary file that has no name: removed as soon as it is made.
class TempFile {
  public:
    TempFile();
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    int fd() const { return fd_; }
    // The file from its start, for reading; null when there is none.
    FILE *reopen();

  private:
    int fd_ = -1;
    FILE *read_ = nullptr;
};

// The output of a command read through a pipe.
class PipeReader {
  public:
    explicit PipeReader(const Command &cmd);
    ~PipeReader();
    PipeReader(const PipeReader &) = delete;
    PipeReader &operator=(const PipeReader &) = delete;
    // The next line without its newline; false at the end.
    bool next(std::string *line);
    bool started() const { return in_ != nullptr; }

  private:
    FILE *in_ = nullptr;
    int pid_ = -1;
};

// Reads one line (without its newline) from in; false at the end.
bool read_line(FILE *in, std::string *line);

}  // namespace pv::ffdc

#endif
