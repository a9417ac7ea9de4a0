// What the capture commands share: their messages from "ffdc.cat", the
// debug file, and the small parsing steps of their command lines. Only the
// public interface of libpv_ffdc and libpv_cu is used here, so that commands
// linking the library and commands with the helpers built in share it alike.
#ifndef PV_FFDC_BIN_CMD_H
#define PV_FFDC_BIN_CMD_H

#include <pv/cu.h>
#include <pv/ffdc_util.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace pv::ffdc::cmd {

// Message arguments.
cu_error_arg_t str(const char *s);
cu_error_arg_t num(int v);
cu_error_arg_t chr(char c);  // a %c argument

// The messages of one set of "ffdc.cat". A text comes from the catalog when
// its conversions agree with those of the built-in default, else the
// default is used.
class Messages {
  public:
    Messages(int set, const char *const *defaults, int count);
    std::string text(int number, std::initializer_list<cu_error_arg_t> args = {}) const;
    void print(FILE *out, int number, std::initializer_list<cu_error_arg_t> args = {}) const;

  private:
    int set_;
    const char *const *defaults_;
    int count_;
    char catalog_[FC_PATH_MAX];
};

// Reports show texts that any user can write (stack records, system-log
// lines); a terminal would obey the control characters among them. After
// escape_terminal_output, text that put writes to standard output is shown
// escaped when standard output is a terminal.
void escape_terminal_output();
// Every character that is not printable in the environment's character
// type locale, and every byte that is not a character of it, as "\ooo"
// (octal); line ends and tabs stay.
std::string escaped(const std::string &text);
// Writes text to out, escaped when the above applies.
void put(FILE *out, const std::string &text);

// What a command does first: debugging is active when FFDCDEBUG names a file
// (created when it does not exist yet).
struct Debug {
    int active = 0;
    char file[FC_PATH_MAX] = {};
};
Debug start_debug();
// The process's debugging state, started on first use.
const Debug &debug_state();
// A debug entry, when debugging is active.
void debug(const Debug &d, const char *routine, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The error id that a library call left in the current error (rc when it
// left none), which is cleared: nothing of it outlives the command.
int take_error_id(int rc);

// One option letter from getopt: false (and the message printed) when it is
// unknown (message unknown with the letter) or given again (message twice
// with "-" and the letter); otherwise it is marked in has.
bool take_option(int c, bool has[128], const Messages &msgs, int unknown, int twice);

// The items of a list separated by ","; "" gives no item, "a," two.
std::vector<std::string> split_list(const std::string &list);
// The first max characters of an option value.
std::string kept(const char *value, size_t max);
// A text of decimal digits only, not empty.
bool all_digits(const char *text);

}  // namespace pv::ffdc::cmd

#endif
