// Messages of the host key and trusted host list commands: the catalog
// pvhas.cat when the locale names one, else the library's built-in texts.
#ifndef PV_HAS_CMD_MSG_H
#define PV_HAS_CMD_MSG_H

#include <stdio.h>

#include <string>

namespace pv::has {

void open_msgcat();
// Prints text index (a printf format with positional arguments) to f.
void say(FILE *f, int index, ...);
// The directory part of a file name, for messages.
std::string dir_of(const char *path);
// Folds a method name; 0 when it is not "rsa512" or "rsa1024".
unsigned verify_method(const char *method);

}  // namespace pv::has

#endif
