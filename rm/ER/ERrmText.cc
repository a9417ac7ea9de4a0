/*
 * Converts strings between UTF-8 and the process's code set and looks up message texts, with a
 * defined answer when a converter or the catalog is missing. Both conversion methods go through
 * convert, which turns a converter left null by the constructor into kErNoConverter. The catalog
 * is opened by the first getSysMsg; a failed open is remembered, not retried, and the built-in
 * texts answer from then on.
 */
#include "ERrmText.h"

#include "erd_trace.h"

#include <errno.h>
#include <langinfo.h>
#include <pv/ZEL_ERrm_msgtbl.h>

const char kErCatalog[] = "ZEL.ERrm.cat";

namespace {

// catopen reports failure as -1, not null, so a null test would miss it.
const nl_catd kNoCatalog = reinterpret_cast<nl_catd>(-1);

int convert(cu_iconv_t *cd, const char *in, char **result) {
    *result = nullptr;
    if (cd == nullptr) return kErNoConverter;
    size_t inLen = 0, outLen = 0;
    pv_char_t *out = nullptr;
    int rc = cu_iconv_str_1(cd, 0, in, &inLen, &out, &outLen);
    if (rc == 0) *result = out;
    return rc;
}

}  // namespace

ERrmText::ERrmText(const char *codeset) {
    if (codeset == nullptr) codeset = nl_langinfo(CODESET);
    int rc = cu_iconv_open_1(codeset, 0, &pItsIconvToUtf8);
    if (rc != 0) pItsIconvToUtf8 = nullptr;
    if (pTrace) pTrace->recordInt32(kErdInfo, 1, kErdTraceConverterOpen, rc);
    rc = cu_iconv_open_1(codeset, CU_ICONV_TO_CLIENT, &pItsIconvToSys);
    if (rc != 0) pItsIconvToSys = nullptr;
    if (pTrace) pTrace->recordInt32(kErdInfo, 1, kErdTraceConverterOpen, rc);
}

ERrmText::~ERrmText() {
    if (pItsIconvToUtf8) cu_iconv_close_1(pItsIconvToUtf8);
    if (pItsIconvToSys) cu_iconv_close_1(pItsIconvToSys);
    if (itsCatalog != kNoCatalog)
        while (catclose(itsCatalog) != 0 && errno == EINTR) {
        }
}

int ERrmText::convUtf8ToSys(const char *in, char **result) {
    int rc = convert(pItsIconvToSys, in, result);
    if (pTrace) pTrace->recordInt32(kErdInfo, 1, kErdTraceConvert, rc);
    return rc;
}

int ERrmText::convSysToUtf8(const char *in, char **result) {
    int rc = convert(pItsIconvToUtf8, in, result);
    if (pTrace) pTrace->recordInt32(kErdErrors, 1, kErdTraceConvert, rc);
    return rc;
}

void ERrmText::getSysMsg(int number, char **text) {
    std::call_once(itsCatalogOnce, [this] {
        nl_catd cat;
        do {
            errno = 0;
            cat = catopen(kErCatalog, NL_CAT_LOCALE);
        } while (cat == kNoCatalog && errno == EINTR);
        itsCatalog = cat;
    });
    const char *def = number >= 1 && number < cu_mesgtbl_ERrm_set_count
                          ? cu_mesgtbl_ERrm_set[number]
                          : cu_badid_ERrm_set;
    if (itsCatalog == kNoCatalog) {
        *text = const_cast<char *>(def);
        return;
    }
    char *got;
    do {
        // catgets returns the default pointer itself on failure, so comparing pointers detects it.
        // errno is cleared first because a stale EINTR would repeat the loop for a message that is
        // simply absent.
        errno = 0;
        got = catgets(itsCatalog, 1, number, def);
    } while (got == def && errno == EINTR);
    *text = got;
}
