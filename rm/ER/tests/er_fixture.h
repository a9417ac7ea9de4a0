// Text services for tests: real UTF-8 converters, the built-in texts (no
// catalog can be found), and conversions that fail for chosen inputs.
#ifndef PV_ER_TEST_FIXTURE_H
#define PV_ER_TEST_FIXTURE_H

#include "ERrmText.h"

#include <stdlib.h>

#include <set>
#include <string>

// Set before the first catalog is opened, so that the defaults are used.
inline const bool erNoCatalog = [] { return setenv("NLSPATH", "/nonexistent/%N", 1) == 0; }();

class FailingText : public ERrmText {
  public:
    FailingText() : ERrmText("UTF-8") {}
    std::set<std::string> failToSys, failToUtf8;
    int convUtf8ToSys(const char *in, char **result) override {
        if (failToSys.count(in)) {
            *result = nullptr;
            return 24;
        }
        return ERrmText::convUtf8ToSys(in, result);
    }
    int convSysToUtf8(const char *in, char **result) override {
        if (failToUtf8.count(in)) {
            *result = nullptr;
            return 24;
        }
        return ERrmText::convSysToUtf8(in, result);
    }
};

#endif
