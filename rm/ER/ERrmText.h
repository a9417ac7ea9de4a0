// The text services every unit of the event response manager shares: the
// two code-set conversions between UTF-8 and the process's code set, and
// the texts of catalog "ZEL.ERrm.cat" set 1 with the built-in defaults.
// The manager control point derives from this class.
//
// Both converters are opened serialised, so each carries its own mutex and
// may be used from the dispatch, command and event threads at once. The
// catalog is opened once, on first use, whichever thread comes first.
#ifndef PV_ER_TEXT_H
#define PV_ER_TEXT_H

#include <nl_types.h>
#include <pv/cu.h>

#include <mutex>

// Message numbers of set 1 used by more than one unit.
enum : int {
    kErMsgEvent = 91,
    kErMsgRearmEvent = 92,
    kErMsgInformational = 93,
    kErMsgWarning = 94,
    kErMsgCritical = 95,
};

// Code returned when the converter of a direction could not be opened.
constexpr int kErNoConverter = 17;

extern const char kErCatalog[];  // "ZEL.ERrm.cat"

class ERrmText {
  public:
    // Opens both converters for codeset (the process's code set when null).
    // A converter that cannot be opened stays null: conversions in that
    // direction then return kErNoConverter.
    explicit ERrmText(const char *codeset = nullptr);
    virtual ~ERrmText();
    ERrmText(const ERrmText &) = delete;
    ERrmText &operator=(const ERrmText &) = delete;

    // 0 and a new copy in *result (freed with free), or the conversion's
    // code and a null *result. Virtual so that a test can fail one text.
    virtual int convUtf8ToSys(const char *in, char **result);
    virtual int convSysToUtf8(const char *in, char **result);

    // The text of message number of set 1 in the process's locale; never
    // freed by the caller.
    void getSysMsg(int number, char **text);

  private:
    cu_iconv_t *pItsIconvToSys = nullptr;
    cu_iconv_t *pItsIconvToUtf8 = nullptr;
    nl_catd itsCatalog = reinterpret_cast<nl_catd>(-1);
    std::once_flag itsCatalogOnce;
};

#endif
